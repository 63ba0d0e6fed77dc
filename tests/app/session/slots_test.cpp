// Transcription slots, audio removal over a fixture folder, the guarded row write, the run's lookups, and the
// lock order checks.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/session/dictation_settings.h"
#include "app/session/recording_row.h"
#include "app/session/slots.h"
#include "platform/panic.h"
#include "session_fixture.h"

namespace murmia::session {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::recording_id;
using testing::SessionTest;

// Checks the session helpers by putting state into a context and reading back both the answer and
// what the call left behind. Tests built on SessionTest get a new context, history file and audio
// folder each, so claims, rows and files of one test can't reach the next, while a loop inside a
// test must reset them itself. The remaining tests work on plain values or on locks of their own.
class Slots : public SessionTest {};

// The cost is the queued usage entries plus 6 for each running transcription, with the requested
// one counted too. A cost of 256 is granted and 257 refused, so the queue cases sit on either side
// of the limit: 250 + 6 × 1 passes and 251 + 6 × 1 does not.
TEST_F(Slots, BudgetOfQueuedUsageAndRunningTranscriptions) {
  struct Case {
    const char* name;
    std::size_t running;
    std::size_t queued;
    std::optional<AppError> refusal;
  };
  const AppError pending = storage_failed("usage journal recovery is pending");
  const Case cases[] = {
      {"Empty", 0, 0, std::nullopt},       {"FortyOneRunning", 41, 0, std::nullopt},  // 6 × 42 = 252
      {"FortyTwoRunning", 42, 0, pending},                                            // 6 × 43 = 258
      {"Queue250", 0, 250, std::nullopt},                                             // 256
      {"Queue251", 0, 251, pending},                                                  // 257
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A granted case leaves recording_id claimed. Without this reset FortyTwoRunning would start
    // with the claim granted in FortyOneRunning still in place, and its request would be a
    // duplicate rather than a test of the budget.
    ctx->recordings().clear_running_transcriptions();
    for (std::size_t i = 0; i < c.running; ++i)
      ctx->recordings().claim_transcription(RecordingId("other-" + std::to_string(i)));
    ctx->recordings().clear_queued_usage();
    for (std::size_t i = 0; i < c.queued; ++i) ctx->recordings().append_queued_usage(UsageRecoveryEntry{});
    auto granted = reserve_transcription_slot(*ctx, RecordingId(recording_id));
    if (c.refusal) {
      ASSERT_FALSE(granted.has_value());
      EXPECT_EQ(granted.error(), *c.refusal);
      EXPECT_FALSE(ctx->recordings().is_transcribing(RecordingId(recording_id)));
    } else {
      EXPECT_TRUE(granted.has_value());
      EXPECT_TRUE(ctx->recordings().is_transcribing(RecordingId(recording_id)));
    }
  }
}

TEST_F(Slots, SameIdTwiceAndABusyComparisonAreRefused) {
  ASSERT_TRUE(reserve_transcription_slot(*ctx, RecordingId(recording_id)).has_value());
  auto again = reserve_transcription_slot(*ctx, RecordingId(recording_id));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::TranscriptionInProgress);
  EXPECT_EQ(ctx->recordings().running_transcription_count(), 1u);

  ctx->comparison().set_compare_busy(true);
  // A new id and a cost of only 12 (one running, one requested) rule out the other two refusals,
  // which leaves the busy comparison as the reason.
  auto busy = reserve_transcription_slot(*ctx, RecordingId("another"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), ErrorKind::TranscriptionInProgress);
}

