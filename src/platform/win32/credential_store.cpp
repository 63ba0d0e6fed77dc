// The credential store over the Windows Credential Manager (CredReadW, CredWriteW, CredDeleteW), and the test
// controls of platform/sim/credential_probe.h, which the tests include on both systems.
#include "platform/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <sodium.h>

#include <map>
#include <mutex>

#include "platform/sim/credential_probe.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::u16string from_wide(const wchar_t* text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

CredError not_found() {
  return CredError{CredError::Kind::NotFound, ERROR_NOT_FOUND, "No matching entry found in secure storage"};
}

CredError last_failure() {
  const DWORD code = ::GetLastError();
  if (code == ERROR_NOT_FOUND) return not_found();
  return CredError{CredError::Kind::Failure, static_cast<std::uint32_t>(code), win32::io_error_from_win32(code).text};
}

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<Credential, CredError> read(std::u16string_view target, std::uint32_t type) override {
    PCREDENTIALW found = nullptr;
    const std::u16string name(target);
    if (!::CredReadW(wide(name), type, 0, &found)) return std::unexpected(last_failure());
    Credential credential;
    credential.type = found->Type;
    credential.persist = found->Persist;
    credential.target = from_wide(found->TargetName);
    credential.user_name = from_wide(found->UserName);
    credential.comment = from_wide(found->Comment);
    credential.alias = from_wide(found->TargetAlias);
    credential.blob = SecretBytes(found->CredentialBlob, found->CredentialBlobSize);
    if (found->CredentialBlobSize > 0) sodium_memzero(found->CredentialBlob, found->CredentialBlobSize);
    ::CredFree(found);
    return credential;
  }

  std::expected<void, CredError> write(const Credential& credential) override {
    if (credential.blob.size() > cred_max_blob_bytes) {
      return std::unexpected(CredError{CredError::Kind::Failure, ERROR_BAD_LENGTH, "the secret is too long"});
    }
    std::vector<std::uint8_t> blob = credential.blob.bytes();
    CREDENTIALW out{};
    out.Type = credential.type;
    out.Persist = credential.persist;
    out.TargetName = const_cast<wchar_t*>(wide(credential.target));
    out.UserName = const_cast<wchar_t*>(wide(credential.user_name));
    out.Comment = credential.comment.empty() ? nullptr : const_cast<wchar_t*>(wide(credential.comment));
    out.TargetAlias = credential.alias.empty() ? nullptr : const_cast<wchar_t*>(wide(credential.alias));
    out.CredentialBlobSize = static_cast<DWORD>(blob.size());
    out.CredentialBlob = blob.data();
    const bool written = ::CredWriteW(&out, 0);
    const auto failure = written ? CredError{} : last_failure();
    if (!blob.empty()) sodium_memzero(blob.data(), blob.size());
    if (!written) return std::unexpected(failure);
    return {};
  }

  std::expected<void, CredError> remove(std::u16string_view target, std::uint32_t type) override {
    const std::u16string name(target);
    if (!::CredDeleteW(wide(name), type, 0)) return std::unexpected(last_failure());
    return {};
  }
};

// Keys that last for the run only: the tests' stand-in for a store of the system.
class MemoryStore final : public CredentialStore {
 public:
  std::expected<Credential, CredError> read(std::u16string_view target, std::uint32_t type) override {
    std::lock_guard lock(mutex_);
    const auto it = items_.find({std::u16string(target), type});
    if (it == items_.end()) return std::unexpected(not_found());
    return it->second;
  }
  std::expected<void, CredError> write(const Credential& credential) override {
    std::lock_guard lock(mutex_);
    items_[{credential.target, credential.type}] = credential;
    return {};
  }
  std::expected<void, CredError> remove(std::u16string_view target, std::uint32_t type) override {
    std::lock_guard lock(mutex_);
    if (items_.erase({std::u16string(target), type}) == 0) return std::unexpected(not_found());
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::u16string, std::uint32_t>, Credential> items_;
};

std::mutex store_mutex;
std::shared_ptr<CredentialStore> installed;
bool installed_by_test = false;

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

CredentialStore& credential_store() {
  std::lock_guard lock(store_mutex);
  if (!installed) {
    installed = std::make_shared<CredentialManagerStore>();
    installed_by_test = false;
  }
  return *installed;
}

KeyStore key_store() {
  (void)credential_store();
  std::lock_guard lock(store_mutex);
  // A store a test installed keeps its keys in this process.
  return installed_by_test ? KeyStore::memory : KeyStore::credential_manager;
}

namespace sim {

void install_credentials(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_mutex);
  installed_by_test = store != nullptr;
  installed = std::move(store);
}

std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryStore>(); }

// Windows has no Secret Service.
std::shared_ptr<CredentialStore> make_secret_service_store() { return nullptr; }

}  // namespace sim
}  // namespace murmia::platform
