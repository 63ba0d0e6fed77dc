/*
 * Decides which state a dictation session moves to when an event arrives, and turns states and
 * events into JSON and diagnostic text. A step goes from the variants' indexes to the enums,
 * through a table of allowed pairs, and then to a builder that fills the new state from the event.
 * A pair outside the table becomes an IllegalTransition error whose text comes from the same
 * formatters. Nothing here keeps state between calls: the current state is only read and the next
 * one is returned. The enums, the name arrays and the variants must all keep one order.
 */
#include "app/session/session_state.h"

#include <array>

#include <fmt/format.h>

namespace murmia::session {
namespace {

// Each value must equal the index of the matching alternative in SessionState, because
// next_session_state casts that index straight to S. Reordering one without the other would still
// compile and pick wrong transitions.
enum class S : std::uint8_t {
  Idle,
  StartingRecording,
  Recording,
  StoppingRecording,
  Saving,
  ProcessingAudio,
  Transcribing,
  RetryWaiting,
  Completed,
  Failed
};
// Tied to the alternatives of SessionEvent by the same cast, so a new event takes the same
// position here, in the variant and in event_names.
enum class E : std::uint8_t {
  StartRequested,
  CaptureReady,
  CaptureFailed,
  StopRequested,
  Saved,
  SaveFailed,
  Processed,
  ProcessFailed,
  TranscriptAttemptStarted,
  RetryScheduled,
  Succeeded,
  Failed,
  Dismiss,
  Cancelled,
  Shutdown
};

struct Transition {
  S from;
  E on;
  S to;
};

// Every allowed pair; any pair not listed is refused. The data of the next state follows from the event: the
// attempt of TranscriptAttemptStarted (1 after Processed), the attempt and delay of RetryScheduled, and the error
// of an error-carrying event.
constexpr Transition transitions[] = {
    {S::Idle, E::StartRequested, S::StartingRecording},
    {S::Idle, E::TranscriptAttemptStarted, S::Transcribing},
    {S::Idle, E::Dismiss, S::Idle},
    {S::Idle, E::Cancelled, S::Idle},
    {S::Idle, E::Shutdown, S::Idle},

    {S::StartingRecording, E::CaptureReady, S::Recording},
    {S::StartingRecording, E::StopRequested, S::StoppingRecording},
    {S::StartingRecording, E::CaptureFailed, S::Failed},
    {S::StartingRecording, E::Failed, S::Failed},
    {S::StartingRecording, E::Cancelled, S::Idle},
    {S::StartingRecording, E::Shutdown, S::Idle},

    {S::Recording, E::StopRequested, S::StoppingRecording},
    {S::Recording, E::Shutdown, S::StoppingRecording},
    {S::Recording, E::CaptureFailed, S::Failed},
    {S::Recording, E::Failed, S::Failed},
    {S::Recording, E::Cancelled, S::Idle},

    {S::StoppingRecording, E::Saved, S::Saving},
    {S::StoppingRecording, E::SaveFailed, S::Failed},
    {S::StoppingRecording, E::Failed, S::Failed},
    {S::StoppingRecording, E::Cancelled, S::Idle},
    {S::StoppingRecording, E::Shutdown, S::Idle},

    {S::Saving, E::Saved, S::ProcessingAudio},
    {S::Saving, E::SaveFailed, S::Failed},
    {S::Saving, E::Failed, S::Failed},
    {S::Saving, E::Cancelled, S::Idle},
    {S::Saving, E::Shutdown, S::Idle},

    {S::ProcessingAudio, E::Processed, S::Transcribing},
    {S::ProcessingAudio, E::ProcessFailed, S::Failed},
    {S::ProcessingAudio, E::Failed, S::Failed},
    {S::ProcessingAudio, E::Cancelled, S::Idle},
    {S::ProcessingAudio, E::Shutdown, S::Idle},

    {S::Transcribing, E::TranscriptAttemptStarted, S::Transcribing},
    {S::Transcribing, E::RetryScheduled, S::RetryWaiting},
    {S::Transcribing, E::Succeeded, S::Completed},
    {S::Transcribing, E::Failed, S::Failed},
    {S::Transcribing, E::Cancelled, S::Idle},
    {S::Transcribing, E::Shutdown, S::Idle},

    {S::RetryWaiting, E::TranscriptAttemptStarted, S::Transcribing},
    {S::RetryWaiting, E::Succeeded, S::Completed},
    {S::RetryWaiting, E::Failed, S::Failed},
    {S::RetryWaiting, E::Cancelled, S::Idle},
    {S::RetryWaiting, E::Shutdown, S::Idle},

    {S::Completed, E::StartRequested, S::StartingRecording},
    {S::Completed, E::Dismiss, S::Idle},
    {S::Completed, E::Cancelled, S::Idle},
    {S::Completed, E::Shutdown, S::Idle},

    {S::Failed, E::StartRequested, S::StartingRecording},
    {S::Failed, E::TranscriptAttemptStarted, S::Transcribing},
    {S::Failed, E::Dismiss, S::Idle},
    {S::Failed, E::Cancelled, S::Idle},
    {S::Failed, E::Shutdown, S::Idle},
};

// Diagnostic names, looked up by the state's variant index, so they follow the order of S.
constexpr std::array<std::string_view, 10> state_names = {
    "Idle",         "StartingRecording", "Recording", "StoppingRecording", "Saving", "ProcessingAudio", "Transcribing",
    "RetryWaiting", "Completed",         "Failed"};
// The "kind" values of the JSON form, in the same order; they are separate from the diagnostic
// names because their first letter is lower case.
constexpr std::array<std::string_view, 10> state_kinds = {
    "idle",         "startingRecording", "recording", "stoppingRecording", "saving", "processingAudio", "transcribing",
    "retryWaiting", "completed",         "failed"};
constexpr std::array<std::string_view, 15> event_names = {"StartRequested", "CaptureReady",  "CaptureFailed",
                                                          "StopRequested",  "Saved",         "SaveFailed",
                                                          "Processed",      "ProcessFailed", "TranscriptAttemptStarted",
                                                          "RetryScheduled", "Succeeded",     "Failed",
                                                          "Dismiss",        "Cancelled",     "Shutdown"};

// Quoted as the diagnostic texts quote: double quotes, backslash before quotes and backslashes, control
// characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, such as those of UTF-8 Cyrillic text, don't turn
  // negative and fall under the control character test; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The pointer leads into `event` itself and is valid only as long as that event; null means the
// event carries no error.
const AppError* carried_error(const SessionEvent& event) {
  if (auto* e = std::get_if<event::CaptureFailed>(&event)) return &e->error;
  if (auto* e = std::get_if<event::SaveFailed>(&event)) return &e->error;
  if (auto* e = std::get_if<event::ProcessFailed>(&event)) return &e->error;
  if (auto* e = std::get_if<event::Failed>(&event)) return &e->error;
  return nullptr;
}

// Whole milliseconds: seconds × 1000 plus nanoseconds ÷ 1,000,000; sub-millisecond parts are dropped.
std::uint64_t delay_ms_of(std::chrono::nanoseconds d) {
  // Tested before the cast, since a negative count would wrap to a huge unsigned delay.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

// Expects a target the table allows for this event; the RetryWaiting and Failed cases rely on that
// and don't check the event again.
SessionState build(S to, const SessionEvent& event) {
  switch (to) {
    case S::Idle:
      return state::Idle{};
    case S::StartingRecording:
      return state::StartingRecording{};
    case S::Recording:
      return state::Recording{};
    case S::StoppingRecording:
      return state::StoppingRecording{};
    case S::Saving:
      return state::Saving{};
    case S::ProcessingAudio:
      return state::ProcessingAudio{};
    case S::Transcribing:
      if (auto* e = std::get_if<event::TranscriptAttemptStarted>(&event)) return state::Transcribing{e->attempt};
      // Processed is the only other event that leads here, so a first request starts at attempt 1.
      return state::Transcribing{1};
    case S::RetryWaiting: {
      // RetryScheduled is the only event the table sends to RetryWaiting; with another one
      // std::get would throw.
      const auto& e = std::get<event::RetryScheduled>(event);
      return state::RetryWaiting{e.attempt, delay_ms_of(e.delay)};
    }
    case S::Completed:
      return state::Completed{};
    case S::Failed:
      // Each row ending in Failed has an event that carries an error, so the pointer isn't null
      // here. A new row into Failed needs such an event too. Only the kind goes on; the error's
      // own text is left out of the state.
      return session_failure_from_error(carried_error(event)->kind());
  }
  // Reached only for a value outside the enum, as the switch returns for each named state.
  return state::Idle{};
}

}  // namespace

// Defined by exclusion: a state added later counts as active unless it is listed here.
bool is_active(const SessionState& state) {
  return !std::holds_alternative<state::Idle>(state) && !std::holds_alternative<state::Completed>(state) &&
         !std::holds_alternative<state::Failed>(state);
}

Result<SessionState> next_session_state(const SessionState& current, SessionEvent event) {
  const auto from = static_cast<S>(current.index());
  const auto on = static_cast<E>(event.index());
  for (const Transition& t : transitions) {
    // A pair that stays in place, such as Dismiss while Idle, succeeds and returns a fresh Idle;
    // it isn't an error.
    if (t.from == from && t.on == on) return build(t.to, event);
  }
  // Saved while Idle, for instance, gives "cannot apply Saved while Idle".
  return std::unexpected(
      AppError(ErrorKind::IllegalTransition,
               fmt::format("cannot apply {} while {}", format_session_event(event), format_session_state(current))));
}

state::Failed session_failure_from_error(ErrorKind kind) {
  return state::Failed{error_kind_message_ru(kind), std::string(error_code_name(kind))};
}

// Writes one complete object, so it can also serve as a value inside a larger document. A retry
// wait of 1.5 s before attempt 2 carries kind "retryWaiting", attempt 2 and delay_ms 1500; states
// without data carry the kind alone.
void serialize_session_state(const SessionState& s, json::JsonWriter& w) {
  w.begin_object();
  w.member("kind", state_kinds[s.index()]);
  if (auto* t = std::get_if<state::Transcribing>(&s)) {
    w.member_u64("attempt", t->attempt);
  } else if (auto* r = std::get_if<state::RetryWaiting>(&s)) {
    w.member_u64("attempt", r->attempt);
    w.member_u64("delay_ms", r->delay_ms);
  } else if (auto* f = std::get_if<state::Failed>(&s)) {
    w.member("message", std::string_view(f->message));
    w.member("code", std::string_view(f->code));
  }
  w.end_object();
}

std::string session_state_json(const SessionState& state) {
  std::string out;
  json::JsonWriter w(out);
  serialize_session_state(state, w);
  return out;
}

std::string format_session_state(const SessionState& s) {
  const std::string_view name = state_names[s.index()];
  if (auto* t = std::get_if<state::Transcribing>(&s)) return fmt::format("{} {{ attempt: {} }}", name, t->attempt);
  if (auto* r = std::get_if<state::RetryWaiting>(&s)) {
    return fmt::format("{} {{ attempt: {}, delay_ms: {} }}", name, r->attempt, r->delay_ms);
  }
  if (auto* f = std::get_if<state::Failed>(&s)) {
    // Both texts are quoted, so line breaks or quotes in a message can't blur where the field
    // ends.
    return fmt::format("{} {{ message: {}, code: {} }}", name, debug_quoted(f->message), debug_quoted(f->code));
  }
  return std::string(name);
}

std::string format_session_event(const SessionEvent& e) {
  const std::string_view name = event_names[e.index()];
  if (auto* a = std::get_if<event::TranscriptAttemptStarted>(&e)) {
    return fmt::format("{} {{ attempt: {} }}", name, a->attempt);
  }
  if (auto* r = std::get_if<event::RetryScheduled>(&e)) {
    // The event's delay still has its nanoseconds here, while the state built from it holds whole
    // milliseconds: 1,500,400 ns shows as 1.5004ms in the event and as delay_ms 1 in the state.
    return fmt::format("{} {{ attempt: {}, delay: {} }}", name, r->attempt, format_duration(r->delay));
  }
  if (const AppError* error = carried_error(e)) return fmt::format("{}({})", name, format_app_error_debug(*error));
  return std::string(name);
}

// Uses the largest unit that fits at least once and keeps the fraction exact, without rounding.
// Zero and negative durations both give "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  struct Unit {
    std::uint64_t size;
    int digits;
    std::string_view name;
  };
  // Largest first, as the first unit that fits wins. `digits` is the number of zeros in `size`,
  // which is the width of a full fraction in that unit.
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& u : units) {
    if (ns < u.size) continue;
    std::string out = fmt::to_string(ns / u.size);
    // The zero padding keeps the place value: 1,050,000 ns is 1 ms with 50,000 left, padded to
    // "050000" and trimmed to "05", giving "1.05ms"; unpadded it would read 1.5ms.
    std::string fraction = fmt::format("{:0{}}", ns % u.size, u.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // A whole number of units has its fraction trimmed to nothing and gets no point: 2,000,000,000
    // ns is "2s".
    if (!fraction.empty()) out += "." + fraction;
    return out + std::string(u.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace murmia::session
