/*
 * Checks data against a minisign public key and signature, each passed as base64 of the whole file
 * text. verify_minisign decodes them into PublicKey and Signature, compares their key ids, then
 * verifies two Ed25519 signatures with libsodium: one over the data or its digest, one over that
 * signature plus the trusted comment. The first failing step returns its error text, and success
 * is an empty result.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace murmia::updates {
namespace {

constexpr std::size_t key_id_bytes = 8;
// The decoded key line is two algorithm letters, the key id and the key: 2 + 8 + 32 bytes. The
// signature line starts the same way and ends with 64 signature bytes.
constexpr std::size_t public_key_file_bytes = 2 + key_id_bytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t signature_line_bytes = 2 + key_id_bytes + crypto_sign_BYTES;            // 74
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::unexpected<std::string> signature_error(std::string_view text) { return std::unexpected(std::string(text)); }

// The static makes sodium_init run once, even with concurrent callers. It returns 1 if the library
// was already set up, so 0 and above count as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard base64 with padding; no white space or other characters inside.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Room for each full group of four plus a partial one: 56 characters reserve 45 bytes and decode
  // to 42.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // comparing it with the text's end is what refuses leftovers.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The text's lines, split at line feeds, each without a carriage return before its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so its buffer must outlive them. A final line feed adds no empty
  // line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, key_id_bytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, key_id_bytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// There are two layers of base64: the outer one gives the file's text, whose second line is base64
// again. The first line's content is not checked, and lines after the second are ignored.
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file) {
  const auto file = decode_base64(platform::trim_ascii(base64_file));
  if (!file) return signature_error(minisign_invalid_encoding);
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() < 2) return signature_error(minisign_invalid_encoding);
  const auto bin = decode_base64(platform::trim_ascii(lines[1]));
  if (!bin || bin->size() != public_key_file_bytes) return signature_error(minisign_invalid_encoding);
  // The size check above keeps these reads and the copies below in bounds: bytes 2 to 9 are the
  // id, 10 to 41 the key.
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd') return signature_error(minisign_unexpected_algorithm);
  PublicKey key;
  std::copy_n(bin->begin() + 2, key_id_bytes, key.key_id.begin());
  std::copy_n(bin->begin() + 2 + key_id_bytes, key.key.size(), key.key.begin());
  return key;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64_file) {
  const auto file = decode_base64(platform::trim_ascii(base64_file));
  if (!file) return signature_error(minisign_invalid_encoding);
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return signature_error(minisign_invalid_encoding);
  }
  const auto bin = decode_base64(platform::trim_ascii(lines[1]));
  if (!bin || bin->size() != signature_line_bytes) return signature_error(minisign_invalid_encoding);
  const auto global = decode_base64(platform::trim_ascii(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return signature_error(minisign_invalid_encoding);

  Signature sig;
  // "Ed" marks a signature over the data itself, "ED" one over its digest; verify_minisign picks
  // its input by this flag.
  if ((*bin)[0] == 'E' && (*bin)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*bin)[0] == 'E' && (*bin)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return signature_error(minisign_unsupported_algorithm);
  }
  std::copy_n(bin->begin() + 2, key_id_bytes, sig.key_id.begin());
  std::copy_n(bin->begin() + 2 + key_id_bytes, crypto_sign_BYTES, sig.signature.begin());
  // Not trimmed, because the global signature covers the comment's bytes, spaces included.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::copy_n(global->begin(), crypto_sign_BYTES, sig.global_signature.begin());
  return sig;
}

}  // namespace

std::expected<void, std::string> verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                                                 std::string_view data) {
  // Without a working library nothing can be verified, so the call is refused.
  if (!sodium_ready()) return signature_error(minisign_invalid_signature);
  auto key = decode_public_key(public_key_base64);
  if (!key) return std::unexpected(std::move(key.error()));
  auto sig = decode_signature(signature_base64);
  if (!sig) return std::unexpected(std::move(sig.error()));
  // A different id gets its own error. Equal ids prove nothing alone, so both signature checks
  // still follow.
  if (sig->key_id != key->key_id) return signature_error(minisign_unexpected_key_id);

  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_length = data.size();
  // Declared outside the branch because message may point into it during the check below.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (sig->prehashed) {
    // Large packages are signed over their 64-byte BLAKE2b digest.
    crypto_generichash(digest.data(), digest.size(), message, message_length, nullptr, 0);
    message = digest.data();
    message_length = digest.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), message, message_length, key->key.data()) != 0) {
    return signature_error(minisign_invalid_signature);
  }

  // The global signature covers the signature and the trusted comment, so neither can be swapped alone.
  std::vector<unsigned char> global_message(sig->signature.begin(), sig->signature.end());
  // The comment is added without its prefix, after the 64 signature bytes: a 20-byte comment makes
  // a message of 84.
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                  key->key.data()) != 0) {
    return signature_error(minisign_invalid_signature);
  }
  return {};
}

}  // namespace murmia::updates
