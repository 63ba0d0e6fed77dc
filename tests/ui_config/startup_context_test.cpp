/*
 * Pins what the program starts with: the built-in config, the strings derived from it, the icon
 * conversion and the finished startup record. Expected values are written out literally, so a
 * changed window size, permission or version has to be repeated here. The tests share no state of
 * their own and can run in any order. Where a result is indexed or dereferenced, an ASSERT on its
 * size or presence comes first and ends the test before an invalid access.
 */
#include "ui_config/startup_context.h"

#include <gtest/gtest.h>

#include "platform/build_info.h"
#include "ui_config/page_serving.h"

namespace murmia::ui_config {
namespace {

TEST(BuiltInConfig, HasTheOneHiddenUndecoratedMainWindowAndTheUpdater) {
  BuiltInConfig c = built_in_config();
  EXPECT_EQ(c.product_name, "Murmia");
  EXPECT_EQ(c.version, platform::program_version);
  EXPECT_EQ(c.identifier, "com.murmia.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Murmia");
  EXPECT_EQ(w.width, 960);
  EXPECT_EQ(w.height, 680);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.create);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // Only the two ends of the address are fixed; the part between them can change without failing
  // this test.
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_FALSE(c.security.asset_protocol_enabled);
}

TEST(BuiltInConfig, PolicyTextIsExact) {
  // The adjacent literals join into one string that is compared character by character, so
  // directive order and the blank after each semicolon count.
  EXPECT_EQ(content_security_policy(built_in_config().security.csp),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' data: blob:; "
            "media-src 'self' asset: http://asset.localhost https://asset.localhost blob: data:; "
            "style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost https://ipc.localhost");
}

TEST(BuiltInConfig, ScopeResolvesFoldersAndKeepsPerfEntriesForTestRuns) {
  const auto& globs = built_in_config().security.asset_scope;
  ASSERT_EQ(globs.size(), 6u);
  ScopeFolders folders{"/data", "/home/u"};
  // With the flag false, two of the six globs drop out and the other four keep their order.
  EXPECT_EQ(resolve_asset_scope(globs, folders, false),
            (std::vector<std::string>{"/data/Murmia/audio/**", "/home/u/AppData/Roaming/Murmia/audio/**",
                                      "/data/com.murmia.desktop/audio/**",
                                      "/home/u/AppData/Roaming/com.murmia.desktop/audio/**"}));
  auto with_perf = resolve_asset_scope(globs, folders, true);
  ASSERT_EQ(with_perf.size(), 6u);
  EXPECT_EQ(with_perf[5], "/data/MurmiaPerf-*/audio/**");
}

TEST(BuiltInConfig, LocaleScriptDefinesTheGlobal) {
  // The leading semicolon closes any unfinished statement if the script is appended to another
  // one. Without a writable flag, defineProperty makes the value read-only.
  EXPECT_EQ(system_ui_locale_script("ru"),
            ";Object.defineProperty(window, \"__MURMIA_SYSTEM_UI_LOCALE__\", { value: \"ru\" });");
}

TEST(DefaultIcon, TakesTransparencyFromTheMaskOnlyWhenNoPixelHasAlpha) {
  // Two pixels, blue-green-red-alpha.
  IconBitmaps icon;
  icon.width = 2;
  icon.height = 1;
  icon.color_rows = 1;
  icon.color = {10, 20, 30, 0, 40, 50, 60, 0};
  // Mask bytes of 0 make the first pixel opaque (alpha 255), 0xff makes the second transparent
  // (alpha 0). Colours are swapped from 10, 20, 30 to 30, 20, 10.
  icon.mask = std::vector<std::uint8_t>{0, 0, 0, 0, 0xff, 0xff, 0xff, 0};
  auto rgba = icon_to_rgba(icon);
  ASSERT_TRUE(rgba) << rgba.error();
  EXPECT_EQ(rgba->rgba, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 0}));

  icon.color[3] = 7;  // one pixel with alpha: the mask is ignored
  rgba = icon_to_rgba(icon);
  ASSERT_TRUE(rgba);
  // The first pixel tells the two paths apart: 7 comes from the colour data, where the mask would
  // give 255.
  EXPECT_EQ(rgba->rgba, (std::vector<std::uint8_t>{30, 20, 10, 7, 60, 50, 40, 0}));

  IconBitmaps short_read = icon;
  short_read.height = 2;
  short_read.color_rows = 1;
  EXPECT_EQ(icon_to_rgba(short_read).error(), "GetDIBits copied 1 of 2 scan lines");

  IconBitmaps monochrome = icon;
  monochrome.color.clear();
  // The copy still has matching row counts, so the empty colour data alone causes this error.
  EXPECT_EQ(icon_to_rgba(monochrome).error(), "monochrome icons are not supported");
}

TEST(StartupContext, BuildsOnItsOwnThreadWithIconAssetsAndPermissions) {
  StartupContext ctx = build_startup_context(embedded_assets());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx.package_info.version.major, 0u);
  EXPECT_EQ(ctx.package_info.version.minor, 5u);
  EXPECT_EQ(ctx.package_info.version.patch, 2u);
  EXPECT_EQ(ctx.package_info.description, "Windows voice dictation with bounded OpenRouter retries");
  // The counts of permissions and grants are exact, so adding or removing one means updating them
  // here.
  EXPECT_EQ(ctx.manifests.at("__app-acl__").permissions.size(), 128u);
  EXPECT_EQ(ctx.access.grants.size(), 190u);

  // Without an icon resource the record is built anyway, with no icon.
  EmbeddedAssets no_icon = embedded_assets();
  no_icon.program_icon_png = {};
  EXPECT_FALSE(build_generated_context(no_icon).default_window_icon.has_value());
}

TEST(SemanticVersion, ParsesReleaseAndRejectsMalformedText) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Leading zeros are refused here, although parse_release_version accepts them. A bare trailing
  // minus fails because the pre-release part is empty.
  const Case cases[] = {{"0.5.2", true},  {"1.0.0-rc.1+b5", true}, {"01.0.0", false}, {"1.0", false},
                        {"1.0.x", false}, {"1.0.0-", false},       {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace murmia::ui_config
