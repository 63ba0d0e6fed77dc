// The transition table, the JSON and diagnostic forms of states and events, and the Failed state built from an
// error.
#include <gtest/gtest.h>

#include "app/session/session_state.h"

namespace murmia::session {
namespace {

using namespace std::chrono_literals;

// Feeds states and events as plain values to next_session_state and the text functions, and
// compares the results with written-out expectations; no context, lock or thread is involved. A
// table row without a target state stands for a refusal, which the loop checks by its
// IllegalTransition kind alone, while a separate test pins the wording. That wording repeats the
// diagnostic texts of states and events, so a change to those forms can break tests in both
// places.
struct TransitionCase {
  const char* name;
  SessionState from;
  SessionEvent event;
  std::optional<SessionState> to;  // none: refused
};

// `detail` is left empty where only the kind matters. In a Failed target it must not show up: the
// row with detail "x" expects just the message and code of its kind.
AppError err(ErrorKind kind, std::string detail = {}) { return AppError(kind, std::move(detail)); }

// One allowed and one refused pair per state, plus the table's notes and edge cases.
std::vector<TransitionCase> transition_cases() {
  // A delay of 1999900 µs becomes 1999 ms, cut and not rounded to 2000. Processed starts at
  // attempt 1, while TranscriptAttemptStarted brings its own number, so a retry from Idle can
  // begin at 3. Saved is needed twice, first to get from StoppingRecording to Saving and then from
  // Saving to ProcessingAudio.
  return {
      {"IdleStart", state::Idle{}, event::StartRequested{}, state::StartingRecording{}},
      {"IdleRefusesFailed", state::Idle{}, event::Failed{err(ErrorKind::RequestTimeout)}, std::nullopt},
      {"IdleShutdownStays", state::Idle{}, event::Shutdown{}, state::Idle{}},
      {"IdleRetryOfStoredRecording", state::Idle{}, event::TranscriptAttemptStarted{3}, state::Transcribing{3}},
      {"StartingCaptureReady", state::StartingRecording{}, event::CaptureReady{}, state::Recording{}},
      {"StartingStopBeforeReady", state::StartingRecording{}, event::StopRequested{}, state::StoppingRecording{}},
      {"StartingRefusesSaved", state::StartingRecording{}, event::Saved{}, std::nullopt},
      {"RecordingShutdownStops", state::Recording{}, event::Shutdown{}, state::StoppingRecording{}},
      {"RecordingCaptureFailed", state::Recording{}, event::CaptureFailed{err(ErrorKind::AudioCaptureFailed, "x")},
       state::Failed{"Не удалось записать звук", "AudioCaptureFailed"}},
      {"RecordingRefusesStart", state::Recording{}, event::StartRequested{}, std::nullopt},
      {"StoppingSaved", state::StoppingRecording{}, event::Saved{}, state::Saving{}},
      {"StoppingRefusesProcessed", state::StoppingRecording{}, event::Processed{}, std::nullopt},
      {"SavingSavedAgain", state::Saving{}, event::Saved{}, state::ProcessingAudio{}},
      {"SavingRefusesCaptureFailed", state::Saving{}, event::CaptureFailed{err(ErrorKind::Interrupted)}, std::nullopt},
      {"ProcessingProcessed", state::ProcessingAudio{}, event::Processed{}, state::Transcribing{1}},
      {"ProcessingProcessFailed", state::ProcessingAudio{}, event::ProcessFailed{err(ErrorKind::StorageFailed, "d")},
       state::Failed{"Не удалось сохранить данные", "StorageFailed"}},
      {"ProcessingRefusesSucceeded", state::ProcessingAudio{}, event::Succeeded{}, std::nullopt},
      {"TranscribingRetry", state::Transcribing{1}, event::RetryScheduled{1, 1999900us}, state::RetryWaiting{1, 1999}},
      {"TranscribingRefusesDismiss", state::Transcribing{1}, event::Dismiss{}, std::nullopt},
      {"RetryWaitingNextAttempt", state::RetryWaiting{1, 1999}, event::TranscriptAttemptStarted{2},
       state::Transcribing{2}},
      {"RetryWaitingRefusesRetryScheduled", state::RetryWaiting{1, 10}, event::RetryScheduled{2, 5ms}, std::nullopt},
      {"CompletedDismiss", state::Completed{}, event::Dismiss{}, state::Idle{}},
      {"CompletedRefusesAttempt", state::Completed{}, event::TranscriptAttemptStarted{1}, std::nullopt},
      {"FailedAttemptOfRetry", state::Failed{"m", "c"}, event::TranscriptAttemptStarted{1}, state::Transcribing{1}},
      {"FailedRefusesFailed", state::Failed{"m", "c"}, event::Failed{err(ErrorKind::Cancelled)}, std::nullopt},
      {"FailedCancelled", state::Failed{"m", "c"}, event::Cancelled{}, state::Idle{}},
  };
}

TEST(SessionStateMachine, TransitionTable) {
  for (const auto& c : transition_cases()) {
    SCOPED_TRACE(c.name);
    auto next = next_session_state(c.from, c.event);
    if (c.to) {
      // ASSERT guards the dereference of `next` that follows. It also leaves the whole test, so
      // rows after a failing one are not run; the trace names the row that stopped it.
      ASSERT_TRUE(next.has_value()) << next.error().detail();
      EXPECT_EQ(*next, *c.to) << format_session_state(*next);
    } else {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().kind(), ErrorKind::IllegalTransition);
    }
  }
}

TEST(SessionStateMachine, CancelledIsAllowedInEveryStateAndGivesIdle) {
  // Written out by hand, so a state added to SessionState must be added here too; the compiler
  // will not ask for it. Idle is included: cancelling with nothing under way succeeds and stays
  // Idle.
  const std::vector<SessionState> all = {
      state::Idle{},      state::StartingRecording{}, state::Recording{},     state::StoppingRecording{},
      state::Saving{},    state::ProcessingAudio{},   state::Transcribing{2}, state::RetryWaiting{1, 5},
      state::Completed{}, state::Failed{"m", "c"}};
  for (const auto& s : all) {
    auto next = next_session_state(s, event::Cancelled{});
    ASSERT_TRUE(next.has_value()) << format_session_state(s);
    EXPECT_TRUE(std::holds_alternative<state::Idle>(*next));
  }
}

TEST(SessionStateMachine, RefusalNamesEventAndState) {
  auto refused = next_session_state(state::Transcribing{1}, event::Dismiss{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), "cannot apply Dismiss while Transcribing { attempt: 1 }");
  // The error an event carries shows in the refusal, and is discarded with it.
  auto with_error = next_session_state(state::Idle{}, event::CaptureFailed{err(ErrorKind::AudioCaptureFailed, "a\"b")});
  ASSERT_FALSE(with_error.has_value());
  // Without the C++ escapes the carried error reads AudioCaptureFailed("a\"b"): the detail is put
  // in quotes and the quote inside it gets a backslash.
  EXPECT_EQ(with_error.error().detail(), "cannot apply CaptureFailed(AudioCaptureFailed(\"a\\\"b\")) while Idle");
}

TEST(SessionStateMachine, FailedStateNeverKeepsTheDetail) {
  EXPECT_EQ(session_state_json(session_failure_from_error(ErrorKind::Cancelled)),
            R"({"kind":"failed","message":"Отменено","code":"Cancelled"})");
  // Same kind, different details: equal results show that the message and code come from the kind
  // alone.
  auto a = next_session_state(state::Recording{}, event::Failed{err(ErrorKind::ConnectionFailed, "one")});
  auto b = next_session_state(state::Recording{}, event::Failed{err(ErrorKind::ConnectionFailed, "two")});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

struct FormCase {
  const char* name;
  SessionState state;
  const char* json;
  const char* diagnostic;
};

TEST(SessionStateForms, JsonAndDiagnosticTexts) {
  const FormCase cases[] = {
      {"Idle", state::Idle{}, R"({"kind":"idle"})", "Idle"},
      {"Stopping", state::StoppingRecording{}, R"({"kind":"stoppingRecording"})", "StoppingRecording"},
      {"Transcribing", state::Transcribing{2}, R"({"kind":"transcribing","attempt":2})", "Transcribing { attempt: 2 }"},
      {"RetryWaiting", state::RetryWaiting{3, 1500}, R"({"kind":"retryWaiting","attempt":3,"delay_ms":1500})",
       "RetryWaiting { attempt: 3, delay_ms: 1500 }"},
      {"FailedTimeout", session_failure_from_error(ErrorKind::RequestTimeout),
       R"({"kind":"failed","message":"Превышено время ожидания","code":"RequestTimeout"})",
       R"(Failed { message: "Превышено время ожидания", code: "RequestTimeout" })"},
      {"QuoteInMessage", state::Failed{"say \"hi\"", "X"}, R"({"kind":"failed","message":"say \"hi\"","code":"X"})",
       R"(Failed { message: "say \"hi\"", code: "X" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_state_json(c.state), c.json);
    EXPECT_EQ(format_session_state(c.state), c.diagnostic);
  }
}

