// The run's copy of the clip on real files: a byte-for-byte copy whose duration comes from its header, and no
// copy left behind (or overwritten) when something goes wrong.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/compare/compare_audio.h"
#include "audio/wav_file.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::compare {
namespace {

// The id goes into both the copy's file name and the request, so the file the tests look at is the
// one prepare() is told to write.
constexpr const char* run_id = "0b3c8f2e-6a41-4d2b-9c7e-5f1a2b3c4d5e";

// A file that cannot be opened reads as an empty string, so the tests check the result or the
// file's existence besides comparing contents.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// code under test opens the file.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A test writes source(), calls prepare() and then looks at copy_path() on the real disk. The
// members are public because the case tables reach them through a CompareAudioTest&, and C++
// refuses protected access through a base reference from the derived test class.
class CompareAudioTest : public ::testing::Test {
 public:
  std::filesystem::path copy_path() const { return dir.path() / compare_run_file_name(run_id); }
  std::filesystem::path source() const { return dir.path() / "model-compare.7.stt.wav"; }
  Result<platform::Duration> prepare() { return prepare_compare_audio({copy_path(), run_id, source().string()}); }
  void write_wav(std::size_t samples, std::uint32_t rate = 16000) {
    std::vector<float> pcm(samples, 0.25f);
    ASSERT_TRUE(audio::write_wav_file(source(), rate, pcm).has_value());
  }

  murmia::testing::TempDir dir{"murmia-compare-audio"};
};

TEST_F(CompareAudioTest, CopiesTheWholeSourceAndMeasuresIt) {
  write_wav(31'999);  // several 8192-byte pieces, and a duration that is not whole seconds
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().detail();
  // 31,999 samples at 16,000 Hz last 1999.94 ms; the expected 1999 shows that the fraction is cut
  // off, not rounded up to 2000.
  EXPECT_EQ(*prepared, std::chrono::milliseconds(1999));
  EXPECT_EQ(read_bytes(copy_path()), read_bytes(source()));
}

TEST_F(CompareAudioTest, FailuresLeaveNoCopyAndNeverTouchAnExistingOne) {
  struct Case {
    const char* name;
    std::function<void(CompareAudioTest&)> arrange;
    // An empty detail leaves the message unchecked; the error kind is still compared.
    std::string detail;
    std::optional<std::string> copy_afterwards;  // the copy's content when one must remain
  };
  const Case cases[] = {
      {"ExistingCopyIsLeftAlone",
       [](CompareAudioTest& t) {
         t.write_wav(1600);
         write_bytes(t.copy_path(), "already here");
       },
       "File exists (os error 17)", std::string("already here")},
      {"MissingSource", [](CompareAudioTest&) {}, "No such file or directory (os error 2)", std::nullopt},
      {"EmptySource", [](CompareAudioTest& t) { write_bytes(t.source(), ""); }, "", std::nullopt},
      {"OverTheCaptureLimit",
       [](CompareAudioTest& t) {
         // The file starts with a valid header and is then stretched to one byte over the limit,
         // so the size is the reason for the refusal and not a broken header.
         t.write_wav(1600);
         std::filesystem::resize_file(t.source(), audio::capture_file_byte_limit + 1);
       },
       "WAV exceeds the capture file limit", std::nullopt},
      {"StereoOrOtherRate", [](CompareAudioTest& t) { t.write_wav(4410, 44100); },
       "WAV must be mono PCM16 at 16000 or 48000 Hz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder. Removing a file that does not exist is no error here, so this
    // also works on the first pass.
    std::filesystem::remove(copy_path());
    std::filesystem::remove(source());
    c.arrange(*this);
    auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), ErrorKind::StorageFailed);
    if (!c.detail.empty()) {
      EXPECT_EQ(prepared.error().detail(), c.detail);
    }
    if (c.copy_afterwards) {
      EXPECT_EQ(read_bytes(copy_path()), *c.copy_afterwards);
    } else {
      EXPECT_FALSE(std::filesystem::exists(copy_path()));
    }
  }
}

TEST_F(CompareAudioTest, AFailedReadOrWriteRemovesThePartialCopy) {
  struct Case {
    const char* name;
    platform::FaultRule rule;  // the path is filled in below
    bool on_copy;
    std::optional<std::string> detail;  // none: the copy succeeds
  };
  const Case cases[] = {
      {"SecondWriteFails", {platform::FsOp::write, "", 2}, true, "Input/output error (os error 5)"},
      {"WriteOfNoBytes",
       {platform::FsOp::write, "", 2, false, 5, std::nullopt, true},
       true,
       "failed to write whole buffer"},
      {"SecondReadFails", {platform::FsOp::read, "", 2}, false, "Input/output error (os error 5)"},
      {"InterruptedReadIsRepeated", {platform::FsOp::read, "", 2, false, EINTR}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(copy_path());
    write_wav(20'000);  // five pieces of 8192 bytes
    // The faults begin after write_wav(), so the fixture's own writes do not count towards the
    // second call that the rule picks.
    murmia::testing::FaultFsScope faults;
    auto rule = c.rule;
    // The full path ties the rule to one side of the copy; calls on the other file go through.
    rule.path_glob = (c.on_copy ? copy_path() : source()).string();
    faults->add_rule(rule);
    auto prepared = prepare();
    if (c.detail) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().kind(), ErrorKind::StorageFailed);
      EXPECT_EQ(prepared.error().detail(), *c.detail);
      EXPECT_FALSE(std::filesystem::exists(copy_path()));
    } else {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().detail();
      // The repeated read must neither lose nor double a piece, which the byte comparison would
      // show.
      EXPECT_EQ(read_bytes(copy_path()), read_bytes(source()));
    }
    // The clean-up after a failure may take the copy but not the clip it was made from.
    EXPECT_TRUE(std::filesystem::exists(source()));
  }
}

}  // namespace
}  // namespace murmia::compare
