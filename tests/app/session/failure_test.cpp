// Failure rows on a real history file and audio folder, the duration restore, late capture rows, the automatic
// dismissal on the manual clock, and the error notification.
#include <thread>

#include <gtest/gtest.h>

#include "app/locale/ui_text.h"
#include "app/session/failure.h"
#include "app/session/publication.h"
#include "platform/runtime.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/notification_probe.h"
#include "session_fixture.h"

namespace murmia::session {
namespace {

using namespace std::chrono_literals;
using history::RecordingStatus;
using testing::LogCapture;
using testing::recording_id;
using testing::SessionTest;

// Rows hold bare file names, so the tests join these to audio_dir() to touch the disk and compare
// them unjoined with what a row stores.
const std::string raw_name = std::string(recording_id) + ".raw.wav";
const std::string processed_name = std::string(recording_id) + ".processed.wav";

class FailureRows : public SessionTest {};

// Interrupted gets a status of its own, while StorageFailed ends as failed. The code is the kind's
// name and the message is the fixed Russian text for that kind.
TEST_F(FailureRows, StatusCodeAndRussianMessage) {
  insert_row();
  ASSERT_TRUE(persist_recording_failure(*ctx, RecordingId(recording_id), AppError(ErrorKind::Interrupted)).has_value());
  auto r = row();
  EXPECT_EQ(r->status, RecordingStatus::interrupted);
  EXPECT_EQ(r->last_error_code, "Interrupted");
  EXPECT_EQ(r->last_error_message, "Запись прервана. Можно повторить расшифровку");

  // The same row is failed a second time, so status, code and message must all replace the earlier
  // ones. The detail "disk" does not reach the row.
  ASSERT_TRUE(persist_recording_failure(*ctx, RecordingId(recording_id), AppError(ErrorKind::StorageFailed, "disk"))
                  .has_value());
  r = row();
  EXPECT_EQ(r->status, RecordingStatus::failed);
  EXPECT_EQ(r->last_error_code, "StorageFailed");
  EXPECT_EQ(r->last_error_message, "Не удалось сохранить данные");

  // No row: nothing written, no error.
  EXPECT_TRUE(persist_recording_failure(*ctx, RecordingId("00000000-0000-4000-8000-000000000000"),
                                        AppError(ErrorKind::RequestTimeout))
                  .has_value());
}

// Each case stores a name in processed_audio_path, records a failure and checks whether the name
// survived. A bare name stays if its file exists, or if only the file with .tmp added does.
TEST_F(FailureRows, AudioNamesAreKeptOnlyForFilesInsideTheAudioFolder) {
  struct Case {
    const char* name;
    std::string stored;
    std::function<void()> prepare;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"ExistingFile", raw_name, [&] { write_wav(audio_dir() / raw_name, 100); }, true},
      {"OnlyTheUnfinishedTmp", "b.raw.wav", [&] { murmia::testing::write_file(audio_dir() / "b.raw.wav.tmp", "x"); },
       true},
      {"Missing", "gone.raw.wav", [] {}, false},
      // The file exists one folder up: joined unchecked it would be found and kept.
      {"ParentStep", "../x.wav", [&] { write_wav(dir.path() / "x.wav", 100); }, false},
      {"Absolute", (dir.path() / "abs.wav").string(), [&] { write_wav(dir.path() / "abs.wav", 100); }, false},
      {"Directory", "folder.wav", [&] { std::filesystem::create_directory(audio_dir() / "folder.wav"); }, false},
  };
  // The counter is padded to twelve digits, so the first case gets the id
  // 11111111-1111-4111-8111-000000000001. With a row per case, no result depends on the case
  // before it.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("11111111-1111-4111-8111-{:012}", ++n);
    auto r = insert_row(id);
    c.prepare();
    r.processed_audio_path = c.stored;
    // restore_capture_duration treats a nonzero duration as known and opens no file for it, which
    // matters because some cases have no readable audio.
    r.duration_ms = 5;
    update_row(r);
    ASSERT_TRUE(persist_recording_failure(*ctx, RecordingId(id), AppError(ErrorKind::RequestTimeout)).has_value());
    EXPECT_EQ(row(id)->processed_audio_path.has_value(), c.kept);
  }
}

