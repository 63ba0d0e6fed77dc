/*
 * Folds text into the lower-case form that searches compare, and prepares a query for the same
 * comparison. A substring match holds only when key and query have both been through
 * `fold_search_text`, and `build_like_pattern` expects its input already folded, since it changes
 * no case itself. The functions share no state.
 */
#include "history/search_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "platform/text.h"

namespace murmia::history {
namespace {

using platform::append_utf8;

// The full lower-case mapping of one character, without context (a lone capital sigma becomes U+03C3).
void append_full_lower(std::string& out, UChar32 c) {
  UChar src[2];
  std::int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, c, error);
  (void)error;
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects the root rules, so the result does not vary with the user's language.
  // One character can become several: U+0130 gives "i" followed by U+0307.
  const std::int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0 || n > 8) {
    append_utf8(out, c);
    return;
  }
  std::int32_t i = 0;
  while (i < n) {
    UChar32 lower;
    U16_NEXT(dst, i, n, lower);
    append_utf8(out, lower);
  }
}

void fold_into(std::string& out, std::string_view piece) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(piece.data());
  const auto length = static_cast<std::int32_t>(piece.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Malformed bytes are copied as they stand; U8_NEXT has already moved past them, so the loop
    // still advances.
    if (c < 0) {
      out.append(piece.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    if (c == 0) continue;  // a NUL would end the key for LIKE, which reads it as a C string
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c < 0xC0) {
      append_utf8(out, c);
    } else {
      // Lower-casing alone would leave most of these as they are, so they are spelled out:
      // "Straße" and "STRASSE" both become "strasse".
      switch (c) {
        case 0x00DF:
        case 0x1E9E:
          out += "ss";
          break;
        case 0x017F:
          out += "s";
          break;
        case 0x03C2:
          append_utf8(out, 0x03C3);
          break;
        case 0xFB00:
          out += "ff";
          break;
        case 0xFB01:
          out += "fi";
          break;
        case 0xFB02:
          out += "fl";
          break;
        case 0xFB03:
          out += "ffi";
          break;
        case 0xFB04:
          out += "ffl";
          break;
        case 0xFB05:
        case 0xFB06:
          out += "st";
          break;
        default:
          append_full_lower(out, c);
      }
    }
  }
}

}  // namespace

std::string fold_search_text(std::initializer_list<std::string_view> pieces) {
  std::string out;
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  out.reserve(total);
  // Pieces are joined with nothing between them, so a match can run across a boundary unless the
  // caller passes a separator as a piece.
  for (auto p : pieces) fold_into(out, p);
  return out;
}

std::string build_like_pattern(std::string_view folded) {
  std::string out = "%";
  for (char c : folded) {
    // The LIKE must name the backslash as its ESCAPE character: `50%_a` becomes `%50\%\_a%`. An
    // empty query gives `%%`, which matches every text.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::string trim_query(std::string_view query) {
  // NUL goes first, as the stored key has none: LIKE would read a query holding one as ending there.
  std::string stripped(query);
  std::erase(stripped, '\0');
  const std::string_view text = stripped;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // `begin` bounds the backward scan, so a query of nothing but white space skips this loop and
  // comes out empty.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace murmia::history
