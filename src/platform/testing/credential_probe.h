// Test controls of the credential store. The program never includes this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace murmia::platform::probes {

// An in-memory store the test can plant raw credentials in, make fail, and look into.
class Credentials final : public CredentialStore {
 public:
  enum class Op { read, write, remove };

  std::expected<Credential, CredError> read(std::u16string_view target, std::uint32_t type) override;
  std::expected<void, CredError> write(const Credential& credential) override;
  std::expected<void, CredError> remove(std::u16string_view target, std::uint32_t type) override;

  // Stores a credential as it is, blob included (odd lengths, bad UTF-16, foreign comments).
  void plant(Credential credential);
  // Every later `op` fails with this code and text until `clear_failures`.
  void fail(Op op, std::uint32_t code, std::string text);
  void clear_failures();
  std::optional<Credential> stored(std::u16string_view target, std::uint32_t type = cred_type_generic);
  std::size_t size();
  std::size_t calls(Op op);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::u16string, std::uint32_t>, Credential> items_;
  std::map<Op, CredError> failures_;
  std::map<Op, std::size_t> calls_;
};

// Installs `store` as the process's credential store; null goes back to choosing the system's.
void install_credentials(std::shared_ptr<CredentialStore> store);

// The store the program keeps in memory when the system offers none.
std::shared_ptr<CredentialStore> make_memory_credential_store();
// The Secret Service's store, or null where there is none: on Windows, or when none answers on the session bus.
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace murmia::platform::probes
