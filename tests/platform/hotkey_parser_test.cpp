/*
 * Checks the text-to-hotkey path in two stages: parse_hotkey turns text into modifiers and a main
 * key name, and hotkey_virtual_key turns that name into a key code. Refused texts also go through
 * hotkey_parse_error, which must give the same message as an AppError. Both tests walk tables of
 * literals and need no desktop or shared state.
 */
#include <gtest/gtest.h>

#include "core/hotkey.h"
#include "platform/global_shortcut.h"

namespace murmia::platform {
namespace {

// Begins with the quote that closes the echoed text, so a row joins prefix, the text as typed and
// this tail: Ctrl+A+B gives Invalid hotkey format: "Ctrl+A+B", an hotkey should...
constexpr std::string_view invalid_tail =
    "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";

TEST(HotkeyParser, ReadsModifiersAndOneMainKeyOrGivesTheServiceText) {
  struct Row {
    std::string_view name, text;
    std::uint8_t modifiers;
    std::string_view key;    // empty when refused
    // An owning string, because some rows join their message at run time and a view would dangle.
    std::string error;       // expected message when refused
  };
  const Row rows[] = {
      {"default", "Ctrl+Shift+Space", modifier_ctrl | modifier_shift, "Space", ""},
      {"spaces and case", "  ctrl + alt +  k ", modifier_ctrl | modifier_alt, "K", ""},
      {"aliases", "CommandOrControl+Option+Cmd+F12", modifier_ctrl | modifier_alt | modifier_super, "F12", ""},
      {"control word", "CONTROL+Super+Enter", modifier_ctrl | modifier_super, "Enter", ""},
      {"digit", "Alt+7", modifier_alt, "7", ""},
      {"tab", "Shift+Tab", modifier_shift, "Tab", ""},
      {"lone key", "F5", 0, "F5", ""},
      {"empty text", "", 0, "", "Found empty token while parsing hotkey: "},
      {"empty token", "Ctrl++A", 0, "", "Found empty token while parsing hotkey: Ctrl++A"},
      {"blank token", "Ctrl+ +A", 0, "", "Found empty token while parsing hotkey: Ctrl+ +A"},
      {"trailing plus", "Ctrl+", 0, "", "Found empty token while parsing hotkey: Ctrl+"},
      {"no main key", "Ctrl+Shift", 0, "", "Invalid hotkey format: \"Ctrl+Shift" + std::string(invalid_tail)},
      {"two main keys", "Ctrl+A+B", 0, "", "Invalid hotkey format: \"Ctrl+A+B" + std::string(invalid_tail)},
      {"unknown key", "Ctrl+Blorp", 0, "", "Couldn't recognize \"Blorp\" as a valid key for hotkey"},
      {"lone modifier is a key", "Ctrl", 0, "", "Couldn't recognize \"Ctrl\" as a valid key for hotkey"},
      {"F0 unknown", "Ctrl+F0", 0, "", "Couldn't recognize \"F0\" as a valid key for hotkey"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_hotkey(row.text);
    // An empty key marks a refusal; an accepted row has a key even with no modifiers, as F5 does.
    if (row.key.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), row.error);
      // The wrapper must keep the parser's words unchanged and add only the HotkeyFailed kind.
      auto checked = hotkey_parse_error(row.text);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), AppError(ErrorKind::HotkeyFailed, row.error));
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->modifiers, row.modifiers);
      EXPECT_EQ(parsed->key, row.key);
    }
  }
}

TEST(HotkeyParser, EveryKeyTheParserNamesHasAVirtualKey) {
  struct Case {
    std::string_view text;
    std::uint16_t vk;
  };
  // Function keys run on from F1 at 0x70, so F24 is 0x70 + 23 = 0x87; letters and digits are their
  // own character codes.
  const Case cases[] = {
      {"Ctrl+A", 'A'},          {"Alt+7", '7'},          {"Shift+F1", 0x70},     {"Ctrl+F24", 0x87},
      {"Ctrl+Space", 0x20},     {"Alt+Return", 0x0D},    {"Ctrl+Tab", 0x09},     {"Ctrl+Esc", 0x1B},
      {"Alt+Backspace", 0x08},  {"Ctrl+Del", 0x2E},      {"Ctrl+Insert", 0x2D},  {"Ctrl+Home", 0x24},
      {"Ctrl+End", 0x23},       {"Ctrl+PageUp", 0x21},   {"Ctrl+PageDown", 0x22}, {"Ctrl+ArrowUp", 0x26},
      {"Ctrl+Down", 0x28},      {"Ctrl+Left", 0x25},     {"Ctrl+ArrowRight", 0x27}, {"PrintScreen", 0x2C},
      {"Ctrl+Pause", 0x13},     {"Ctrl+CapsLock", 0x14}, {"Ctrl+NumLock", 0x90}, {"Ctrl+KeyQ", 'Q'},
      {"Ctrl+Digit3", '3'},
  };
  for (const Case& c : cases) {
    const auto hotkey = parse_hotkey(c.text);
    ASSERT_TRUE(hotkey.has_value()) << c.text;
    // Looks up the parser's spelling of the key, not the typed one, so aliases such as Esc or KeyQ
    // are tested through both stages.
    EXPECT_EQ(hotkey_virtual_key(hotkey->key), c.vk) << c.text;
  }
  // Names given straight to the lookup must match exactly: lower-case "space" has no code here,
  // though the parser itself accepts "k" for K.
  for (std::string_view other : {"", "F0", "F25", "F1x", "space", "Ctrl", "AB"}) {
    EXPECT_EQ(hotkey_virtual_key(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace murmia::platform
