// The closed set of run-journal events. Emitters build one of these and hand it to journal_record (or, from the
// panic hook and the main window's message hook, journal_try_append). The same field lists drive the line writer
// and the read-back, so the two can never disagree on a name, a key or a value text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/uuid.h"

namespace murmia::journal {

// An enumerator's number is its index into the tokens of its ValueSet below, so both lists must
// keep the same order. Inserting a value in the middle of only one of them shifts the texts of
// those after it without a compile error.
enum class PreviousRunStatus : std::uint8_t { completion_recorded, no_completion_record };
enum class NativeWindowMessageKind : std::uint8_t {
  system_close,
  close,
  query_end_session,
  end_session,
  destroy,
  non_client_destroy,
};
// Counted from zero, busy is 3 here and tokens[3] of the matching ValueSet is "busy".
enum class LocalRebuildRefusal : std::uint8_t { not_local, invalid_target, not_ready, busy };
enum class ExitIntentReason : std::uint8_t {
  tray_quit,
  main_window_close,
  update_restart,
  update_installer,
  local_rebuild,
};
enum class ForcedShutdownReason : std::uint8_t { capture_cleanup_timeout };
// event_loop_exit: the event loop reported its own exit; run_returned: the run function returned.
enum class ExitCompleteSource : std::uint8_t { event_loop_exit, run_returned };
// The outcome texts are also what the update commands answer.
enum class UpdateOutcome : std::uint8_t { none, available, installed, busy, deferred, failed };

// The text of every value of a value set, in the set's order; writer and reader both use these lists.
template <class T>
struct ValueSet;
template <>
struct ValueSet<PreviousRunStatus> {
  // The array size is written by hand. One text too many fails to compile, but one too few leaves
  // an empty text at the end, so a new enumerator needs both a larger size and its text.
  static constexpr std::array<std::string_view, 2> tokens{"completion_recorded", "no_completion_record"};
};
template <>
struct ValueSet<NativeWindowMessageKind> {
  // The texts run row by row: end_session is 3 and is the first text of the second row.
  static constexpr std::array<std::string_view, 6> tokens{"system_close", "close",   "query_end_session",
                                                          "end_session",  "destroy", "non_client_destroy"};
};
template <>
struct ValueSet<LocalRebuildRefusal> {
  static constexpr std::array<std::string_view, 4> tokens{"not_local", "invalid_target", "not_ready", "busy"};
};
template <>
struct ValueSet<ExitIntentReason> {
  static constexpr std::array<std::string_view, 5> tokens{"tray_quit", "main_window_close", "update_restart",
                                                          "update_installer", "local_rebuild"};
};
template <>
struct ValueSet<ForcedShutdownReason> {
  static constexpr std::array<std::string_view, 1> tokens{"capture_cleanup_timeout"};
};
template <>
struct ValueSet<ExitCompleteSource> {
  static constexpr std::array<std::string_view, 2> tokens{"event_loop_exit", "run_returned"};
};
template <>
struct ValueSet<UpdateOutcome> {
  static constexpr std::array<std::string_view, 6> tokens{"none", "available", "installed",
                                                          "busy", "deferred",  "failed"};
};

// Holds for a type whose ValueSet specialisation has tokens. The primary template is declared but
// not defined, so bool, integers and strings simply fail the test instead of breaking the build.
// That is what lets FieldWriter keep its enum overload apart from its others. A specialisation
// must come before the first check of its type.
template <class T>
concept ValueSetType = requires {
  ValueSet<T>::tokens;
};

// Looks the text up by position, without a range check, so the value must be a declared
// enumerator. For example, ExitIntentReason::update_restart is 2 and gives tokens[2],
// "update_restart". The view points at a string literal and stays valid for the whole run.
template <ValueSetType T>
constexpr std::string_view value_text(T value) {
  return ValueSet<T>::tokens[static_cast<std::size_t>(value)];
}

namespace events {

// Each event lists its fields once, in their fixed order: `fields(event, visitor)` calls visitor(key, member) for
// each. A member of std::optional type is a field that may be null.
struct NoFields {
  // Never calls the visitor, so an event that inherits this is written as its name alone, such as
  // {"name":"ready"}.
  template <class S, class V>
  static void fields(S&, V&&) {}
};

// Defines an event without fields: the struct supplies its name and inherits the empty fields
// function. The closing semicolon comes from the place of use. The macro is undefined after the
// last event, so files that include this header don't see it.
#define MURMIA_JOURNAL_EVENT(Type, json_name)           \
  struct Type : NoFields {                              \
    static constexpr std::string_view name = json_name; \
  }

// It stands first in the Event list, so its tag is 0 and a default-constructed Event holds it.
MURMIA_JOURNAL_EVENT(ProcessStart, "process_start");
struct PreviousRunObserved {
  static constexpr std::string_view name = "previous_run_observed";
  Uuid run_id;
  PreviousRunStatus status = PreviousRunStatus::no_completion_record;
  // S is deduced so that the event's constness reaches its members. event_json passes a const
  // event and its visitor gets const members, while a visitor over a non-const event gets members
  // it can assign to. The same pattern serves the other events with fields.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    // The order of these calls is the order in the JSON: run_id follows the name, then status. The
    // key is a separate literal, so renaming the member leaves the written key as it was.
    v("run_id", s.run_id);
    v("status", s.status);
  }
};
MURMIA_JOURNAL_EVENT(SetupStarted, "setup_started");
MURMIA_JOURNAL_EVENT(SetupCompleted, "setup_completed");
MURMIA_JOURNAL_EVENT(Ready, "ready");
MURMIA_JOURNAL_EVENT(StartupFailed, "startup_failed");
struct SystemSessionCheckpoint {
  static constexpr std::string_view name = "system_session_checkpoint";
  bool ready = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("ready", s.ready);
  }
};
MURMIA_JOURNAL_EVENT(MainWindowHidden, "main_window_hidden");
// The two flags are written independently, so a line may carry "hidden":true together with
// "taskbar_hidden":false.
struct MainWindowHideResult {
  static constexpr std::string_view name = "main_window_hide_result";
  bool hidden = false;
  bool taskbar_hidden = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("hidden", s.hidden);
    v("taskbar_hidden", s.taskbar_hidden);
  }
};
struct MainWindowShown {
  static constexpr std::string_view name = "main_window_shown";
  bool shown = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("shown", s.shown);
  }
};
struct ClosePolicyLoaded {
  static constexpr std::string_view name = "close_policy_loaded";
  bool close_to_tray = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("close_to_tray", s.close_to_tray);
  }
};
struct ClosePolicyChanged {
  static constexpr std::string_view name = "close_policy_changed";
  bool close_to_tray = false;
  // Written as plain decimal digits over the full 64-bit range. A JSON reader that keeps numbers
  // as doubles loses exactness above 2^53.
  std::uint64_t write_seq = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("close_to_tray", s.close_to_tray);
    v("write_seq", s.write_seq);
  }
};
// Has the same single field as ClosePolicyLoaded, so in the JSON only the name tells the two
// apart.
struct MainWindowCloseDecision {
  static constexpr std::string_view name = "main_window_close_decision";
  bool close_to_tray = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("close_to_tray", s.close_to_tray);
  }
};
struct NativeWindowHookInstalled {
  static constexpr std::string_view name = "native_window_hook_installed";
  bool succeeded = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("succeeded", s.succeeded);
  }
};
struct NativeWindowMessage {
  static constexpr std::string_view name = "native_window_message";
  NativeWindowMessageKind message = NativeWindowMessageKind::close;
  // Goes out as an unsigned decimal number, not as hex: 0x80000001 is written as 2147483649.
  std::uint32_t send_flags = 0;
  bool foreground = false;
  bool session_ending = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message", s.message);
    v("send_flags", s.send_flags);
    v("foreground", s.foreground);
    v("session_ending", s.session_ending);
  }
};
struct LocalRebuildRefused {
  static constexpr std::string_view name = "local_rebuild_refused";
  // The default is an ordinary value of the set, not a marker for "unset". An emitter that doesn't
  // assign the reason writes "not_local", and nothing reports it.
  LocalRebuildRefusal reason = LocalRebuildRefusal::not_local;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("reason", s.reason);
  }
};
struct ExitIntent {
  static constexpr std::string_view name = "exit_intent";
  ExitIntentReason reason = ExitIntentReason::tray_quit;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("reason", s.reason);
  }
};
struct ExitRequested {
  static constexpr std::string_view name = "exit_requested";
  // Signed, so a negative code keeps its sign: -1 is written as -1, not as 4294967295.
  std::optional<std::int32_t> code;  // none when the request carried no exit code
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("code", s.code);
  }
};
MURMIA_JOURNAL_EVENT(ExitDeferred, "exit_deferred");
MURMIA_JOURNAL_EVENT(ShutdownStarted, "shutdown_started");
MURMIA_JOURNAL_EVENT(ShutdownWorkerUnavailable, "shutdown_worker_unavailable");
MURMIA_JOURNAL_EVENT(UncoordinatedRestart, "uncoordinated_restart");
MURMIA_JOURNAL_EVENT(ShutdownCleanupDeferred, "shutdown_cleanup_deferred");
MURMIA_JOURNAL_EVENT(ShutdownCleanupReady, "shutdown_cleanup_ready");
struct ForcedShutdownRequested {
  static constexpr std::string_view name = "forced_shutdown_requested";
  // The set has a single value, so the line reads "reason":"capture_cleanup_timeout".
  ForcedShutdownReason reason = ForcedShutdownReason::capture_cleanup_timeout;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("reason", s.reason);
  }
};
struct ExitComplete {
  static constexpr std::string_view name = "exit_complete";
  ExitCompleteSource source = ExitCompleteSource::event_loop_exit;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("source", s.source);
  }
};
MURMIA_JOURNAL_EVENT(UpdateCheckStarted, "update_check_started");
struct UpdateCheckFinished {
  static constexpr std::string_view name = "update_check_finished";
  // This none is a real value and is written as the text "none", unlike an empty optional, which
  // is written as null.
  UpdateOutcome outcome = UpdateOutcome::none;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("outcome", s.outcome);
  }
};
MURMIA_JOURNAL_EVENT(UpdateDownloadStarted, "update_download_started");
MURMIA_JOURNAL_EVENT(UpdateDownloadCompleted, "update_download_completed");
MURMIA_JOURNAL_EVENT(UpdateInstallStarted, "update_install_started");
struct UpdateInstallReturned {
  static constexpr std::string_view name = "update_install_returned";
  bool succeeded = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("succeeded", s.succeeded);
  }
};
// The three optional members are independent, and one without a value still writes its key with
// null, so the line has the same five keys after the name in any case. The strings are owned by
// the event, so it doesn't depend on the buffers they were filled from.
struct Panic {
  static constexpr std::string_view name = "panic";
  std::optional<std::string> source_file;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::string thread_id;  // "ThreadId(n)"
  bool thread_named = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("source_file", s.source_file);
    v("line", s.line);
    v("column", s.column);
    v("thread_id", s.thread_id);
    v("thread_named", s.thread_named);
  }
};

