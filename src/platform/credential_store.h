// The user's credential store: generic credentials named by a target, holding a secret blob. Provider API keys
// live here, never in the settings or in any file of the program in the clear.
//
// On Linux the store is the Secret Service (libsecret) when the session bus offers one; otherwise an in-memory
// store kept for the life of the process, announced by one warning in the log at first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace murmia::platform {

// Bytes that are overwritten with zeros when they go away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void wipe();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

inline constexpr std::uint32_t cred_type_generic = 1;
inline constexpr std::uint32_t cred_persist_enterprise = 3;
inline constexpr std::size_t cred_max_blob_bytes = 2560;

struct Credential {
  std::uint32_t type = cred_type_generic;
  std::uint32_t persist = cred_persist_enterprise;
  std::u16string target;
  std::u16string user_name;
  std::u16string comment;
  std::u16string alias;
  SecretBytes blob;
};

struct CredError {
  enum class Kind { NotFound, Failure };
  Kind kind = Kind::Failure;
  std::uint32_t code = 0;
  std::string text;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<Credential, CredError> read(std::u16string_view target, std::uint32_t type) = 0;
  // Replaces the credential of the same target and type.
  virtual std::expected<void, CredError> write(const Credential& credential) = 0;
  // A missing credential answers NotFound.
  virtual std::expected<void, CredError> remove(std::u16string_view target, std::uint32_t type) = 0;
};

// The process's store: chosen on first use unless a test installed one.
CredentialStore& credential_store();

// Where the process's store keeps the keys: the Windows Credential Manager, the Secret Service of the desktop
// session, or the process's memory for this run only. Chooses the store when none is chosen yet.
enum class KeyStore : std::uint8_t { credential_manager, secret_service, memory };
KeyStore key_store();

}  // namespace murmia::platform
