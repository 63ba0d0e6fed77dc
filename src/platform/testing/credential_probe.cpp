// The in-memory credential store the tests install and script, the same on both systems.
#include "platform/testing/credential_probe.h"

#include "platform/detail/credential_backend.h"

namespace murmia::platform::probes {

// The call is counted before anything can fail, so calls() includes failed attempts. A scripted
// failure comes before the lookup and hides whether the credential exists; write and remove follow
// the same order.
std::expected<Credential, CredError> Credentials::read(std::u16string_view target, std::uint32_t type) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::read];
  if (auto f = failures_.find(Op::read); f != failures_.end()) return std::unexpected(f->second);
  const auto it = items_.find({std::u16string(target), type});
  if (it == items_.end()) return std::unexpected(detail::credential_not_found());
  return it->second;
}

std::expected<void, CredError> Credentials::write(const Credential& credential) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::write];
  if (auto f = failures_.find(Op::write); f != failures_.end()) return std::unexpected(f->second);
  // Target and type together are the key: the same target under another type is a separate
  // credential, and an equal pair is overwritten.
  items_[{credential.target, credential.type}] = credential;
  return {};
}

std::expected<void, CredError> Credentials::remove(std::u16string_view target, std::uint32_t type) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::remove];
  if (auto f = failures_.find(Op::remove); f != failures_.end()) return std::unexpected(f->second);
  // Erasing nothing is reported as not found, so removing the same credential twice fails the
  // second time.
  if (items_.erase({std::u16string(target), type}) == 0) return std::unexpected(detail::credential_not_found());
  return {};
}

// Neither counted as a write nor stopped by a scripted failure, so a test can set up contents at
// any time. The key takes its own copy of the target before the credential is moved from.
void Credentials::plant(Credential credential) {
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(credential.target, credential.type);
  items_[key] = std::move(credential);
}

// One failure is kept per operation, and a later call replaces it. It lasts for every following
// call rather than just the next, and its kind is always Failure.
void Credentials::fail(Op op, std::uint32_t code, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[op] = CredError{CredError::Kind::Failure, code, std::move(text)};
}

void Credentials::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Looks past scripted failures and leaves the counts alone, so a test can check what is held while
// read is made to fail.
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
  // An operation not called yet gets an entry of 0 here, so even this query changes the map and
  // needs the lock.
  return calls_[op];
}

void install_credentials(std::shared_ptr<CredentialStore> store) { detail::install_credential_store(std::move(store)); }

std::shared_ptr<CredentialStore> make_memory_credential_store() { return detail::make_memory_credential_store(); }

std::shared_ptr<CredentialStore> make_secret_service_store() { return detail::open_secret_service_store(); }

}  // namespace murmia::platform::probes
