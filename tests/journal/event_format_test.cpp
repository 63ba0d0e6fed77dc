// The exact bytes of a journal line: every event kind against a golden line, the escaping rules, and the time.
#include <gtest/gtest.h>
#include <chrono>

#include "journal/event.h"
#include "journal/runtime_journal.h"
#include "journal_test_support.h"
#include "platform/build_info.h"
#include "platform/os.h"
#include "support/clock_scope.h"
#include "support/temp_dir.h"

namespace murmia::journal {
namespace {

using namespace events;
using testing::run_a;

// 1,767,225,600 seconds after the epoch is 2026-01-01T00:00:00Z. The fraction lies one nanosecond
// below 124 ms, so a formatter that rounded would print .124Z, while the golden line expects
// .123Z.
const platform::SystemTime fixed_time =
    platform::SystemTime{std::chrono::seconds{1'767'225'600}} + std::chrono::nanoseconds{123'999'999};

// Wraps one event object in the fields that every line shares. The time, process id 4242 and run
// id are literals here, so a caller must format with `fixed_time`, 4242 and `run_a` for the two to
// match. The result ends in a newline, because that is part of the line's bytes.
std::string golden(std::string_view event_json) {
  // Version, build date and the local flag come from the build's own constants, so the expected
  // text holds for whichever build runs the test. The flag is written as a bare JSON boolean,
  // without quotes.
  return std::string(R"({"schema_version":1,"time_utc":"2026-01-01T00:00:00.123Z","process_id":4242,)") +
         R"("run_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","version":")" + std::string(platform::program_version) +
         R"(","build_date":")" + std::string(platform::program_build_date) + R"(","local_build":)" +
         (platform::program_local_build ? "true" : "false") + R"(,"event":)" + std::string(event_json) + "}\n";
}

// The JSON is only a view: it must point at text that outlives the table, as the string literals
// in `rows()` do.
struct Row {
  Event event;
  std::string_view event_json;
};

// The rows stand in the order of the event variant's alternatives, one for each, and a new kind
// needs its row at the matching position.
const std::vector<Row>& rows() {
  // The largest 64-bit and 32-bit unsigned values are here to show that they print in full digits
  // and never turn negative. The panic row uses the raw string delimiter `j` because its text
  // contains `)"` after the thread number, which would end a plain raw string early. A forced
  // shutdown carries no field, yet its line still has a fixed reason.
  static const std::vector<Row> table = {
      {ProcessStart{}, R"({"name":"process_start"})"},
      {PreviousRunObserved{testing::uuid("11111111-2222-4333-8444-555555555555"),
                           PreviousRunStatus::completion_recorded},
       R"({"name":"previous_run_observed","run_id":"11111111-2222-4333-8444-555555555555","status":"completion_recorded"})"},
      {SetupStarted{}, R"({"name":"setup_started"})"},
      {SetupCompleted{}, R"({"name":"setup_completed"})"},
      {Ready{}, R"({"name":"ready"})"},
      {StartupFailed{}, R"({"name":"startup_failed"})"},
      {SystemSessionCheckpoint{true}, R"({"name":"system_session_checkpoint","ready":true})"},
      {MainWindowHidden{}, R"({"name":"main_window_hidden"})"},
      {MainWindowHideResult{true, false}, R"({"name":"main_window_hide_result","hidden":true,"taskbar_hidden":false})"},
      {MainWindowShown{false}, R"({"name":"main_window_shown","shown":false})"},
      {ClosePolicyLoaded{true}, R"({"name":"close_policy_loaded","close_to_tray":true})"},
      {ClosePolicyChanged{false, 18'446'744'073'709'551'615ull},
       R"({"name":"close_policy_changed","close_to_tray":false,"write_seq":18446744073709551615})"},
      {MainWindowCloseDecision{false}, R"({"name":"main_window_close_decision","close_to_tray":false})"},
      {NativeWindowHookInstalled{true}, R"({"name":"native_window_hook_installed","succeeded":true})"},
      {NativeWindowMessage{NativeWindowMessageKind::query_end_session, 4'294'967'295u, true, false},
       R"({"name":"native_window_message","message":"query_end_session","send_flags":4294967295,"foreground":true,"session_ending":false})"},
      {LocalRebuildRefused{LocalRebuildRefusal::not_local}, R"({"name":"local_rebuild_refused","reason":"not_local"})"},
      {ExitIntent{ExitIntentReason::tray_quit}, R"({"name":"exit_intent","reason":"tray_quit"})"},
      {ExitRequested{std::nullopt}, R"({"name":"exit_requested","code":null})"},
      {ExitDeferred{}, R"({"name":"exit_deferred"})"},
      {ShutdownStarted{}, R"({"name":"shutdown_started"})"},
      {ShutdownWorkerUnavailable{}, R"({"name":"shutdown_worker_unavailable"})"},
      {UncoordinatedRestart{}, R"({"name":"uncoordinated_restart"})"},
      {ShutdownCleanupDeferred{}, R"({"name":"shutdown_cleanup_deferred"})"},
      {ShutdownCleanupReady{}, R"({"name":"shutdown_cleanup_ready"})"},
      {ForcedShutdownRequested{}, R"({"name":"forced_shutdown_requested","reason":"capture_cleanup_timeout"})"},
      {ExitComplete{ExitCompleteSource::event_loop_exit}, R"({"name":"exit_complete","source":"event_loop_exit"})"},
      {UpdateCheckStarted{}, R"({"name":"update_check_started"})"},
      {UpdateCheckFinished{UpdateOutcome::deferred}, R"({"name":"update_check_finished","outcome":"deferred"})"},
      {UpdateDownloadStarted{}, R"({"name":"update_download_started"})"},
      {UpdateDownloadCompleted{}, R"({"name":"update_download_completed"})"},
      {UpdateInstallStarted{}, R"({"name":"update_install_started"})"},
      {UpdateInstallReturned{false}, R"({"name":"update_install_returned","succeeded":false})"},
      {Panic{"main.cpp", 12, 7, "ThreadId(3)", true},
       R"j({"name":"panic","source_file":"main.cpp","line":12,"column":7,"thread_id":"ThreadId(3)","thread_named":true})j"},
  };
  return table;
}

TEST(JournalLine, EveryEventKindMatchesItsGoldenLine) {
  // A kind added without a row stops the test here, before the rows are compared.
  ASSERT_EQ(rows().size(), event_kind_count);
  for (std::size_t tag = 0; tag < rows().size(); ++tag) {
    const Row& row = rows()[tag];
    SCOPED_TRACE(std::string(event_name(row.event)));
    // With the count equal and each index equal to its position, no kind can be missing or listed
    // twice.
    EXPECT_EQ(row.event.index(), tag) << "the table follows the tag order";
    EXPECT_EQ(format_journal_line(testing::uuid(run_a), fixed_time, 4242, row.event), golden(row.event_json));
  }
}

// Covers values the golden table leaves out: both ends of the exit code's range, null in place of
// absent panic fields, and further members of the enumerations. Only the event object is compared,
// without the shared fields around it.
TEST(JournalLine, OtherValuesOfTheSetsAndNullableFields) {
  struct Case {
    Event event;
    std::string_view event_json;
  };
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int, so
  // negating it would give a wider type that braces refuse to narrow.
  const Case cases[] = {
      {ExitRequested{-2'147'483'647 - 1}, R"({"name":"exit_requested","code":-2147483648})"},
      {ExitRequested{2'147'483'647}, R"({"name":"exit_requested","code":2147483647})"},
      {ExitComplete{ExitCompleteSource::run_returned}, R"({"name":"exit_complete","source":"run_returned"})"},
      {Panic{std::nullopt, std::nullopt, std::nullopt, "ThreadId(1)", false},
       R"j({"name":"panic","source_file":null,"line":null,"column":null,"thread_id":"ThreadId(1)","thread_named":false})j"},
      {NativeWindowMessage{NativeWindowMessageKind::non_client_destroy, 0, false, true},
       R"({"name":"native_window_message","message":"non_client_destroy","send_flags":0,"foreground":false,"session_ending":true})"},
      {PreviousRunObserved{testing::uuid(run_a), PreviousRunStatus::no_completion_record},
       R"({"name":"previous_run_observed","run_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","status":"no_completion_record"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event_json));
    EXPECT_EQ(event_json(c.event), c.event_json);
  }
}

TEST(JournalLine, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view json;
  };
  // Strings with a NUL inside are built with an explicit length, since a plain literal would be
  // cut at the first NUL. In the last case 0xff can never start a character and 0xd0 lacks its
  // second byte, so each becomes its own U+FFFD, three bytes apiece.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls in lower-case hex", std::string("\x01\x1f\x0b", 3), R"("\u0001\u001f\u000b")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"slash and delete stay", "a/b\x7f", "\"a/b\x7f\""},
      {"non-ASCII as UTF-8 bytes", "\xd0\x96\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xd0\x96\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"invalid UTF-8 becomes U+FFFD", "a\xff\xd0", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string out;
    // The function appends the surrounding quotes as well as the escaped text, which is why the
    // expected values include them.
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JournalLine, TimeIsTruncatedToMillisecondsIn24Characters) {
  struct Case {
    std::chrono::nanoseconds after_epoch;
    std::string_view text;
  };
  // The first case would carry into the next second if rounded. The others show that the
  // milliseconds keep three digits: zero gives .000 and five gives .005.
  const Case cases[] = {
      {std::chrono::seconds{1'767'225'600} + std::chrono::nanoseconds{999'999'999}, "2026-01-01T00:00:00.999Z"},
      {std::chrono::seconds{0}, "1970-01-01T00:00:00.000Z"},
      {std::chrono::seconds{7'258'118'399} + std::chrono::milliseconds{5}, "2199-12-31T23:59:59.005Z"},
  };
  for (const Case& c : cases) {
    const std::string line =
        format_journal_line(testing::uuid(run_a), platform::SystemTime{c.after_epoch}, 1, ProcessStart{});
    const std::string prefix = R"({"schema_version":1,"time_utc":")";
    // A match at position 0 means the line starts with the prefix. The fixed offsets below depend
    // on it, so a mismatch ends the test.
    ASSERT_EQ(line.rfind(prefix, 0), 0u);
    EXPECT_EQ(line.substr(prefix.size(), 24), c.text);
    // The closing quote right after the 24 characters shows that the time text is no longer than
    // that.
    EXPECT_EQ(line[prefix.size() + 24], '"');
  }
}

// Declared after the folder, the journal is destroyed before it. It also outlives the clock scope,
// so only the write has to happen while the fixed time is installed.
TEST(JournalLine, TheWriterUsesTheInstalledClockAndThisProcessId) {
  murmia::testing::TempDir dir;
  std::unique_ptr<RuntimeJournal> journal;
  {
    murmia::testing::ClockScope<> clock{fixed_time};
    journal = testing::open_test_journal(dir / "diagnostics");
    ASSERT_TRUE(journal->write_locked(ExitIntent{ExitIntentReason::update_installer}));
  }

  // The expected line comes from the formatter itself, so this checks which time, process id and
  // run id the writer passes in; the golden table checks the bytes.
  const std::string expected = format_journal_line(testing::uuid(run_a), fixed_time, platform::process_id(),
                                                   ExitIntent{ExitIntentReason::update_installer});
  // Comparing the whole file also shows that opening the journal and writing one event leaves
  // exactly one line.
  EXPECT_EQ(murmia::testing::read_file(dir / "diagnostics" / "runtime-journal-00.jsonl"), expected);
  // The two closing braces end the event object and then the line's object, so the event is the
  // last field.
  EXPECT_NE(expected.find(R"("event":{"name":"exit_intent","reason":"update_installer"}})"), std::string::npos);
}

}  // namespace
}  // namespace murmia::journal
