// The parser of shortcut texts ("Ctrl+Shift+D"), the same on every system.
#include "platform/global_shortcut.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace murmia::platform {
namespace {

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay as they are and the
// locale has no influence.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects the token already upper-cased. The "CMDOR..." spellings give Ctrl, while plain "CMD"
// gives the super modifier.
std::optional<std::uint8_t> modifier_of(const std::string& token) {
  if (token == "CTRL" || token == "CONTROL") return modifier_ctrl;
  if (token == "ALT" || token == "OPTION") return modifier_alt;
  if (token == "SHIFT") return modifier_shift;
  if (token == "SUPER" || token == "CMD" || token == "COMMAND") return modifier_super;
  if (token == "CMDORCTRL" || token == "CMDORCONTROL" || token == "COMMANDORCTRL" || token == "COMMANDORCONTROL") {
    return modifier_ctrl;
  }
  return std::nullopt;
}

// Key names beyond the settings page's own set (Space, A-Z, 0-9, F1-F12, Enter, Tab) are the usual keyboard
// names, with a few common aliases.
std::optional<std::string> key_of(const std::string& token) {
  if (token.size() == 1) {
    const char c = token[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return token;
  }
  // The exact sizes make the indexing valid and leave one character to return: "KEYA" gives "A",
  // "DIGIT7" gives "7".
  if (token.size() == 4 && token.rfind("KEY", 0) == 0 && token[3] >= 'A' && token[3] <= 'Z') return token.substr(3);
  if (token.size() == 6 && token.rfind("DIGIT", 0) == 0 && token[5] >= '0' && token[5] <= '9') return token.substr(5);
  // A lone "F" has already returned as a letter. Two or three characters starting with 'F' are
  // decided here and never reach the table, so a short key name with that initial would have to be
  // tested earlier. "F5" and "F24" pass; "F05", "F0" and "F25" do not.
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < token.size(); ++i) {
      if (token[i] < '0' || token[i] > '9') return std::nullopt;
      n = n * 10 + (token[i] - '0');
    }
    if (n >= 1 && n <= 24 && token[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  struct Named {
    std::string_view token;
    std::string_view name;
  };
  // Aliases collapse to one canonical name, so "Esc" and "Escape" produce equal Hotkey values.
  // Each name in the right column also needs an entry in the table of hotkey_virtual_key; without
  // it the text would parse but have no virtual key.
  static constexpr std::array<Named, 26> named{{
      {"SPACE", "Space"},
      {"ENTER", "Enter"},
      {"RETURN", "Enter"},
      {"TAB", "Tab"},
      {"ESCAPE", "Escape"},
      {"ESC", "Escape"},
      {"BACKSPACE", "Backspace"},
      {"DELETE", "Delete"},
      {"DEL", "Delete"},
      {"INSERT", "Insert"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},
      {"UP", "Up"},
      {"ARROWUP", "Up"},
      {"DOWN", "Down"},
      {"ARROWDOWN", "Down"},
      {"LEFT", "Left"},
      {"ARROWLEFT", "Left"},
      {"RIGHT", "Right"},
      {"ARROWRIGHT", "Right"},
      {"PRINTSCREEN", "PrintScreen"},
      {"PAUSE", "Pause"},
      {"CAPSLOCK", "CapsLock"},
      {"NUMLOCK", "NumLock"},
  }};
  for (const Named& n : named) {
    if (n.token == token) return std::string(n.name);
  }
  return std::nullopt;
}

// The shortcut text comes from the settings a page sends: a long one is cut before it is repeated.
std::string quoted(std::string_view text) {
  std::string out = "\"" + std::string(utf8_prefix(text, echo_limit)) + "\"";
  // The marker follows the closing quote and receives the size of the whole text, not of the part
  // cut away.
  if (text.size() > echo_limit) out += cut_marker(text.size());
  return out;
}

std::string invalid_format(std::string_view text) {
  return "Invalid hotkey format: " + quoted(text) +
         ", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

}  // namespace

std::optional<std::uint16_t> hotkey_virtual_key(std::string_view key) {
  // Windows gives the letters and digits virtual keys equal to their upper-case ASCII codes, so
  // 'A' becomes 0x41. The lookup is case-sensitive: it expects the canonical spelling, and "a" or
  // "space" finds nothing.
  if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'))) {
    return static_cast<std::uint16_t>(key[0]);
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] != '0') {
    int n = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return std::nullopt;
      n = n * 10 + (key[i] - '0');
    }
    // The function keys are consecutive: F5 gives 0x70 + 5 - 1 = 0x74, and F24 gives 0x87.
    if (n >= 1 && n <= 24) return static_cast<std::uint16_t>(0x70 + n - 1);  // VK_F1 ... VK_F24
    return std::nullopt;
  }
  struct Named {
    std::string_view name;
    std::uint16_t vk;
  };
  static constexpr std::array<Named, 19> named{{
      {"Space", 0x20},     {"Enter", 0x0D},    {"Tab", 0x09},     {"Escape", 0x1B},       {"Backspace", 0x08},
      {"Delete", 0x2E},    {"Insert", 0x2D},   {"Home", 0x24},    {"End", 0x23},          {"PageUp", 0x21},
      {"PageDown", 0x22},  {"Up", 0x26},       {"Down", 0x28},    {"Left", 0x25},         {"Right", 0x27},
      {"PrintScreen", 0x2C}, {"Pause", 0x13},  {"CapsLock", 0x14}, {"NumLock", 0x90},
  }};
  for (const Named& n : named) {
    if (n.name == key) return n.vk;
  }
  return std::nullopt;
}

// Splits the whole text before reading any token, because the number of tokens decides whether a
// modifier name may count as a modifier. The first fault met from left to right determines the
// error.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> tokens;
  // The piece after the last '+' is pushed even when empty, so "Ctrl+" yields "Ctrl" and "", and
  // an empty text yields one empty token. Both then fail as an empty token, and the '+' character
  // itself cannot be a main key.
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  Hotkey hotkey;
  bool have_key = false;
  for (std::string_view raw : tokens) {
    const std::string_view token = trim_ascii(raw, " \t\n\r\f\v");
    if (token.empty()) return std::unexpected("Found empty token while parsing hotkey: " + echo_text(text));
    // Once the main key is read, another token of either kind is refused: "A+Ctrl" fails just as
    // "A+B" does. The empty test comes first, so "A+" reports an empty token instead.
    if (have_key) return std::unexpected(invalid_format(text));
    const std::string up = upper(token);
    // A lone token is always the main key, even when it names a modifier.
    if (tokens.size() > 1) {
      if (auto modifier = modifier_of(up)) {
        // Bits are merged, so order and repetition do not matter: "Ctrl+Shift+D" and
        // "Shift+Ctrl+Control+D" both give 1 | 4 = 5.
        hotkey.modifiers |= *modifier;
        continue;
      }
    }
    // "Ctrl" alone arrives here and fails as an unrecognized key, since key_of knows no modifier
    // names.
    auto key = key_of(up);
    if (!key) return std::unexpected("Couldn't recognize " + quoted(token) + " as a valid key for hotkey");
    hotkey.key = *key;
    have_key = true;
  }
  // Reached when several tokens were all modifiers, as in "Ctrl+Shift".
  if (!have_key) return std::unexpected(invalid_format(text));
  return hotkey;
}

}  // namespace murmia::platform