#undef MURMIA_JOURNAL_EVENT

}  // namespace events

// The tag of an event is its position in this list.
using Event =
    std::variant<events::ProcessStart, events::PreviousRunObserved, events::SetupStarted, events::SetupCompleted,
                 events::Ready, events::StartupFailed, events::SystemSessionCheckpoint, events::MainWindowHidden,
                 events::MainWindowHideResult, events::MainWindowShown, events::ClosePolicyLoaded,
                 events::ClosePolicyChanged, events::MainWindowCloseDecision, events::NativeWindowHookInstalled,
                 events::NativeWindowMessage, events::LocalRebuildRefused, events::ExitIntent, events::ExitRequested,
                 events::ExitDeferred, events::ShutdownStarted, events::ShutdownWorkerUnavailable,
                 events::UncoordinatedRestart, events::ShutdownCleanupDeferred, events::ShutdownCleanupReady,
                 events::ForcedShutdownRequested, events::ExitComplete, events::UpdateCheckStarted,
                 events::UpdateCheckFinished, events::UpdateDownloadStarted, events::UpdateDownloadCompleted,
                 events::UpdateInstallStarted, events::UpdateInstallReturned, events::Panic>;

// The number of alternatives, so valid tags run from 0 to 32.
inline constexpr std::size_t event_kind_count = std::variant_size_v<Event>;
// Stops the build when an alternative is added or removed without changing this number. It doesn't
// notice two alternatives being swapped, although that changes their tags. A new event needs a
// name, a fields function and a place in the list above; adding it at the end keeps the existing
// tags.
static_assert(event_kind_count == 33);

// The view refers to the event type's static name, so it may outlive the event passed in.
std::string_view event_name(const Event& event);

// The compact JSON of the record's "event" member: {"name":...,<fields in order>}.
std::string event_json(const Event& event);
// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped, everything else as
// its UTF-8 bytes (invalid sequences become U+FFFD, so a line is always UTF-8).
void append_json_string(std::string& out, std::string_view text);

}  // namespace murmia::journal
