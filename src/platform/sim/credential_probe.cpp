// The in-memory credential store the tests install and script: the same probe on both systems (the Windows
// tests link it beside the manual clock; on Linux it is part of the simulated backend).
#include <mutex>

#include "platform/sim/credential_probe.h"

namespace murmia::platform::sim {
namespace {

// What the Credential Manager answers for a missing item (ERROR_NOT_FOUND).
CredError not_found() {
  return CredError{CredError::Kind::NotFound, 1168, "No matching entry found in secure storage"};
}

}  // namespace

std::expected<Credential, CredError> Credentials::read(std::u16string_view target, std::uint32_t type) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::read];
  if (auto f = failures_.find(Op::read); f != failures_.end()) return std::unexpected(f->second);
  const auto it = items_.find({std::u16string(target), type});
  if (it == items_.end()) return std::unexpected(not_found());
  return it->second;
}

std::expected<void, CredError> Credentials::write(const Credential& credential) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::write];
  if (auto f = failures_.find(Op::write); f != failures_.end()) return std::unexpected(f->second);
  items_[{credential.target, credential.type}] = credential;
  return {};
}

std::expected<void, CredError> Credentials::remove(std::u16string_view target, std::uint32_t type) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::remove];
  if (auto f = failures_.find(Op::remove); f != failures_.end()) return std::unexpected(f->second);
  if (items_.erase({std::u16string(target), type}) == 0) return std::unexpected(not_found());
  return {};
}

void Credentials::plant(Credential credential) {
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(credential.target, credential.type);
  items_[key] = std::move(credential);
}

void Credentials::fail(Op op, std::uint32_t code, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[op] = CredError{CredError::Kind::Failure, code, std::move(text)};
}

void Credentials::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<Credential> Credentials::stored(std::u16string_view target, std::uint32_t type) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({std::u16string(target), type});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t Credentials::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t Credentials::calls(Op op) {
  std::lock_guard lock(mutex_);
  return calls_[op];
}

}  // namespace murmia::platform::sim