class AudioRemoval : public SessionTest {
 protected:
  // The recording's own files, another recording's, and a staged copy of an id sharing the first characters.
  void fill() {
    for (const auto& name : own) murmia::testing::write_file(audio_dir() / name, "x");
    for (const auto& name : others) murmia::testing::write_file(audio_dir() / name, "x");
  }
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(audio_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::string id = recording_id;
  // In each name the id is followed by a ".". The last one ends in a uuid of its own, so its full
  // name can't be derived from the id and has to be found by listing the folder.
  const std::vector<std::string> own = {
      id + ".raw.wav", id + ".raw.wav.tmp", id + ".processed.stt.wav",
      id + ".processed.wav.murmia-delete-pending-0b7c9d2e-8f1a-4b3c-9d4e-5f6a7b8c9d0e"};
  const std::vector<std::string> others = {
      "aaaaaaaa-1111-4111-8111-111111111111.raw.wav",
      // The same characters as the id, then more before the ".": another recording.
      id + "0.processed.wav.murmia-delete-pending-1b7c9d2e-8f1a-4b3c-9d4e-5f6a7b8c9d0e"};
};

TEST_F(AudioRemoval, RemovesOwnFilesForEveryFormOfTheId) {
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The files carry the lowercase hyphenated id, so the braced, uppercase and urn forms match only
  // if the id is normalised before names are compared.
  for (std::string given : {id, "{" + id + "}", upper, "urn:uuid:" + id}) {
    SCOPED_TRACE(given);
    fill();
    remove_recording_audio_files(audio_dir(), RecordingId(given));
    auto expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
  }
}

TEST_F(AudioRemoval, AnIdThatIsNoUuidRemovesNothing) {
  fill();
  for (std::string bad : {"../" + id, id + "/x", std::string(), std::string("..")}) {
    // A new capture for each id: the text expected for the empty id ends at "recording_id=" and so
    // is contained in the warnings of the ids before it.
    LogCapture logs;
    remove_recording_audio_files(audio_dir(), RecordingId(bad));
    EXPECT_TRUE(
        logs.contains("WARN murmia_lib::app::session skip cleanup for invalid recording id recording_id=" + bad))
        << bad;
  }
  EXPECT_EQ(listing().size(), own.size() + others.size());
}

TEST_F(AudioRemoval, AFolderThatCannotBeListedIsLogged) {
  LogCapture logs;
  remove_recording_audio_files(dir.path() / "missing", RecordingId(id));
  EXPECT_TRUE(logs.contains("list pending cancelled audio cleanup"));
}

class GuardedWrite : public SessionTest {};

TEST_F(GuardedWrite, ACancelHoldingTheLockFirstLeavesTheRowUntouched) {
  auto original = insert_row();
  ctx->dictation().set_session_generation(4);
  platform::CancelSignal cancel;
  auto changed = original;
  changed.transcript = "written";

  // The test plays the cancelling side and takes the lock before the writer starts. A writer that
  // checks its run under this lock therefore sees both the new generation and the fired signal.
  std::unique_lock exit_flags(ctx->exit().exit_flags_lock());
  auto writer =
      std::async(std::launch::async, [&] { return commit_recording_unless_cancelled(*ctx, 4, cancel, changed); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);  // waits for the cancel to finish
  ctx->dictation().advance_session_generation();
  cancel.cancel();
  // Must come before get(): the writer needs this lock, so waiting for its result with the lock
  // held would never end.
  exit_flags.unlock();
  auto result = writer.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(row()->transcript, std::nullopt);
  EXPECT_FALSE(ctx->exit().exit_flags_lock().held_by_current_thread());
}

TEST_F(GuardedWrite, CurrentRunWritesAndStaleOrMissingAreRefused) {
  auto r = insert_row();
  ctx->dictation().set_session_generation(9);
  platform::CancelSignal cancel;
  r.transcript = "hello";
  ASSERT_TRUE(commit_recording_unless_cancelled(*ctx, 9, cancel, r).has_value());
  EXPECT_EQ(row()->transcript, "hello");

  // Superseded: Cancelled although the run's own signal never fired.
  r.transcript = "late";
  auto stale = commit_recording_unless_cancelled(*ctx, 8, cancel, r);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(row()->transcript, "hello");

  // Run 9 is current and its signal is quiet, so the unknown id is the only reason left to refuse.
  auto ghost = r;
  ghost.id = "00000000-0000-4000-8000-000000000000";
  auto missing = commit_recording_unless_cancelled(*ctx, 9, cancel, ghost);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), storage_failed("recording missing"));
}

