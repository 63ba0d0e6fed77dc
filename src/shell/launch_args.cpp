/*
 * Sorts command-line arguments by comparing bytes and keeps no state between calls. The rebuild
 * flag and the removed switches are matched by prefix, the native HUD flag as a whole argument.
 * Only the login start looks inside an argument: has_token walks it with next_code_point to find
 * the white space between pieces.
 */
#include "shell/launch_args.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/lifecycle/autostart.h"

namespace murmia::shell {
namespace {

// The code points Unicode counts as White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; an invalid byte is one replacement character.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Needs i < text.size(). Every path moves i on by at least one byte, so a loop over the text
  // ends.
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the replacement
  // character.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    // Refuses overlong forms and surrogates. The bytes E2 80 89 give 0x2000 | 0 | 0x09 = U+2009, a
    // space, and i moves by 3.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  // Only one byte is skipped, so a valid character right after a broken one is still decoded from
  // its start.
  ++i;
  return 0xFFFD;
}

// Each white space ends a piece, which is compared without it; the last piece has no space after
// it and is compared after the loop. Two spaces in a row give an empty piece.
bool has_token(std::string_view arg, std::string_view token) {
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < arg.size()) {
    const std::size_t at = i;
    if (is_unicode_space(next_code_point(arg, i))) {
      if (arg.substr(start, at - start) == token) return true;
      start = i;
    }
  }
  return arg.substr(start) == token;
}

}  // namespace

bool is_removed_diagnostic_arg(std::string_view arg) {
  return arg.starts_with("--native-ui") || arg.starts_with("--cleanup-native-ui-fixture");
}

std::optional<std::string> first_removed_diagnostic_arg(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The prefix test is on bytes; a replacement of invalid sequences cannot create or remove an ASCII prefix.
    if (is_removed_diagnostic_arg(args[i])) return args[i];
  }
  return std::nullopt;
}

bool match_quit_for_local_rebuild_arg(std::string_view arg) {
  if (!arg.starts_with(quit_for_local_rebuild_flag)) return false;
  // A longer word with the same beginning is another argument: after the flag's text comes either
  // the end or "=".
  return arg.size() == quit_for_local_rebuild_flag.size() || arg[quit_for_local_rebuild_flag.size()] == '=';
}

LocalRebuildFlag has_quit_for_local_rebuild_flag(std::span<const std::string> args) {
  std::vector<std::string_view> found;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (match_quit_for_local_rebuild_arg(args[i])) found.push_back(args[i]);
  }
  if (found.empty()) return LocalRebuildFlag::absent;
  // Giving the flag twice is invalid even when both values are good, and so is the flag without
  // "=".
  if (found.size() > 1 || found[0].size() == quit_for_local_rebuild_flag.size()) return LocalRebuildFlag::invalid;
  std::string_view digits = found[0].substr(quit_for_local_rebuild_flag.size() + 1);
  if (digits.empty()) return LocalRebuildFlag::invalid;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return LocalRebuildFlag::invalid;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value never exceeds 32 bits before the next multiplication and
    // the 64-bit sum cannot wrap. 4294967295 is accepted, 4294967296 is not; leading zeros are
    // allowed.
    if (value > 0xFFFFFFFFull) return LocalRebuildFlag::invalid;
  }
  return value == 0 ? LocalRebuildFlag::invalid : LocalRebuildFlag::valid;
}

bool is_login_start(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return has_token(arg, lifecycle::autostart_argument); });
}

bool wants_native_hud(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == native_hud_flag; });
}

}  // namespace murmia::shell
