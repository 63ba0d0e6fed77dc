// Byte-level text helpers every room shares: UTF-8 sequences and ASCII case.
//
// They live in platform, the lowest floor, because the platform layer itself needs them (environment values and
// stored credentials count only as valid UTF-8) and platform may include nothing above it. The JSON room stands
// one floor higher so that its reader uses these same rules instead of keeping copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmia::platform {

// Length of the well-formed UTF-8 sequence that starts `bytes` (1 for an ASCII byte), or 0 when it does not start
// with one: an empty view, a stray continuation byte, a cut-off sequence, an overlong form, a surrogate or a value
// past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD: how file names are shown and matched
// against stored texts.
std::string lossy_utf8(std::string_view bytes);
// Appends the UTF-8 form of `code_point`; a value that is no Unicode scalar value (a surrogate, or past U+10FFFF)
// appends nothing.
void append_utf8(std::string& out, std::uint32_t code_point);

// The first bytes of `text`, at most `limit`, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);
// What follows a value cut to its first bytes: " [… cut, N bytes in all]".
std::string cut_marker(std::size_t whole_size);
// How long a value from outside may stand in an error text before it is cut.
inline constexpr std::size_t echo_limit = 256;
// `text` as an error text or a log record repeats it: whole up to `limit` bytes, else its utf8_prefix and the
// cut_marker, so an overlong value never comes back whole.
std::string echo_text(std::string_view text, std::size_t limit = echo_limit);

// UTF-16 as the Windows-shaped calls carry it (credential names, registry names and data). Invalid input becomes
// U+FFFD; the strict form answers none for a lone surrogate instead.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text);

// The ASCII white space the program's own formats allow around a value.
inline constexpr std::string_view ascii_space = " \t\r\n";
// `text` without the bytes of `space` at either end.
std::string_view trim_ascii(std::string_view text, std::string_view space = ascii_space);

// `text` with A-Z turned into a-z; every other byte, and so every multibyte sequence, stays as it is.
std::string lower_ascii(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace murmia::platform