// One reader serves all three reads because it remembers what it last saw: `changed` is reported
// once after the cancel, while `cancelled` stays true on the later read.
TEST(CancelSignalReader, ReportsValueAndChange) {
  platform::CancelSignal signal;
  CancelReader reader(signal);
  auto first = read_cancel_signal(reader);
  EXPECT_FALSE(first.cancelled || first.changed);
  signal.cancel();
  auto second = read_cancel_signal(reader);
  EXPECT_TRUE(second.cancelled && second.changed);
  auto third = read_cancel_signal(reader);
  EXPECT_TRUE(third.cancelled);
  EXPECT_FALSE(third.changed);
}

TEST(RunLookups, ProviderTextAndActivePreset) {
  EXPECT_EQ(parse_recording_provider("openai"), settings::TranscriptionProvider::openai);
  EXPECT_EQ(parse_recording_provider("openrouter"), settings::TranscriptionProvider::openrouter);
  for (std::string_view bad : {"OpenAI", "openai ", ""}) {
    auto refused = parse_recording_provider(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), validation_failed("unknown recording provider"));
  }

  auto s = settings::default_app_settings();
  auto fast = settings::builtin_stt_optimized_preset();
  fast.id = "stt-fast";
  fast.name = "first";
  auto second = fast;
  second.name = "second";
  auto edited_builtin = settings::builtin_stt_optimized_preset();
  edited_builtin.name = "edited";
  // Two entries share the id "stt-fast" and the first in list order wins. The edited copy of the
  // built-in preset is there for the fallback below, which must give the preset as defined in code
  // and not this copy.
  s.presets = {edited_builtin, fast, second};
  s.active_preset_id = "stt-fast";
  EXPECT_EQ(resolve_active_preset(s).name, "first");
  s.active_preset_id = "removed";
  EXPECT_EQ(resolve_active_preset(s), settings::builtin_stt_optimized_preset());
}

// Each flag is switched off before the next part is set, so an answer can be tied to one part. The
// two views differ: an update or a delivery counts only as activity, a queued usage entry only as
// pending cleanup.
TEST_F(SessionTest, BusyViewsFollowTheirParts) {
  EXPECT_FALSE(probe_session_activity(*ctx));
  EXPECT_FALSE(capture_cleanup_pending(*ctx));
  ctx->updates().set_update_installing(true);
  EXPECT_TRUE(probe_session_activity(*ctx));
  EXPECT_FALSE(capture_cleanup_pending(*ctx));
  ctx->updates().set_update_installing(false);
  ctx->dictation().set_delivery_running(true);  // a delivery holds a start back, not the exit
  EXPECT_TRUE(probe_session_activity(*ctx));
  EXPECT_FALSE(capture_cleanup_pending(*ctx));
  ctx->dictation().set_delivery_running(false);
  ctx->recordings().append_queued_usage({});
  EXPECT_TRUE(capture_cleanup_pending(*ctx));
  EXPECT_FALSE(probe_session_activity(*ctx));
}

TEST(LockOrder, TakingAnOuterLockInsideAnInnerOnePanics) {
  const bool was = platform::lock_order_checks_enabled();
  platform::set_lock_order_checks(true);
  platform::RankedMutex outer(1, "exit_flags_lock");
  platform::RankedMutex inner(21, "history");
  {
    std::lock_guard a(outer);
    std::lock_guard b(inner);  // the order
  }
  std::string message;
  {
    // Rank 1 must be taken before rank 21. With 21 held, a blocking lock() of rank 1 has to panic,
    // and the try_lock() that succeeds after it shows that the panic left the outer mutex free.
    std::lock_guard b(inner);
    try {
      outer.lock();
    } catch (const platform::PanicUnwind&) {
      message = "panicked";
    }
    // A try-lock never waits, so it may break the order.
    ASSERT_TRUE(outer.try_lock());
    outer.unlock();
  }
  EXPECT_EQ(message, "panicked");
  // Both are free again.
  EXPECT_TRUE(outer.try_lock());
  outer.unlock();
  platform::set_lock_order_checks(was);
}

}  // namespace
}  // namespace murmia::session