class DurationRestore : public SessionTest {};

// Real 500 ms files stand behind the rejected names, so a duration of 0 means the name was refused
// and not that the file was missing.
TEST_F(DurationRestore, SkipsNamesThatAreNotBareAndMovesOnFromAnEmptyRawFile) {
  std::filesystem::create_directory(audio_dir() / "sub");
  write_wav(audio_dir() / "sub" / "a.wav", 500);
  write_wav(dir.path() / "up.wav", 500);
  write_wav(audio_dir() / processed_name, 750);
  write_wav(audio_dir() / raw_name, 0);

  LogCapture logs;
  // The three forms are a step up, a subfolder and an absolute path. The subfolder one is refused
  // even though its file lies inside the audio folder.
  for (std::string skipped : {std::string("../up.wav"), std::string("sub/a.wav"), (dir.path() / "up.wav").string()}) {
    history::HistoryRecording r;
    r.id = recording_id;
    r.raw_audio_path = skipped;
    restore_capture_duration(audio_dir(), r);
    EXPECT_EQ(r.duration_ms, 0) << skipped;
  }
  // A name that is not bare is passed over without a warning, unlike the link in the next test.
  EXPECT_TRUE(logs.lines().empty());

  history::HistoryRecording r;
  r.id = recording_id;
  r.raw_audio_path = raw_name;  // reports 0 ms
  // The raw file is tried first, but its 0 ms does not count as an answer, so the 750 ms come from
  // the processed file.
  r.processed_audio_path = processed_name;
  restore_capture_duration(audio_dir(), r);
  EXPECT_EQ(r.duration_ms, 750);

  // A known duration is left alone and no file is read.
  r.duration_ms = 1200;
  // processed_audio_path still names the 750 ms file, so any new lookup would show up as 750 in
  // place of 1200.
  r.raw_audio_path = "../up.wav";
  restore_capture_duration(audio_dir(), r);
  EXPECT_EQ(r.duration_ms, 1200);
}

// The name link.wav is bare and passes the check that silently skips "../up.wav". What is refused
// is the link's target outside the folder, and this is logged with the recording id. The duration
// stays 0 and does not become the 400 ms of the outside file.
TEST_F(DurationRestore, ALinkOutOfTheFolderEscapes) {
  write_wav(dir.path() / "outside.wav", 400);
  std::filesystem::create_symlink(dir.path() / "outside.wav", audio_dir() / "link.wav");
  LogCapture logs;
  history::HistoryRecording r;
  r.id = recording_id;
  r.raw_audio_path = "link.wav";
  restore_capture_duration(audio_dir(), r);
  EXPECT_EQ(r.duration_ms, 0);
  EXPECT_TRUE(
      logs.contains("WARN murmia_lib::app::session could not restore capture duration "
                    "error=Storage failed: audio path escaped recording_id=" +
                    std::string(recording_id)));
}

class LateCapture : public SessionTest {};

// A stream error decides the row alone and makes it failed. Without one the row is interrupted,
// and the two flags choose its code and message separately.
TEST_F(LateCapture, RowFollowsTheOutcomeFlags) {
  struct Case {
    const char* name;
    bool truncated;
    bool limit_reached;
    std::optional<std::string> stream_error;
    RecordingStatus status;
    const char* code;
    const char* message;
  };
  // truncated selects the code RecordingTruncated, and limit_reached selects the "maximum size"
  // message under either code. LimitAlone therefore pairs the code Interrupted with the size
  // message, and only Neither falls back to the kind's Russian text.
  const Case cases[] = {
      {"BothFlags", true, true, std::nullopt, RecordingStatus::interrupted, "RecordingTruncated",
       "Recording reached the maximum size before shutdown"},
      {"TruncatedAlone", true, false, std::nullopt, RecordingStatus::interrupted, "RecordingTruncated",
       "Recording truncated before shutdown"},
      {"LimitAlone", false, true, std::nullopt, RecordingStatus::interrupted, "Interrupted",
       "Recording reached the maximum size before shutdown"},
      {"Neither", false, false, std::nullopt, RecordingStatus::interrupted, "Interrupted",
       "Запись прервана. Можно повторить расшифровку"},
      {"StreamFailure", true, true, "device lost", RecordingStatus::failed, "AudioCaptureFailed",
       "Не удалось записать звук"},
  };
  // All cases write to this one row, so each call must replace the status, code and message left
  // by the previous case.
  insert_row();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio::CaptureOutcome outcome;
    // The outcome carries a full path, while the row must end up with the file name alone. The
    // test writes no audio there: the duration comes from the outcome.
    outcome.path = audio_dir() / raw_name;
    outcome.duration_ms = 4321;
    outcome.truncated = c.truncated;
    outcome.limit_reached = c.limit_reached;
    outcome.stream_error = c.stream_error;
    persist_interrupted_capture_result(*ctx, RecordingId(recording_id), outcome);
    auto r = row();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->last_error_code, c.code);
    EXPECT_EQ(r->last_error_message, c.message);
    // Duration and file name are stored in the StreamFailure case too, so a failed capture still
    // points to what was recorded.
    EXPECT_EQ(r->duration_ms, 4321);
    EXPECT_EQ(r->raw_audio_path, raw_name);
  }
}

