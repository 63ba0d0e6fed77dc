/*
 * Tests how release versions are read and when an announced one counts as newer than the running
 * one. parse_release_version turns text into three numbers or nothing, and release_is_newer
 * compares two such texts and answers false when either is unusable. The tables use EXPECT, so one
 * failing row does not hide the others.
 */
#include "updates/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/build_info.h"

namespace murmia::updates {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<ReleaseVersion> expected;
};

TEST(ReleaseVersionTest, ParsesOnlyPlainReleaseVersions) {
  const std::optional<ReleaseVersion> none;
  // The rows fix the order of steps: trim, drop one V, cut at the plus, then read three numbers.
  // "1.2.3 +x" fails because trimming comes before the cut, which leaves "3 " as the last part.
  // 4294967295 is the largest 32-bit value, and one more is refused rather than wrapped.
  const ParseCase cases[] = {
      {"plain", "0.5.2", ReleaseVersion{0, 5, 2}},
      {"upper v", "V0.6.0", ReleaseVersion{0, 6, 0}},
      {"lower v", "v0.6.0", ReleaseVersion{0, 6, 0}},
      {"blank before, line feed after", " 0.6.0\n", ReleaseVersion{0, 6, 0}},
      {"trimmed before the V goes", " V1.2.3 ", ReleaseVersion{1, 2, 3}},
      {"unicode white space trimmed",
       "\xE3\x80\x80\xC2\xA0"
       "1.2.3\xE2\x80\xA9\xC2\x85",
       ReleaseVersion{1, 2, 3}},
      {"blank after the V stays", "V 1.2.3", none},
      {"two Vs", "VV1.2.3", none},
      {"build part dropped", "0.6.0+build.7", ReleaseVersion{0, 6, 0}},
      {"minus inside the build part", "0.6.0+build-7", ReleaseVersion{0, 6, 0}},
      {"pre-release", "0.6.0-beta.1", none},
      {"nothing before the plus", "+0.6.0", none},
      {"third part ends in a blank", "1.2.3 +x", none},
      {"two parts", "0.6", none},
      {"four parts", "0.6.0.1", none},
      {"empty middle part", "1..2", none},
      {"empty text", "", none},
      {"V alone", "V", none},
      {"leading zeros", "00.06.01", ReleaseVersion{0, 6, 1}},
      {"largest number", "4294967295.0.0", ReleaseVersion{4294967295u, 0, 0}},
      {"number too large", "4294967296.0.0", none},
      {"far too many digits", "99999999999999999999999.0.0", none},
      {"not a digit", "1.2.x", none},
      {"a sign", "1.+2.3", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_release_version(c.text), c.expected) << c.name;
  }
}

struct NewerCase {
  const char* announced;
  bool newer;
};

TEST(ReleaseVersionTest, OnlyAStrictlyNewerPlainReleaseIsNewer) {
  // Parts compare as numbers, so 0.5.10 is above 0.5.2. "0.6.0+build-7" is refused here although
  // parse_release_version reads it as 0.6.0: a minus in the build part is enough.
  const NewerCase cases[] = {
      {"0.5.3", true},          {"V0.5.3", true},  {"0.5.3+build.1", true}, {"0.5.10", true},
      {"0.10.0", true},         {"1.0.0", true},   {"0.5.2", false},        {"V0.5.2", false},
      {"0.5.2+rebuild", false}, {"0.5.1", false},  {"0.4.99", false},       {"0.6.0-rc.1", false},
      {"0.6.0+build-7", false}, {"-0.6.0", false}, {"0.6", false},          {"banana", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_is_newer(c.announced, "0.5.2"), c.newer) << c.announced;
  }
}

TEST(ReleaseVersionTest, ComparesAgainstTheBuildsOwnVersion) {
  // The one-argument calls below compare with this version, so a version bump means changing all
  // three lines together.
  ASSERT_EQ(platform::program_version, "0.5.2");
  EXPECT_TRUE(release_is_newer("0.5.3"));
  EXPECT_FALSE(release_is_newer("0.5.2"));
  // A running version that is no plain release never lets anything through.
  EXPECT_FALSE(release_is_newer("9.9.9", "0.5.2-dev"));
  EXPECT_FALSE(release_is_newer("9.9.9", ""));
}

}  // namespace
}  // namespace murmia::updates