TEST(SessionStateForms, EventDiagnosticTexts) {
  const std::pair<SessionEvent, const char*> cases[] = {
      {event::Shutdown{}, "Shutdown"},
      {event::TranscriptAttemptStarted{2}, "TranscriptAttemptStarted { attempt: 2 }"},
      {event::RetryScheduled{3, 1500ms}, "RetryScheduled { attempt: 3, delay: 1.5s }"},
      {event::RetryScheduled{1, 250ms}, "RetryScheduled { attempt: 1, delay: 250ms }"},
      {event::RetryScheduled{1, 2s}, "RetryScheduled { attempt: 1, delay: 2s }"},
      {event::Failed{err(ErrorKind::RequestTimeout)}, "Failed(RequestTimeout)"},
      {event::SaveFailed{err(ErrorKind::StorageFailed, "disk")}, "SaveFailed(StorageFailed(\"disk\"))"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(format_session_event(e), text);
  // The unit is the largest one that gives at least 1, and a fraction is kept without trailing
  // zeros: 12500 ns is 12.5 µs, just as 1500 ms above is 1.5 s. Zero reaches no unit that way and
  // is given in ns.
  EXPECT_EQ(format_duration(12500ns), "12.5µs");
  EXPECT_EQ(format_duration(7ns), "7ns");
  EXPECT_EQ(format_duration(0ns), "0ns");
}

}  // namespace
}  // namespace murmia::session
