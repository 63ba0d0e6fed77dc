// The resolvers a retry and a reprocessing run use to pick their source file.
#include <fstream>

#include "history/audio_access.h"
#include "support/temp_dir.h"

namespace murmia::history {
namespace {

namespace fs = std::filesystem;

TEST(AudioAccess, ReprocessingTakesOnlyAStoredNameThatIsARegularFileInsideTheAudioFolder) {
  murmia::testing::TempDir dir{"murmia-audio-access"};
  const fs::path audio = dir.path() / "audio";
  fs::create_directories(audio / "sub");
  std::ofstream(audio / "r.raw.wav") << "RIFF";
  std::ofstream(dir.path() / "outside.wav") << "RIFF";
  fs::create_symlink(dir.path() / "outside.wav", audio / "out.raw.wav");
  fs::create_symlink(audio / "r.raw.wav", audio / "in.raw.wav");

  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<fs::path> path;  // none: resolves to none
    const char* error = nullptr;
  };
  const fs::path inside = fs::canonical(audio / "r.raw.wav");
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"a bare name", "r.raw.wav", inside},
      {"a link that stays inside", "in.raw.wav", inside},
      {"a link out", "out.raw.wav", std::nullopt, "audio path escaped"},
      {"a folder", "sub", std::nullopt},
      {"missing", "gone.raw.wav", std::nullopt},
      {"a folder part", "sub/../r.raw.wav", std::nullopt},
      {"an absolute path", (audio / "r.raw.wav").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_reprocess_audio(audio, c.stored);
    if (c.error) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().detail(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error().detail();
    EXPECT_EQ(*resolved, c.path);
    auto required = require_original_audio(*resolved);
    if (c.path) {
      EXPECT_EQ(required.value(), *c.path);
    } else {
      EXPECT_EQ(required.error().detail(), "original audio missing");
    }
  }
}

TEST(AudioAccess, RecordingIdsMustBeUuids) {
  auto id = parse_recording_id("6F9619FF-8B86-4D11-B42D-00C04FC964FF");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "6f9619ff-8b86-4d11-b42d-00c04fc964ff");
  for (const char* bad : {"", "nobody", "6f9619ff-8b86-4d11-b42d-00c04fc964f"}) {
    EXPECT_EQ(parse_recording_id(bad).error().detail(), "invalid recording id") << bad;
  }
}

}  // namespace
}  // namespace murmia::history
