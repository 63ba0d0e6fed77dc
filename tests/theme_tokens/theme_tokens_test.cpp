/*
 * Checks how an accent colour and a theme lead to concrete colours. The palette is a JSON
 * document, parsed once and shared, that holds a light and a dark set of CSS variables for each
 * preset; the first tests walk it and pin chosen rows. The later ones resolve short HUD names to
 * RGB, from the palette when the accent has a preset and from the stylesheet when it has none. A
 * hand-made palette and sheet then bring out each failure reason.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings_model/app_settings.h"
#include "theme_tokens/accent_palette.h"
#include "theme_tokens/hud_colors.h"

namespace murmia::theme_tokens {
namespace {

using settings::AccentColor;

TEST(AccentPalette, StructureAndDefault) {
  const nlohmann::json& palette = load_accent_palette();
  EXPECT_EQ(&palette, &load_accent_palette());  // parsed once
  EXPECT_EQ(settings::default_accent_color(), (AccentColor{"sky", 500}));
  ASSERT_EQ(palette["families"].size(), 22u);
  EXPECT_EQ(palette["shades"], nlohmann::json::parse("[400,500,600]"));
  EXPECT_EQ(palette["surfaces"]["dark"]["overlay"], "#121519");
  // 22 families times 3 shades; the loop below looks each of them up.
  EXPECT_EQ(palette["presets"].size(), 66u);

  // These variables must agree within a theme. "--overlay-armed" is the reference and so is
  // compared with itself as well.
  const std::set<std::string> same_colour = {"--overlay-recording", "--overlay-status",   "--overlay-glow",
                                             "--overlay-armed",     "--overlay-armed-fg", "--overlay-hover-glow"};
  for (const auto& family : palette["families"]) {
    for (int shade : {400, 500, 600}) {
      // The cast is needed because braces refuse to narrow an int variable to 16 bits.
      const AccentColor accent{family.get<std::string>(), static_cast<std::uint16_t>(shade)};
      const nlohmann::json* preset = find_accent_preset(accent);
      ASSERT_NE(preset, nullptr) << accent.family << shade;
      for (const char* theme : {"light", "dark"}) {
        const nlohmann::json& vars = (*preset)[theme];
        // An exact count, so a variable added to or dropped from the palette has to be changed
        // here too.
        EXPECT_EQ(vars.size(), 28u);
        EXPECT_EQ(vars["--primary"], (*preset)["color"]);
        for (const auto& name : same_colour) EXPECT_EQ(vars[name], vars["--overlay-armed"]) << name;
        // Depends on the theme alone: white in light, the dark overlay surface in dark, whatever
        // the accent.
        EXPECT_EQ(vars["--overlay-hover-bg"], std::string(theme) == "light" ? "#ffffff" : "#121519");
      }
    }
  }
}

TEST(AccentPalette, TellingRowsAndLookups) {
  struct Row {
    AccentColor accent;
    const char *color, *light, *dark;
  };
  // The armed colour may differ from the accent in either theme: sky 500 is darkened for light and
  // kept for dark, while red 600 is kept for light and changed for dark.
  const Row rows[] = {{{"sky", 500}, "#00a6f4", "#007db8", "#00a6f4"},
                      {{"slate", 400}, "#90a1b9", "#60789a", "#90a1b9"},
                      {{"yellow", 400}, "#fdc700", "#8f7000", "#fdc700"},
                      {{"red", 600}, "#e7000b", "#e7000b", "#ff000d"}};
  for (const Row& row : rows) {
    const nlohmann::json* preset = find_accent_preset(row.accent);
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ((*preset)["color"], row.color);
    EXPECT_EQ((*preset)["light"]["--overlay-armed"], row.light);
    EXPECT_EQ((*preset)["dark"]["--overlay-armed"], row.dark);
  }
  // Lookups are exact: 450 is not rounded to a neighbouring shade, and the family's case counts.
  EXPECT_EQ(find_accent_preset({"sky", 450}), nullptr);
  EXPECT_EQ(find_accent_preset({"Sky", 500}), nullptr);
  EXPECT_EQ(find_accent_preset({"ochre", 500}), nullptr);
}

// Names come without the "--overlay-" prefix. A failure becomes nullopt here; its reason is
// checked in FailureReasons.
std::optional<Rgb> hud(std::string_view name, bool dark, AccentColor accent = {"sky", 500}) {
  return resolve_theme_color(accent, name, dark);
}

TEST(HudColors, PaletteThenStylesheet) {
  // A family without a preset, which sends the lookup to the stylesheet.
  const AccentColor unknown{"ochre", 500};
  EXPECT_EQ(hud("bg", false), (Rgb{255, 255, 255}));
  EXPECT_EQ(hud("bg", false, unknown), (Rgb{255, 255, 255}));
  // #121519 in decimal: 0x12 is 18, 0x15 is 21, 0x19 is 25.
  EXPECT_EQ(hud("bg", true), (Rgb{18, 21, 25}));
  EXPECT_EQ(hud("hover-bg", false), (Rgb{255, 255, 255}));
  EXPECT_EQ(hud("hover-bg", true), (Rgb{18, 21, 25}));
  EXPECT_EQ(hud("armed", true), (Rgb{0, 166, 244}));
  EXPECT_EQ(hud("armed", false), (Rgb{0, 0x7d, 0xb8}));
  EXPECT_EQ(hud("status", false), hud("armed-fg", false));
  EXPECT_EQ(hud("shadow", true), (Rgb{0, 0, 0}));
  // Checks only that the name resolves, leaving its value free.
  EXPECT_TRUE(hud("muted", false));
  EXPECT_EQ(hud("timer", true), hud("fg", true));
  EXPECT_EQ(hud("hover-glow", false, unknown), std::nullopt);  // var() in the stylesheet
  EXPECT_EQ(hud("unknown", false), std::nullopt);
  // Without a preset the accent colours come from the stylesheet's sky values.
  EXPECT_TRUE(hud("armed", false, unknown));
}

TEST(HudColors, FailureReasons) {
  const nlohmann::json bad = nlohmann::json::parse(R"({"light":{"--overlay-bg":"#ffgg00"},"dark":5})");
  // In turn: a channel too few, a channel that is no number, a valid alpha, an alpha that is no
  // number, and a value whose bracket and semicolon never come, which counts as a missing token.
  const std::string sheet =
      ":root {\r\n  --overlay-a: oklch(0.5 0.1);\r\n  --overlay-b: oklch(0.5 x 1);\r\n"
      "  --overlay-c: oklch(0.5 0.1 20 / 50%);\r\n  --overlay-d: oklch(0.5 0.1 20 / z);\r\n"
      "  --overlay-e: oklch(0.5 0.1 20\r\n}\r\n";
  const auto reason = [&](std::string_view name, bool dark, const nlohmann::json* preset) {
    auto color = resolve_theme_color_in(preset, sheet, name, dark);
    return color ? std::string("ok") : color.error();
  };
  // A broken palette value does not fall back to the stylesheet.
  EXPECT_EQ(reason("bg", false, &bad), "Invalid generated accent");
  // The sheet would answer "Invalid theme channels" for this name, so the reason shows that the
  // preset's broken dark block is met first.
  EXPECT_EQ(reason("a", true, &bad), "Theme block missing");
  EXPECT_EQ(reason("a", false, nullptr), "Invalid theme channels: overlay-a");
  EXPECT_EQ(reason("b", false, nullptr), "Invalid theme token: overlay-b");
  EXPECT_EQ(reason("c", false, nullptr), "ok");
  EXPECT_EQ(reason("d", false, nullptr), "Invalid theme alpha: overlay-d");
  EXPECT_EQ(reason("e", false, nullptr), "Theme token missing: overlay-e");
  EXPECT_EQ(reason("f", false, nullptr), "Theme token missing: overlay-f");
  // The real stylesheet has CRLF line ends too, hence those in the sheet above.
  EXPECT_NE(theme_stylesheet().find("\r\n"), std::string_view::npos);
}

}  // namespace
}  // namespace murmia::theme_tokens
