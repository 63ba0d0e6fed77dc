// The one session state of the process and the events that move it. Every change goes through the literal
// transition table in session_state.cpp; a refused pair leaves the state as it was and answers IllegalTransition
// with "cannot apply {event} while {state}".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "json/json_writer.h"

namespace murmia::session {

namespace state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct StartingRecording {
  friend bool operator==(const StartingRecording&, const StartingRecording&) = default;
};
struct Recording {
  friend bool operator==(const Recording&, const Recording&) = default;
};
struct StoppingRecording {
  friend bool operator==(const StoppingRecording&, const StoppingRecording&) = default;
};
struct Saving {
  friend bool operator==(const Saving&, const Saving&) = default;
};
struct ProcessingAudio {
  friend bool operator==(const ProcessingAudio&, const ProcessingAudio&) = default;
};
struct Transcribing {
  std::uint32_t attempt = 1;  // the running attempt, 1 for the first
  friend bool operator==(const Transcribing&, const Transcribing&) = default;
};
struct RetryWaiting {
  std::uint32_t attempt = 0;  // the attempts made so far; the next one is attempt + 1
  std::uint64_t delay_ms = 0;
  friend bool operator==(const RetryWaiting&, const RetryWaiting&) = default;
};
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
// Always the Russian text of the error's kind and the kind's name; never the error's detail.
struct Failed {
  std::string message;
  std::string code;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace state

// In the order of the kinds; the index is the kind's position.
using SessionState =
    std::variant<state::Idle, state::StartingRecording, state::Recording, state::StoppingRecording, state::Saving,
                 state::ProcessingAudio, state::Transcribing, state::RetryWaiting, state::Completed, state::Failed>;

namespace event {
struct StartRequested {};
struct CaptureReady {};
struct CaptureFailed {
  AppError error;
};
struct StopRequested {};
struct Saved {};
struct SaveFailed {
  AppError error;
};
struct Processed {};
struct ProcessFailed {
  AppError error;
};
struct TranscriptAttemptStarted {
  std::uint32_t attempt = 1;
};
struct RetryScheduled {
  std::uint32_t attempt = 0;
  std::chrono::nanoseconds delay{0};
};
struct Succeeded {};
struct Failed {
  AppError error;
};
struct Dismiss {};
struct Cancelled {};
struct Shutdown {};
}  // namespace event

using SessionEvent = std::variant<event::StartRequested, event::CaptureReady, event::CaptureFailed,
                                  event::StopRequested, event::Saved, event::SaveFailed, event::Processed,
                                  event::ProcessFailed, event::TranscriptAttemptStarted, event::RetryScheduled,
                                  event::Succeeded, event::Failed, event::Dismiss, event::Cancelled, event::Shutdown>;

// Idle, Completed and Failed are resting states; every other state is an active session.
bool is_active(const SessionState& state);

// The pure decision of one event: the next state, or IllegalTransition with its detail. The caller stores the
// result under the session lock (apply_session_event in app_context.h).
Result<SessionState> next_session_state(const SessionState& current, SessionEvent event);

// The Failed state built from an error kind: its Russian text and its name.
state::Failed session_failure_from_error(ErrorKind kind);

// {"kind":"idle"}, {"kind":"transcribing","attempt":2}, {"kind":"retryWaiting","attempt":3,"delay_ms":1500},
// {"kind":"failed","message":"…","code":"…"}.
void serialize_session_state(const SessionState& state, json::JsonWriter& writer);
std::string session_state_json(const SessionState& state);

// Transcribing { attempt: 2 }, Failed { message: "…", code: "…" }.
std::string format_session_state(const SessionState& state);
// Failed(RequestTimeout), RetryScheduled { attempt: 3, delay: 1.5s }.
std::string format_session_event(const SessionEvent& event);
// 1.5s, 250ms, 2s, 12.5µs, 7ns: the largest unit in which the duration is at least 1, without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace murmia::session