// The delay runs on a manual clock, so no test sleeps through it. Tasks wake when the clock is
// advanced, and work they queue for the main thread runs when the loop is drained.
class AutoDismiss : public SessionTest {
 protected:
  void SetUp() override { platform::install_clock(clock); }
  // The tasks are drained before the manual clock is taken away, so none is left to wake under a
  // different clock.
  void TearDown() override {
    platform::Runtime::global().drain();
    platform::install_clock(nullptr);
  }
  // Produces a failed session under a new generation. Recording is set directly, so the helper
  // works whatever state the previous round left behind.
  void fail_current_dictation() {
    ctx->dictation().advance_session_generation();
    *ctx->session().lock() = state::Recording{};
    ASSERT_TRUE(apply_session_event(*ctx, event::Failed{AppError(ErrorKind::RequestTimeout)}).has_value());
  }
  // Lets the scheduled tasks sleep, passes the delay and waits for them to finish.
  void pass_delay(std::size_t sleepers) {
    // The tasks must be asleep before the clock moves. One that fell asleep after the advance
    // would count its delay from the later time and not wake.
    clock->wait_for_sleepers(sleepers);
    clock->advance(auto_dismiss_delay);
    platform::Runtime::global().drain();
    loop.drain();
  }
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

TEST_F(AutoDismiss, DismissesWhileGenerationAndEpochAreUnchanged) {
  fail_current_dictation();
  schedule_auto_dismiss(app, ctx->dictation().session_generation());
  clock->wait_for_sleepers(1);
  // At 1999 ms the session must still be failed. pass_delay then adds the whole delay on top,
  // while the same single task is still asleep.
  clock->advance(1999ms);
  EXPECT_TRUE(std::holds_alternative<state::Failed>(read_session_state(*ctx)));
  pass_delay(1);
  EXPECT_TRUE(std::holds_alternative<state::Idle>(read_session_state(*ctx)));
  EXPECT_EQ(events->named("session://state").size(), 1u);
  EXPECT_EQ(ctx->overlay().overlay().epoch, 1u);  // the hide ran for that generation
}

// The state stays Failed in both cases, so only the changed counter can stop the task: the
// generation in NewStart, the epoch in HiddenOverlay.
TEST_F(AutoDismiss, OldTaskLeavesANewerSessionAlone) {
  struct Case {
    const char* name;
    std::function<void(AppContext&)> after_schedule;
  };
  const Case cases[] = {
      {"NewStart", [](AppContext& c) { c.dictation().advance_session_generation(); }},
      {"HiddenOverlay", [](AppContext& c) { c.overlay().change_overlay([&](OverlayCounters& o) { o.epoch += 1; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fail_current_dictation();
    schedule_auto_dismiss(app, ctx->dictation().session_generation());
    // The change has to come after scheduling. Made earlier, it would already be part of the
    // values the task expects, and the dismissal would go ahead.
    c.after_schedule(*ctx);
    pass_delay(1);
    EXPECT_TRUE(std::holds_alternative<state::Failed>(read_session_state(*ctx)));
    *ctx->session().lock() = state::Idle{};
  }
  // Generation 0 never dismisses.
  *ctx->session().lock() = state::Completed{};
  // The stored and the passed generation are both 0 and so agree; the task must refuse 0 itself
  // and not rely on a mismatch.
  ctx->dictation().set_session_generation(0);
  schedule_auto_dismiss(app, 0);
  pass_delay(1);
  EXPECT_TRUE(std::holds_alternative<state::Completed>(read_session_state(*ctx)));
  // The log covers the whole test, so the two rounds above must not have published anything
  // either.
  EXPECT_TRUE(events->entries().empty());
}

TEST_F(AutoDismiss, TwoFailuresScheduleTwoTasks) {
  fail_current_dictation();
  // Saved now because the second failure advances the generation, after which the first task's
  // number is out of date.
  const auto first = ctx->dictation().session_generation();
  schedule_auto_dismiss(app, first);
  fail_current_dictation();
  schedule_auto_dismiss(app, ctx->dictation().session_generation());
  // The first task carries the old generation and ends without effect; the second dismisses.
  pass_delay(2);
  EXPECT_TRUE(std::holds_alternative<state::Idle>(read_session_state(*ctx)));
  // Both tasks wake on the same advance, so a dismissal by the outdated one as well would show up
  // as a second event.
  EXPECT_EQ(events->named("session://state").size(), 1u);
}

class ErrorToast : public SessionTest {
 protected:
  // The probe is static and outlives a test. Without the reset, wait_for and shown would still
  // count toasts from earlier tests.
  void SetUp() override { platform::probes::Notifications::reset(); }
  // The settings lock is held until the helper returns, so it is free again before the test asks
  // for a toast.
  void set_settings(std::string ui_language, bool notifications) {
    auto s = ctx->settings().lock();
    s->ui_language = std::move(ui_language);
    s->notifications = notifications;
  }
};

TEST_F(ErrorToast, TitleAndBodyByLanguage) {
  set_settings("ru", true);
  show_error_toast(app, ErrorKind::RequestTimeout);
  // Toasts are shown on another thread. Waiting for the first one keeps the Russian toast at index
  // 0 and the English one at index 1.
  ASSERT_TRUE(platform::probes::Notifications::wait_for(1));
  set_settings("en", true);
  show_error_toast(app, ErrorKind::RequestTimeout);
  ASSERT_TRUE(platform::probes::Notifications::wait_for(2));
  auto shown = platform::probes::Notifications::shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Murmia");
  EXPECT_EQ(shown[0].app_id, "com.murmia.desktop");
  EXPECT_EQ(shown[0].body, std::string(*locale::lookup_ui_text("errTimeout", "ru")));
  EXPECT_EQ(shown[1].body, std::string(*locale::lookup_ui_text("errTimeout", "en")));
  // Guards against a lookup that gives the same text for both languages, which the two checks
  // above would accept.
  EXPECT_NE(shown[0].body, shown[1].body);
}

// Each call breaks one condition only: Cancelled is silent with notifications on, and
// RequestTimeout is silent with them off.
TEST_F(ErrorToast, NoneForCancelledOrWithNotificationsOff) {
  set_settings("en", true);
  show_error_toast(app, ErrorKind::Cancelled);
  set_settings("en", false);
  show_error_toast(app, ErrorKind::RequestTimeout);
  // There is no toast to wait for, so this pause gives an unwanted one time to arrive before the
  // check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(platform::probes::Notifications::shown().empty());
}

TEST_F(ErrorToast, AFailedShowIsLoggedOnTheToastThread) {
  LogCapture logs;
  set_settings("en", true);
  platform::probes::Notifications::fail_next_show("no notification server");
  show_error_toast(app, ErrorKind::RateLimited);
  ASSERT_TRUE(platform::probes::Notifications::wait_for(1));
  // wait_for also counts the failed attempt, and the warning may be logged only after it. The loop
  // therefore polls for the line and gives up after hang_guard, so a missing warning fails the
  // check below and does not hang the test.
  for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
       !logs.contains("system toast failed") && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains("WARN murmia_lib::notify system toast failed error=no notification server"));
}

}  // namespace
}  // namespace murmia::session
