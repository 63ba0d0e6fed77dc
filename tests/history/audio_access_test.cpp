// The resolvers a retry and a reprocessing run use to pick their source file.
#include <fstream>

#include "history/audio_access.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace murmia::history {
namespace {

namespace fs = std::filesystem;

// One row of a resolver table. When `error` is set, resolving must fail with that detail and
// `path` is not looked at; otherwise `path` is the exact answer, where none is a success without a
// file.
struct ReprocessCase {
  const char* name;
  std::optional<std::string> stored;
  std::optional<fs::path> path;  // none: resolves to none
  const char* error = nullptr;
};

void expect_resolutions(const fs::path& audio, const std::vector<ReprocessCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name that yields no file and a path that is refused are different results: the first is a
    // value holding none, the second an error. The error branch leaves early because there is then
    // no value to dereference below.
    auto resolved = resolve_reprocess_audio(audio, c.stored);
    if (c.error) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().detail(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error().detail();
    EXPECT_EQ(*resolved, c.path);
    // This second step turns a resolved none into an error, so every row that resolves without
    // error checks both functions.
    auto required = require_original_audio(*resolved);
    if (c.path) {
      EXPECT_EQ(required.value(), *c.path);
    } else {
      EXPECT_EQ(required.error().detail(), "original audio missing");
    }
  }
}

TEST(AudioAccess, ReprocessingTakesOnlyAStoredNameThatIsARegularFileInsideTheAudioFolder) {
  murmia::testing::TempDir dir{"murmia-audio-access"};
  const fs::path audio = dir.path() / "audio";
  fs::create_directories(audio / "sub");
  std::ofstream(audio / "r.raw.wav") << "RIFF";
  // The expected path is canonical because the resolver answers with links already followed, and
  // the temporary folder may itself be reached through one.
  const fs::path inside = fs::canonical(audio / "r.raw.wav");
  expect_resolutions(audio, {
                                {"absent", std::nullopt, std::nullopt},
                                {"a bare name", "r.raw.wav", inside},
                                {"a folder", "sub", std::nullopt},
                                {"missing", "gone.raw.wav", std::nullopt},
                                {"a folder part", "sub/../r.raw.wav", std::nullopt},
                                {"an absolute path", (audio / "r.raw.wav").string(), std::nullopt},
                            });
}

TEST(AudioAccess, ReprocessingFollowsALinkOnlyWhileItStaysInsideTheAudioFolder) {
  murmia::testing::TempDir dir{"murmia-audio-access"};
  const fs::path audio = dir.path() / "audio";
  fs::create_directories(audio);
  std::ofstream(audio / "r.raw.wav") << "RIFF";
  std::ofstream(dir.path() / "outside.wav") << "RIFF";
  // The outward link is tried first, to learn whether links can be made here at all. After that
  // succeeds, a failure to make the inner link is a real failure and not a reason to skip.
  if (!murmia::testing::make_link(dir.path() / "outside.wav", audio / "out.raw.wav")) {
    GTEST_SKIP() << murmia::testing::no_links_here;
  }
  ASSERT_TRUE(murmia::testing::make_link(audio / "r.raw.wav", audio / "in.raw.wav"));
  const fs::path inside = fs::canonical(audio / "r.raw.wav");
  expect_resolutions(audio, {
                                {"a link that stays inside", "in.raw.wav", inside},
                                {"a link out", "out.raw.wav", std::nullopt, "audio path escaped"},
                            });
}

TEST(AudioAccess, RecordingIdsMustBeUuids) {
  // Upper-case digits are accepted, and the id is written back in lower case.
  auto id = parse_recording_id("6F9619FF-8B86-4D11-B42D-00C04FC964FF");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "6f9619ff-8b86-4d11-b42d-00c04fc964ff");
  // The last text has the right shape but is one digit short in its final group.
  for (const char* bad : {"", "nobody", "6f9619ff-8b86-4d11-b42d-00c04fc964f"}) {
    EXPECT_EQ(parse_recording_id(bad).error().detail(), "invalid recording id") << bad;
  }
}

}  // namespace
}  // namespace murmia::history
