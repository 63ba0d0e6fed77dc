/*
 * Decides whether an announced version text names a release that may replace the running one. Both
 * texts go through the same steps: outer white space, one leading "v" and a build part are
 * dropped, the rest must be exactly three numbers, and those numbers are compared. A text that
 * fails any step makes the answer "not newer", so an unreadable version on either side leads to no
 * update.
 */
#include "updates/policy.h"

#include <array>

#include "platform/build_info.h"

namespace murmia::updates {
namespace {

// The UTF-8 forms of every character with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Takes one character off the front per pass and starts the table again, until a pass finds
// nothing; then the same at the back. The table holds whole UTF-8 sequences, so a multi-byte space
// goes as a unit.
std::string_view trim_white_space(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (auto ws : white_space) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (auto ws : white_space) {
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

// Digits only: a sign, a space or an empty part gives none. Leading zeros are accepted, so "007"
// reads as 7.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value is at most 4,294,967,295 before the next
    // multiplication and 64 bits cannot overflow, however long the part is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// The build part is cut before the minus test, so "1.2.3+a-b" reads as 1.2.3 while "1.2.3-rc.1"
// gives none.
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  if (text.find('-') != std::string_view::npos) return std::nullopt;

  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    if (count == parts.size()) return std::nullopt;
    parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return std::nullopt;

  ReleaseVersion v;
  const auto major = parse_part(parts[0]);
  const auto minor = parse_part(parts[1]);
  const auto patch = parse_part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool release_is_newer(std::string_view announced, std::string_view running) {
  // A minus anywhere, even in a build part the parser would drop, marks something that is not a plain release.
  if (announced.find('-') != std::string_view::npos) return false;
  const auto current = parse_release_version(running);
  if (!current) return false;
  const auto offered = parse_release_version(announced);
  if (!offered) return false;
  // The defaulted comparison goes by major, then minor, then patch: 0.10.0 is above 0.9.9, and an
  // equal version is not newer.
  return *offered > *current;
}

bool release_is_newer(std::string_view announced) { return release_is_newer(announced, platform::program_version); }

}  // namespace murmia::updates
