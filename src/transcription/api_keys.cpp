/*
 * Loads, stores and deletes one secret per provider in the platform's credential store. The three
 * operations first derive the entry's names from the provider and then call the store;
 * encode_secret and decode_secret convert between UTF-8 text and the stored bytes. No key is held
 * between calls, so each load asks the store again. Store failures become StorageFailed errors,
 * except that a missing credential is a normal outcome for loading and deleting.
 */
#include "transcription/api_keys.h"

#include <fmt/format.h>

namespace murmia::transcription {
namespace {

AppError store_error(const platform::CredError& e) { return storage_failed(e.text); }

}  // namespace

std::expected<TranscriptionProvider, std::string> parse_transcription_provider(std::string_view name) {
  if (name == "openrouter") return TranscriptionProvider::openrouter;
  if (name == "openai") return TranscriptionProvider::openai;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `openrouter` or `openai`", name));
}

std::string credential_user_name(TranscriptionProvider provider) {
  // The provider's name is part of the key under which the secret is found again, so changing it
  // or this format would leave stored keys out of reach.
  return fmt::format("{}-api-key", settings::transcription_provider_name(provider));
}

std::string credential_target_name(TranscriptionProvider provider) {
  return credential_user_name(provider) + "." + std::string(credential_service);
}

Result<CredentialEntry> open_credential_entry(TranscriptionProvider provider) {
  const auto user = credential_user_name(provider);
  const auto target = credential_target_name(provider);
  // The store's limits: user name up to 513 bytes, target 1 to 32,767 bytes.
  if (user.size() > 513 || target.empty() || target.size() > 32'767) {
    return std::unexpected(storage_failed("credential names exceed the platform limits"));
  }
  return CredentialEntry{platform::utf8_to_utf16(target), platform::utf8_to_utf16(user)};
}

platform::SecretBytes encode_secret(std::string_view key) {
  const std::u16string units = platform::utf8_to_utf16(key);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first, whatever the machine's byte order: "A" is stored as 41 00 and U+0416 as 16
    // 04.
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  platform::SecretBytes secret(std::move(bytes));
  return secret;
}

std::optional<std::string> decode_secret(const platform::SecretBytes& blob) {
  const auto& b = blob.bytes();
  if (b.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(b.size() / 2);
  for (std::size_t i = 0; i < b.size(); i += 2) units += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate must be followed at once by a low one, and the pair is then skipped
    // together: D83D DE00 passes, D83D alone does not. The check comes before the conversion, so
    // utf16_to_utf8 only gets well-formed text.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  std::string text = platform::utf16_to_utf8(units);
  std::fill(units.begin(), units.end(), u'\0');
  return text;
}

Result<std::optional<std::string>> load_provider_api_key(TranscriptionProvider provider) {
  auto entry = open_credential_entry(provider);
  if (!entry) return std::unexpected(entry.error());
  auto credential = platform::credential_store().read(entry->target, platform::cred_type_generic);
  if (!credential) {
    // No credential means no key has been set, which callers get as an empty optional and not as
    // an error.
    if (credential.error().kind == platform::CredError::Kind::NotFound) return std::optional<std::string>{};
    return std::unexpected(store_error(credential.error()));
  }
  auto key = decode_secret(credential->blob);
  if (!key) return std::unexpected(storage_failed("the stored credential is not valid UTF-16"));
  // An empty secret counts as no key, so callers that get a value can rely on it having at least
  // one byte.
  if (key->empty()) return std::optional<std::string>{};
  return key;
}

Result<void> store_provider_api_key(TranscriptionProvider provider, std::string_view key) {
  auto entry = open_credential_entry(provider);
  if (!entry) return std::unexpected(entry.error());
  auto blob = encode_secret(key);
  // The limit applies to the encoded form, where an ASCII character takes two bytes. The check
  // runs before the store is touched, so a key that is too long leaves the existing credential as
  // it was.
  if (blob.size() > platform::cred_max_blob_bytes) {
    return std::unexpected(storage_failed(
        fmt::format("Attribute 'password' is longer than platform limit of {} chars", platform::cred_max_blob_bytes)));
  }
  auto& store = platform::credential_store();
  platform::Credential credential;
  credential.type = platform::cred_type_generic;
  credential.persist = platform::cred_persist_enterprise;
  credential.target = entry->target;
  credential.user_name = entry->user_name;
  // The new credential is built from scratch, so the fields to be kept are copied over from the
  // old one first. Any failed read, not just a missing credential, leaves the fresh values in
  // place and the write goes ahead.
  if (auto existing = store.read(entry->target, platform::cred_type_generic)) {
    credential.user_name = existing->user_name;
    credential.comment = existing->comment;
    credential.alias = existing->alias;
  }
  credential.blob = std::move(blob);
  if (auto written = store.write(credential); !written) return std::unexpected(store_error(written.error()));
  return {};
}

Result<void> delete_provider_api_key(TranscriptionProvider provider) {
  auto entry = open_credential_entry(provider);
  if (!entry) return std::unexpected(entry.error());
  auto removed = platform::credential_store().remove(entry->target, platform::cred_type_generic);
  // Treating NotFound as success lets a delete be repeated without an error.
  if (!removed && removed.error().kind != platform::CredError::Kind::NotFound) {
    return std::unexpected(store_error(removed.error()));
  }
  return {};
}

}  // namespace murmia::transcription
