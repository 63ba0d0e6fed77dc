// The process's credential store and what every store shares: the secret bytes that wipe themselves, the store
// in memory, the answer for a missing credential. The system's store is the backend's
// (platform/detail/credential_backend.h).
#include "platform/credential_store.h"

#include <sodium.h>

#include <map>
#include <mutex>

#include "platform/detail/credential_backend.h"

namespace murmia::platform {
namespace {

// Each method holds the mutex for its whole run, and read hands back a copy, so a later write
// cannot change a credential already returned.
class MemoryStore final : public CredentialStore {
 public:
  std::expected<Credential, CredError> read(std::u16string_view target, std::uint32_t type) override {
    std::lock_guard lock(mutex_);
    const auto it = items_.find({std::u16string(target), type});
    if (it == items_.end()) return std::unexpected(detail::credential_not_found());
    return it->second;
  }
  std::expected<void, CredError> write(const Credential& credential) override {
    std::lock_guard lock(mutex_);
    // Adds a new entry or assigns over the old one, whose blob is wiped by SecretBytes'
    // assignment.
    items_[{credential.target, credential.type}] = credential;
    return {};
  }
  std::expected<void, CredError> remove(std::u16string_view target, std::uint32_t type) override {
    std::lock_guard lock(mutex_);
    if (items_.erase({std::u16string(target), type}) == 0) return std::unexpected(detail::credential_not_found());
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::u16string, std::uint32_t>, Credential> items_;
};

struct Installed {
  // Guards both fields below, so the store and its reported location change together.
  std::mutex mutex;
  std::shared_ptr<CredentialStore> store;
  KeyStore where = KeyStore::memory;
};

Installed& installed() {
  // Never deleted, so destructors that run at process exit can still reach the store.
  static Installed* i = new Installed();
  return *i;
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // Without this check, self-assignment would wipe the very bytes it is about to copy.
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The vector's move assignment can free the old buffer without zeroing it, so the wipe comes
    // first.
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() {
  // Must precede clear(), which sets the size to 0 and would leave nothing to overwrite;
  // sodium_memzero is not optimized away.
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

CredentialStore& credential_store() {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  // Opening under the lock makes concurrent first callers share one store.
  if (!i.store) {
    auto system = detail::open_system_credential_store();
    i.store = std::move(system.store);
    i.where = system.where;
  }
  // The reference carries no ownership: it relies on the store staying installed.
  return *i.store;
}

KeyStore key_store() {
  (void)credential_store();
  Installed& i = installed();
  // Locked only after credential_store() has released this non-recursive mutex; holding it across
  // that call would deadlock.
  std::lock_guard lock(i.mutex);
  return i.where;
}

namespace detail {

void install_credential_store(std::shared_ptr<CredentialStore> store) {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  // Null makes the next credential_store() call open the system's store and overwrite the location
  // set below.
  i.store = std::move(store);
  i.where = KeyStore::memory;  // a test's store keeps its keys in this process
}

std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryStore>(); }

CredError credential_not_found() {
  return CredError{CredError::Kind::NotFound, 1168, "No matching entry found in secure storage"};
}

}  // namespace detail
}  // namespace murmia::platform
