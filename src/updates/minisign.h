// The check of a package against its minisign signature: Ed25519 over the package ("Ed", the legacy form) or
// over its BLAKE2b-512 digest ("ED"), made with the key whose id the signature names, plus the global signature
// that binds the trusted comment to it. Keys and signatures come as the base64 text of their whole files, the
// form the release manifest and the built-in configuration carry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace murmia::updates {

inline constexpr std::string_view minisign_invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view minisign_invalid_signature = "The signature verification failed";
inline constexpr std::string_view minisign_unexpected_algorithm = "Unexpected signature algorithm";
inline constexpr std::string_view minisign_unexpected_key_id =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view minisign_unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";

// Succeeds when `signature_base64` is a valid signature of `data` by `public_key_base64`; else one of the texts
// above. Inputs of any length and content give a text, never more.
std::expected<void, std::string> verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                                                 std::string_view data);

}  // namespace murmia::updates
