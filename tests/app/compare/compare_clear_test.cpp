// Clearing the comparison over a real audio folder: which entries the removal takes, the clear's refusals, its
// answer and its publication.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/compare/compare_clear.h"
#include "app/compare/compare_state.h"
#include "app/session/session_fixture.h"
#include "support/fault_fs_scope.h"

namespace murmia::compare {
namespace {

namespace fs = std::filesystem;
using murmia::testing::FaultFsScope;
using murmia::testing::LogCapture;
using session::testing::SessionTest;

// The id in this name is the run_id that live_comparison() records; the file carries a run's id
// where the clip's own files carry the number 12.
constexpr const char* run_copy = "model-compare.0e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a2b.stt.wav";
// This file shares the folder but not the prefix, so it has to survive each successful clear.
constexpr const char* dictation_wav = "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f.wav";

// The tests fill a real audio folder, put a matching comparison into the context, run the removal
// or the whole clear, and then compare the folder, the record and the published events. left() and
// touch() use the standard library and not the platform file system, so injected faults do not
// disturb the arranging or the checking.
class CompareClearTest : public SessionTest {
 protected:
  // The parent folder must exist already: a stream that cannot open its file fails silently.
  void touch(const fs::path& path) { std::ofstream(path) << "x"; }
  // The folder's entries, sorted, sub-folders with a trailing "/".
  std::vector<std::string> left() {
    std::vector<std::string> names;
    // Iterating throws when the folder is missing, so tests that delete the folder ask fs::exists
    // instead.
    for (const auto& e : fs::directory_iterator(audio_dir())) {
      names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Six files: five begin with "model-compare." and one is the dictation. The checks for a size of
  // 6 mean that nothing was removed.
  void clip_files() {
    for (const char* name : {"model-compare.12.raw.wav", "model-compare.12.listen.wav", "model-compare.12.stt.wav",
                             "model-compare.12.listen.wav.tmp", run_copy, dictation_wav}) {
      touch(audio_dir() / name);
    }
  }
  void live_comparison() {
    // Starting from the current record keeps its revision, which the refusal cases set to 3
    // beforehand and count on.
    auto state = ctx->comparison().compare_record();
    state.nonce = 12;
    state.listen_path = (audio_dir() / "model-compare.12.listen.wav").string();
    state.stt_path = (audio_dir() / run_copy).string();
    state.run_id = "0e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a2b";
    state.slots.push_back(CompareSlot{.slot_id = "s", .model = "m", .status = "done", .text = "hi"});
    ctx->comparison().set_compare_record(std::move(state));
  }
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (const auto& e : events->named(compare_state_event)) out.push_back(e.payload);
    return out;
  }
};

TEST_F(CompareClearTest, RemovalTakesTheComparisonFilesOnly) {
  clip_files();
  // The names probe the edges of the prefix "model-compare.". The bare prefix and a name with a
  // byte that is not valid UTF-8 after it are taken; other letter case, leading characters, a
  // hyphen in place of the dot and a missing dot are kept.
  for (const char* name : {"model-compare.", "model-compare.\xff.raw.wav", "Model-Compare.12.raw.wav",
                           "MODEL-COMPARE.12.stt.wav", "x-model-compare.12.raw.wav", "model-compare-12.raw.wav",
                           "model-compare", "\xffmodel-compare.1.wav", "other.wav"}) {
    touch(audio_dir() / name);
  }
  // The walk stays on the top level: a matching file inside a sub-folder is not touched.
  fs::create_directories(audio_dir() / "nested");
  touch(audio_dir() / "nested" / "model-compare.1.raw.wav");
  // A folder whose own name matches is neither emptied nor skipped in silence; its path comes back
  // as a failure.
  fs::create_directories(audio_dir() / "model-compare.x");
  touch(audio_dir() / "model-compare.x" / "inner.wav");

  const auto failures = history::remove_compare_audio(audio_dir());
  EXPECT_EQ(failures, std::vector<std::string>{(audio_dir() / "model-compare.x").string()});
  // The order is by byte value: digits, capitals, small letters, then 0xff. "-" sorts before ".",
  // so model-compare-12 stands ahead of model-compare.x.
  EXPECT_EQ(left(),
            (std::vector<std::string>{dictation_wav, "MODEL-COMPARE.12.stt.wav", "Model-Compare.12.raw.wav",
                                      "model-compare", "model-compare-12.raw.wav", "model-compare.x/", "nested/",
                                      "other.wav", "x-model-compare.12.raw.wav", "\xffmodel-compare.1.wav"}));
  EXPECT_TRUE(fs::exists(audio_dir() / "nested" / "model-compare.1.raw.wav"));
  EXPECT_TRUE(fs::exists(audio_dir() / "model-compare.x" / "inner.wav"));
}

TEST_F(CompareClearTest, RemovalFailuresAreListedAndTheWalkGoesOn) {
  clip_files();
  FaultFsScope faults;
  faults->add_rule(
      {.op = platform::FsOp::remove_file, .path_glob = "*model-compare.12.raw.wav", .nth = 0, .errno_value = EACCES});
  faults->add_rule(
      {.op = platform::FsOp::remove_file, .path_glob = "*model-compare.12.stt.wav", .nth = 0, .errno_value = EACCES});
  // Gone between the listing and its deletion: done.
  faults->add_rule(
      {.op = platform::FsOp::remove_file, .path_glob = "*.listen.wav.tmp", .nth = 0, .errno_value = ENOENT});
  const auto failures = history::remove_compare_audio(audio_dir());
  std::vector<std::string> expected;
  // Directory order depends on the file system, so the expected list is built from the same
  // listing call instead of being written out.
  const auto listing = platform::sys_fs().read_dir(audio_dir());
  ASSERT_TRUE(listing.has_value());
  for (const auto& e : *listing) {
    if (e.name == "model-compare.12.raw.wav" || e.name == "model-compare.12.stt.wav") {
      expected.push_back((audio_dir() / e.name).string());
    }
  }
  EXPECT_EQ(failures, expected) << "in listing order";
  // The .tmp file is still there because the fault only reported ENOENT without deleting anything;
  // it shows that such an answer is not counted as a failure.
  EXPECT_EQ(left(), (std::vector<std::string>{dictation_wav, "model-compare.12.listen.wav.tmp",
                                              "model-compare.12.raw.wav", "model-compare.12.stt.wav"}));
}

TEST_F(CompareClearTest, RemovalOfAFolderThatCannotBeListed) {
  // A folder that does not exist has nothing to remove: no failures, and the folder is not created
  // on the way.
  EXPECT_TRUE(history::remove_compare_audio(dir.path() / "absent").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
  FaultFsScope faults;
  faults->add_rule({.op = platform::FsOp::read_dir, .nth = 0, .errno_value = EACCES});
  clip_files();
  // When the listing fails, the folder itself is the one failure returned, as no single file can
  // be named.
  EXPECT_EQ(history::remove_compare_audio(audio_dir()), std::vector<std::string>{audio_dir().string()});
  EXPECT_EQ(left().size(), 6u);
}

TEST_F(CompareClearTest, AClearForgetsTheComparisonRemovesItsFilesAndPublishes) {
  clip_files();
  live_comparison();
  platform::CancelSignal run_cancel;
  // A run is stood in for by its cancel signal; the clear has to fire it, and the test sees that
  // through its own run_cancel.
  ctx->comparison().install_compare_cancel(run_cancel);
  LogCapture log;
  auto answer = clear_model_compare(app);
  ASSERT_TRUE(answer.has_value()) << error_kind_message(answer.error());
  EXPECT_EQ(*answer, "null");
  EXPECT_EQ(left(), std::vector<std::string>{dictation_wav});
  EXPECT_TRUE(run_cancel.is_cancelled());
  EXPECT_TRUE(ctx->comparison().compare_cancel_installed()) << "the run removes its own signal";
  EXPECT_FALSE(ctx->comparison().compare_busy());
  // The number 12 outlives the clear while paths, run id and slots are reset, so the next clip
  // counts on from it and does not reuse a name.
  EXPECT_EQ(published(),
            std::vector<std::string>{R"({"revision":1,"recording":false,"running":false,"nonce":12,"listenPath":null,)"
                                     R"("sttPath":null,"runId":null,"slots":[]})"});
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

TEST_F(CompareClearTest, RefusalsChangeNothingButStillPublish) {
  struct Case {
    const char* name;
    void (*arrange)(session::AppContext&);
    bool refused;
  };
  const Case cases[] = {
      {"Recording", [](session::AppContext& c) { c.comparison().set_compare_recording(true); }, true},
      {"Busy", [](session::AppContext& c) { c.comparison().set_compare_busy(true); }, true},
      {"RunCopyInUse", [](session::AppContext& c) { c.aux().reserve_audio_files({run_copy}); }, true},
      {"BarePrefixInUse", [](session::AppContext& c) { c.aux().reserve_audio_files({"model-compare."}); }, true},
      {"ShorterNameInUse", [](session::AppContext& c) { c.aux().reserve_audio_files({"model-compare"}); }, false},
      {"OtherCaseInUse", [](session::AppContext& c) { c.aux().reserve_audio_files({"Model-compare.1.stt.wav"}); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clip_files();
    // The cases share one context. The fresh record drops the recording flag of the case before,
    // and the next two lines undo its busy flag and its reservations.
    ctx->comparison().set_compare_record(session::CompareState{.revision = 3});
    ctx->comparison().set_compare_busy(false);
    ctx->aux().clear_audio_files_in_use();
    live_comparison();
    c.arrange(*ctx);
    const std::string before = serialize_compare_state(ctx->comparison().compare_record());
    // In the Busy case this is true and must stay true: a refused clear may not release a flag
    // that somebody else set.
    const bool busy_before = ctx->comparison().compare_busy();
    const auto sent_before = published().size();
    LogCapture log;

    auto answer = clear_model_compare(app);
    // Refused or not, a clear sends exactly one event.
    ASSERT_EQ(published().size(), sent_before + 1);
    if (c.refused) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), AppError(ErrorKind::TranscriptionInProgress));
      EXPECT_EQ(left().size(), 6u);
      EXPECT_EQ(ctx->comparison().compare_busy(), busy_before);
      auto after = ctx->comparison().compare_record();
      EXPECT_EQ(after.revision, 4u);
      // Publishing raised the revision from 3 to 4. With that set back, the serialized records
      // must be equal, so nothing else changed.
      after.revision = 3;
      EXPECT_EQ(serialize_compare_state(after), before);
      EXPECT_TRUE(published().back().starts_with(R"({"revision":4,)"));
    } else {
      EXPECT_EQ(answer.value_or("?"), "null");
      EXPECT_EQ(left(), std::vector<std::string>{dictation_wav});
    }
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(CompareClearTest, LeftoversAndAMissingFolder) {
  fs::create_directories(audio_dir() / "model-compare.x");
  touch(audio_dir() / "model-compare.1.raw.wav");
  live_comparison();
  auto answer = clear_model_compare(app);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            storage_failed("could not remove compare audio: " + (audio_dir() / "model-compare.x").string()));
  // The failure on the folder did not keep the ordinary file from being removed.
  EXPECT_EQ(left(), std::vector<std::string>{"model-compare.x/"});
  EXPECT_TRUE(ctx->comparison().compare_record().slots.empty()) << "cleared all the same";
  EXPECT_FALSE(ctx->comparison().compare_busy());

  fs::remove_all(audio_dir());
  // With the folder gone the clear succeeds, and it does not bring the folder back.
  EXPECT_EQ(clear_model_compare(app).value_or("?"), "null");
  EXPECT_FALSE(fs::exists(audio_dir()));
}

}  // namespace
}  // namespace murmia::compare
