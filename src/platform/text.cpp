/*
 * Validates, converts and trims text byte by byte, independent of any locale. One decoder of UTF-8
 * sequences decides what counts as well formed, and the validity check, the UTF-16 conversion and
 * the lossy copy all step through their input by its answer. In the other direction, a single
 * encoder writes the code points that the UTF-16 reader joins from surrogate pairs.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstring>

namespace murmia::platform {
namespace {

char lower_ascii_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte's high bits give the length and its low bits start the value: C3 A9 begins with
  // 3, and the next byte makes (3 << 6) | 0x29 = 0xE9.
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which reads up to s[n - 1].
  if (s.size() < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    // Stored texts are mostly ASCII: eight ASCII bytes at a time are stepped over in one test.
    std::uint64_t word = 0;
    // memcpy reads the word without needing alignment. The mask tests the top bit of every byte,
    // so byte order does not matter; one non-ASCII byte sends the loop to the single steps below.
    if (s.size() >= sizeof word) {
      std::memcpy(&word, s.data(), sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        s.remove_prefix(sizeof word);
        continue;
      }
    }
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // Refused values append nothing, so callers that want a visible mark must pass U+FFFD
  // themselves.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    // Six bits go into each continuation byte: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii_byte(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes also keep the index within b in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_byte(a[i]) != lower_ascii_byte(b[i])) return false;
  }
  return true;
}

namespace {

// Appends the code points of `text`; answers false at the first lone surrogate when `strict`.
bool append_from_utf16(std::string& out, std::u16string_view text, bool strict) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600. The extra step of i skips the low half.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // On failure, out keeps what was appended so far; the strict caller discards it.
      if (strict) return false;
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return true;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    // Stays in place when the sequence is malformed. Only one byte is then skipped, so a cut-off
    // E2 82 yields two replacement characters.
    std::uint32_t cp = 0xFFFD;
    if (n == 0) {
      text.remove_prefix(1);
    } else {
      const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
      if (n == 1) cp = b(0);
      if (n == 2) cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
      if (n == 3) cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      if (n == 4) cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      text.remove_prefix(n);
    }
    // Values past the 16-bit range are split into a pair: U+1F600 less 0x10000 is 0xF600, giving
    // D83D and DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text) {
  std::string out;
  if (!append_from_utf16(out, text, true)) return std::nullopt;
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  append_from_utf16(out, text, false);
  return out;
}

std::string_view trim_ascii(std::string_view text, std::string_view space) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, since a byte to keep was already found. For "  a b " the bounds
  // are 2 and 4, so three bytes remain.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: each invalid byte grows from one byte to three.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

// When cutting, text[limit] is in range and shows whether the cut splits a character: for 61 C3 A9
// and limit 2 it backs up over A9 and keeps one byte.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t keep = limit;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep);
}

std::string cut_marker(std::size_t whole_size) { return " [… cut, " + std::to_string(whole_size) + " bytes in all]"; }

std::string echo_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The limit applies to the repeated text alone; the marker comes on top and names the full size.
  return std::string(utf8_prefix(text, limit)) + cut_marker(text.size());
}

}  // namespace murmia::platform
