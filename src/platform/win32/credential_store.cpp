// The credential store over the Windows Credential Manager (CredReadW, CredWriteW, CredDeleteW).
#include "platform/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <sodium.h>


#include "platform/detail/credential_backend.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

// wide and from_wide reinterpret pointers between the two character types without converting,
// which needs code units of equal width.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The pointer belongs to the string passed in, so that string must outlive the system call and
// stay unchanged until it returns.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// A null pointer, which marks an absent optional field, becomes an empty string.
std::u16string from_wide(const wchar_t* text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}


// Call this straight after the failed call, since any later system call may overwrite the thread's
// last error. ERROR_NOT_FOUND gets its own result, so callers can tell a missing entry from a real
// failure.
CredError last_failure() {
  const DWORD code = ::GetLastError();
  if (code == ERROR_NOT_FOUND) return detail::credential_not_found();
  return CredError{CredError::Kind::Failure, static_cast<std::uint32_t>(code), win32::io_error_from_win32(code).text};
}

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<Credential, CredError> read(std::u16string_view target, std::uint32_t type) override {
    PCREDENTIALW found = nullptr;
    // A view need not end in a null character, which the system call requires, so the target is
    // copied into a string first.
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
    // The wipe has to follow the construction of the blob above and precede CredFree, after which
    // this memory is no longer ours to touch.
    if (found->CredentialBlobSize > 0) sodium_memzero(found->CredentialBlob, found->CredentialBlobSize);
    ::CredFree(found);
    return credential;
  }

  std::expected<void, CredError> write(const Credential& credential) override {
    // Checking the size first also keeps the cast to DWORD below from truncating it.
    if (credential.blob.size() > cred_max_blob_bytes) {
      return std::unexpected(CredError{CredError::Kind::Failure, ERROR_BAD_LENGTH, "the secret is too long"});
    }
    // The structure wants a mutable pointer, so it gets a working copy, wiped once the call is
    // done.
    std::vector<std::uint8_t> blob = credential.blob.bytes();
    CREDENTIALW out{};
    out.Type = credential.type;
    out.Persist = credential.persist;
    out.TargetName = const_cast<wchar_t*>(wide(credential.target));
    out.UserName = const_cast<wchar_t*>(wide(credential.user_name));
    // An empty comment or alias is passed as null, which read turns back into an empty string.
    out.Comment = credential.comment.empty() ? nullptr : const_cast<wchar_t*>(wide(credential.comment));
    out.TargetAlias = credential.alias.empty() ? nullptr : const_cast<wchar_t*>(wide(credential.alias));
    out.CredentialBlobSize = static_cast<DWORD>(blob.size());
    out.CredentialBlob = blob.data();
    const bool written = ::CredWriteW(&out, 0);
    // The error is captured before the wipe, so nothing can disturb the last error in between.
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

}  // namespace

namespace detail {

SystemCredentialStore open_system_credential_store() {
  return {std::make_shared<CredentialManagerStore>(), KeyStore::credential_manager};
}

// Windows has no Secret Service.
std::shared_ptr<CredentialStore> open_secret_service_store() { return nullptr; }

}  // namespace detail
}  // namespace murmia::platform
