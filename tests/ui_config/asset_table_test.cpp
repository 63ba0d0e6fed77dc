/*
 * Checks the table of embedded front-end files and the path matcher. The first test reads both
 * pages, looks for markup they need and compares the script hashes with the scripts in the table;
 * without an index page it is skipped. The second runs the matcher over fixed pairs of pattern and
 * text.
 */
#include <gtest/gtest.h>

#include "platform/glob.h"
#include "ui_config/embedded_assets.h"

namespace murmia::ui_config {
namespace {

TEST(AssetTable, HoldsBothShellsCompressedWithScriptHashes) {
  AssetTable table(embedded_assets());
  auto index = table.get("/index.html");
  auto overlay = table.get("/overlay.html");
  if (!index) GTEST_SKIP() << "the front end was not built (node missing)";
  ASSERT_TRUE(overlay);
  EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index->find("href=\"./favicon.png\""), std::string::npos);
  EXPECT_NE(overlay->find("data-murmia-window=\"overlay\""), std::string::npos);
  EXPECT_NE(overlay->find("<style nonce=\"__MURMIA_STYLE_NONCE__\">"), std::string::npos);
  EXPECT_EQ(overlay->find("favicon"), std::string::npos);
  EXPECT_TRUE(table.contains("/favicon.png"));
  EXPECT_FALSE(table.get("/index"));  // lookups are exact; fallbacks belong to serving
  EXPECT_FALSE(table.get("index.html"));

  auto hashes = table.script_hashes();
  std::size_t scripts = 0;
  for (const std::string& p : table.paths()) scripts += p.ends_with(".js");
  EXPECT_EQ(hashes.size(), scripts);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  for (const std::string& h : hashes) {
    // One quote, 7 characters for sha256-, 44 for 32 bytes in base64 and one quote make 53. The
    // base64 of 32 bytes ends in one padding sign, hence the ending checked next.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
  EXPECT_TRUE(table.inline_script_hashes("/index.html").empty());
  EXPECT_TRUE(table.inline_script_hashes("/overlay.html").empty());
}

TEST(Glob, MatchesLabelsAndScopePaths) {
  struct Case {
    std::string_view pattern, text;
    bool expected;
  };
  // Two stars reach any depth below their slash, while one star stays within a segment: in the
  // last row it would have to match "7/x".
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"/d/Murmia/audio/**", "/d/Murmia/audio/a.wav", true},
      {"/d/Murmia/audio/**", "/d/Murmia/audio/x/y/a.wav", true},
      {"/d/Murmia/audio/**", "/d/Murmia/a.wav", false},
      {"/d/Murmia/audio/**", "/d/Murmia/audiox/a.wav", false},
      {"/d/MurmiaPerf-*/audio/**", "/d/MurmiaPerf-7/audio/a.wav", true},
      {"/d/MurmiaPerf-*/audio/**", "/d/MurmiaPerf-7/x/audio/a.wav", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(platform::glob_match(c.pattern, c.text), c.expected);
  }
}

}  // namespace
}  // namespace murmia::ui_config
