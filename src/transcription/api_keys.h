// One API key per provider, each kept as one generic credential of the user's credential store:
// target "{provider}-api-key.com.murmia.desktop", the key as UTF-16LE without a terminator. Keys are never
// logged, never cached and never put into an error text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "platform/credential_store.h"
#include "settings_model/app_settings.h"

namespace murmia::transcription {

using settings::TranscriptionProvider;

inline constexpr std::string_view credential_service = "com.murmia.desktop";

// The provider's JSON name; any other text (other letter case included) is refused with the JSON reader's
// "unknown variant" text.
std::expected<TranscriptionProvider, std::string> parse_transcription_provider(std::string_view name);

// "openrouter-api-key" / "openai-api-key".
std::string credential_user_name(TranscriptionProvider provider);
// "{user}.com.murmia.desktop".
std::string credential_target_name(TranscriptionProvider provider);

// The handle of a provider's credential; touches no stored data.
struct CredentialEntry {
  std::u16string target;
  std::u16string user_name;
};
Result<CredentialEntry> open_credential_entry(TranscriptionProvider provider);

// The stored key, none when there is no credential or its secret is empty; StorageFailed when the store fails
// or the secret is not UTF-16. The key is returned exactly as stored (no trimming).
Result<std::optional<std::string>> load_provider_api_key(TranscriptionProvider provider);
// Writes the key (the caller has trimmed and checked it), keeping the user name, comment and alias of an
// existing credential.
Result<void> store_provider_api_key(TranscriptionProvider provider, std::string_view key);
// Deleting a missing credential succeeds.
Result<void> delete_provider_api_key(TranscriptionProvider provider);

// The UTF-16LE form of a key and back; decoding refuses odd lengths and unpaired surrogates.
platform::SecretBytes encode_secret(std::string_view key);
std::optional<std::string> decode_secret(const platform::SecretBytes& blob);

}  // namespace murmia::transcription
