// The credential store's seam between the face (the process's store, the memory store, the secret bytes) and a
// backend (the system's store). The tests install a store of their own through platform/testing/credential_probe.h.
#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace murmia::platform::detail {

struct SystemCredentialStore {
  std::shared_ptr<CredentialStore> store;
  KeyStore where = KeyStore::memory;
};

// The system's store, opened by the backend when the process first needs one and no test installed any.
SystemCredentialStore open_system_credential_store();
// The Secret Service's store, or null where there is none: on Windows, or when none answers on the session bus.
std::shared_ptr<CredentialStore> open_secret_service_store();

// A store in place of the system's, which keeps its keys in this process; null goes back to the system's.
void install_credential_store(std::shared_ptr<CredentialStore> store);
// Keys kept in this process's memory for the run only.
std::shared_ptr<CredentialStore> make_memory_credential_store();
// What a store answers for a credential it does not hold: the Credential Manager's ERROR_NOT_FOUND and its text.
CredError credential_not_found();

}  // namespace murmia::platform::detail
