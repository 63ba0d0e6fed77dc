// The read-back: the strict line reader and the scan for the previous run over real segment files.
#include <gtest/gtest.h>

#include "journal/journal_reader.h"
#include "journal/runtime_journal.h"
#include "journal_test_support.h"
#include "support/temp_dir.h"

namespace murmia::journal {
namespace {

using testing::record_line;
using testing::run_a;
using testing::run_b;
using testing::run_c;
namespace fs = std::filesystem;

// These three are spelled exactly as event_json writes them, so the same text can serve as input
// and as part of an expected result.
constexpr std::string_view exit_complete = R"({"name":"exit_complete","source":"event_loop_exit"})";
constexpr std::string_view process_start = R"({"name":"process_start"})";
constexpr std::string_view ready = R"({"name":"ready"})";

// Turns the outcome into one text. The event is written out again by event_json, so input in
// another permitted form, such as an array or with its members in another order, is compared in
// the writer's form.
std::string read_back(std::string_view line) {
  auto record = read_journal_line(line);
  if (!record) return "refused";
  return record->run_id.to_string() + " " + event_json(record->event);
}

// The run id is pasted in as JSON, so the caller supplies the quotes and can also pass a bare
// number. record_line differs here: it adds the quotes itself. The line has no members besides
// run_id and event, which shows that the reader needs no others.
std::string with_run(std::string_view run_id_json, std::string_view event) {
  return std::string(R"({"run_id":)") + std::string(run_id_json) + R"(,"event":)" + std::string(event) + "}";
}

TEST(JournalLineReader, ReadsEveryLineTheWriterProduces) {
  // The samples sit at the edges of what the fields can hold: the largest 64-bit and 32-bit
  // unsigned numbers, a negative exit code, absent optional values, and a file name with quotes, a
  // backslash, a two-byte character and a control character that must survive escaping.
  const Event samples[] = {
      events::ProcessStart{},
      events::PreviousRunObserved{testing::uuid(run_b), PreviousRunStatus::no_completion_record},
      events::ClosePolicyChanged{true, 18'446'744'073'709'551'615ull},
      events::NativeWindowMessage{NativeWindowMessageKind::end_session, 7, true, true},
      events::ExitRequested{-1},
      events::ExitRequested{std::nullopt},
      events::ExitComplete{ExitCompleteSource::run_returned},
      events::UpdateCheckFinished{UpdateOutcome::failed},
      events::Panic{"a \"quoted\"\\ name \xd0\x96\x01.cpp", 4'294'967'295u, 0, "ThreadId(12)", false},
      events::Panic{std::nullopt, std::nullopt, std::nullopt, "ThreadId(1)", true},
  };
  for (const Event& e : samples) {
    SCOPED_TRACE(event_json(e));
    const std::string line = format_journal_line(testing::uuid(run_a), platform::SystemTime{}, 99, e);
    // The writer ends its line with a line feed and the reader takes a line without one, so the
    // last character is left out.
    auto record = read_journal_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run_id.to_string(), run_a);
    // Comparing the JSON texts covers each member that event_json writes, absent values included.
    EXPECT_EQ(event_json(record->event), event_json(e));
  }
}

// At the level of the record the reader is lenient about what it does not need: unknown members of
// any shape are skipped, and a skipped number such as -1e400 needs correct form but no
// representable value. What it needs is strict: run_id and event must each appear exactly once and
// with this exact case. The two may also come as an array of exactly two elements, id first.
TEST(JournalLineReader, AcceptsAndRefusesExactlyTheAllowedForms) {
  // Raw strings below cannot refer to the constant, so the id is joined in as text.
  const std::string a = std::string(run_a);
  // The expected result for every accepted line that carries this run and the ready event, however
  // the line was spelled.
  const std::string ok_ready = a + " " + std::string(ready);
  // The brackets are balanced and belong to a member that would otherwise be skipped, so the depth
  // of 100,000 is the one reason to refuse this line. Skipped values therefore count towards the
  // depth limit too.
  const std::string deep = R"({"run_id":")" + a + R"(","event":{"name":"ready"},"x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}";
  // The run id cases accept 32 bare digits, upper case, braces and the URN prefix, and they come
  // back in lower case with hyphens. Version and variant digits are not checked: an id with 1978
  // and c695 in its third and fourth groups is accepted. A digit too few, a letter outside hex or
  // a misplaced hyphen refuses the line.
  struct Case {
    std::string_view name;
    std::string line;
    // For an accepted line this can differ from the input's spelling, because read_back gives the
    // writer's form.
    std::string expected;  // "refused" or "<run id> <event json>"
  };
  // Integers are judged by their text as well as their range: 12.0, 1e3, -0 and 01 are refused
  // although some of them equal a whole number. For write_seq 18446744073709551615 passes and one
  // more is refused; for the exit code -2147483648 passes and 2147483648 is refused. A value from
  // a fixed set may also be an object with one member whose content is null or {}, so
  // {"run_returned":{}} reads as "run_returned".
  const Case cases[] = {
      // the record
      {"writer form", record_line(run_a, ready), ok_ready},
      {"members in any order", R"({"event":{"name":"ready"},"run_id":")" + a + R"("})", ok_ready},
      {"extra record member of any shape",
       R"({"run_id":")" + a + R"(","new":{"x":[1,{"y":null}]},"event":{"name":"ready"}})", ok_ready},
      {"whitespace around and inside", " \t{ \"run_id\" : \"" + a + "\" , \"event\" : { \"name\" : \"ready\" } } \r",
       ok_ready},
      {"array form", R"([")" + a + R"(",{"name":"ready"}])", ok_ready},
      {"array form with one element", R"([")" + a + R"("])", "refused"},
      {"array form with three elements", R"([")" + a + R"(",{"name":"ready"},1])", "refused"},
      {"repeated run_id", R"({"run_id":")" + a + R"(","run_id":")" + a + R"(","event":{"name":"ready"}})", "refused"},
      {"repeated event", R"({"run_id":")" + a + R"(","event":{"name":"ready"},"event":{"name":"ready"}})", "refused"},
      {"missing event", R"({"run_id":")" + a + R"("})", "refused"},
      {"key compared with its case", R"({"Run_Id":")" + a + R"(","event":{"name":"ready"}})", "refused"},
      {"not an object or array", "\"" + a + "\"", "refused"},
      {"empty line", "", "refused"},
      {"blank line", "   ", "refused"},
      {"partial line", record_line(run_a, ready).substr(0, 120), "refused"},
      {"trailing comma", R"({"run_id":")" + a + R"(","event":{"name":"ready"},})", "refused"},
      {"comment", R"({"run_id":")" + a + R"(","event":{"name":"ready"}} // x)", "refused"},
      {"two values", record_line(run_a, ready) + record_line(run_a, ready), "refused"},
      {"invalid UTF-8", R"({"run_id":")" + a + R"(","x":"\xff","event":{"name":"ready"}})", "refused"},
      {"lone surrogate escape", R"({"run_id":")" + a + R"(","x":"\ud800","event":{"name":"ready"}})", "refused"},
      {"surrogate pair escape", R"({"run_id":")" + a + R"(","x":"\ud83d\ude00","event":{"name":"ready"}})", ok_ready},
      {"high surrogate before an escape that is no low one",
       R"({"run_id":")" + a + R"(","x":"\ud800\u0041","event":{"name":"ready"}})", "refused"},
      {"skipped number beyond a double's range", R"({"run_id":")" + a + R"(","x":-1e400,"event":{"name":"ready"}})",
       ok_ready},
      {"nesting past the depth limit", deep, "refused"},
      // the run id
      {"run id of 32 digits", with_run(R"("0F1E2D3C4B5A49788695A4B3C2D1E0F9")", ready), ok_ready},
      {"run id in upper case", with_run(R"("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")", ready), ok_ready},
      {"run id in braces", with_run(R"("{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}")", ready), ok_ready},
      {"run id as URN", with_run(R"("URN:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")", ready), ok_ready},
      {"run id of any version", with_run(R"("0f1e2d3c-4b5a-1978-c695-a4b3c2d1e0f9")", ready),
       "0f1e2d3c-4b5a-1978-c695-a4b3c2d1e0f9 " + std::string(ready)},
      {"run id one digit short", with_run(R"("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f")", ready), "refused"},
      {"run id with a non-hex digit", with_run(R"("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg")", ready), "refused"},
      {"run id with hyphens misplaced", with_run(R"("0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0f9")", ready), "refused"},
      {"run id as a number", with_run("1", ready), "refused"},
      // the event
      {"event as array", with_run("\"" + a + "\"", R"(["main_window_shown",true])"),
       a + R"( {"name":"main_window_shown","shown":true})"},
      {"fieldless event as array with more", with_run("\"" + a + "\"", R"(["ready",1])"), "refused"},
      {"empty event array", with_run("\"" + a + "\"", "[]"), "refused"},
      {"event as a string", with_run("\"" + a + "\"", R"("ready")"), "refused"},
      {"event as null", with_run("\"" + a + "\"", "null"), "refused"},
      {"unknown event", with_run("\"" + a + "\"", R"({"name":"reboot"})"), "refused"},
      {"event name with another case", with_run("\"" + a + "\"", R"({"name":"Ready"})"), "refused"},
      {"repeated name", with_run("\"" + a + "\"", R"({"name":"ready","name":"ready"})"), "refused"},
      {"missing name", with_run("\"" + a + "\"", R"({"shown":true})"), "refused"},
      {"name not first", with_run("\"" + a + "\"", R"({"shown":true,"name":"main_window_shown"})"),
       a + R"( {"name":"main_window_shown","shown":true})"},
      {"fieldless event ignores other members", with_run("\"" + a + "\"", R"({"name":"ready","x":1,"x":2})"), ok_ready},
      {"extra member beside fields", with_run("\"" + a + "\"", R"({"name":"main_window_shown","shown":true,"x":1})"),
       "refused"},
      {"repeated field", with_run("\"" + a + "\"", R"({"name":"main_window_shown","shown":true,"shown":true})"),
       "refused"},
      {"missing required field", with_run("\"" + a + "\"", R"({"name":"main_window_shown"})"), "refused"},
      {"required field null", with_run("\"" + a + "\"", R"({"name":"main_window_shown","shown":null})"), "refused"},
      {"boolean as string", with_run("\"" + a + "\"", R"({"name":"main_window_shown","shown":"true"})"), "refused"},
      {"missing optional fields",
       with_run("\"" + a + "\"", R"j({"name":"panic","thread_id":"ThreadId(2)","thread_named":false})j"),
       a + R"j( {"name":"panic","source_file":null,"line":null,"column":null,"thread_id":"ThreadId(2)","thread_named":false})j"},
      {"thread id as a number", with_run("\"" + a + "\"", R"({"name":"panic","thread_id":2,"thread_named":false})"),
       "refused"},
      {"panic as array with nulls", with_run("\"" + a + "\"", R"j(["panic",null,3,null,"ThreadId(2)",true])j"),
       a + R"j( {"name":"panic","source_file":null,"line":3,"column":null,"thread_id":"ThreadId(2)","thread_named":true})j"},
      {"exit code missing", with_run("\"" + a + "\"", R"({"name":"exit_requested"})"),
       a + R"( {"name":"exit_requested","code":null})"},
      // numbers
      {"u64 at its largest",
       with_run("\"" + a + "\"",
                R"({"name":"close_policy_changed","close_to_tray":true,"write_seq":18446744073709551615})"),
       a + R"( {"name":"close_policy_changed","close_to_tray":true,"write_seq":18446744073709551615})"},
      {"u64 past its range",
       with_run("\"" + a + "\"",
                R"({"name":"close_policy_changed","close_to_tray":true,"write_seq":18446744073709551616})"),
       "refused"},
      {"u32 past its range",
       with_run("\"" + a + "\"", R"({"name":"panic","line":4294967296,"thread_id":"t","thread_named":true})"),
       "refused"},
      {"negative unsigned",
       with_run("\"" + a + "\"", R"({"name":"panic","line":-1,"thread_id":"t","thread_named":true})"), "refused"},
      {"integer with a fraction",
       with_run("\"" + a + "\"", R"({"name":"panic","line":12.0,"thread_id":"t","thread_named":true})"), "refused"},
      {"integer with an exponent",
       with_run("\"" + a + "\"", R"({"name":"panic","line":1e3,"thread_id":"t","thread_named":true})"), "refused"},
      {"minus zero", with_run("\"" + a + "\"", R"({"name":"exit_requested","code":-0})"), "refused"},
      {"leading zero", with_run("\"" + a + "\"", R"({"name":"exit_requested","code":01})"), "refused"},
      {"i32 at its smallest", with_run("\"" + a + "\"", R"({"name":"exit_requested","code":-2147483648})"),
       a + R"( {"name":"exit_requested","code":-2147483648})"},
      {"i32 past its range", with_run("\"" + a + "\"", R"({"name":"exit_requested","code":2147483648})"), "refused"},
      // value sets
      {"set value as object with null",
       with_run("\"" + a + "\"", R"({"name":"previous_run_observed","run_id":")" + std::string(run_b) +
                                     R"(","status":{"completion_recorded":null}})"),
       a + R"( {"name":"previous_run_observed","run_id":")" + std::string(run_b) +
           R"(","status":"completion_recorded"})"},
      {"set value as object with empty object",
       with_run("\"" + a + "\"", R"({"name":"exit_complete","source":{"run_returned":{}}})"),
       a + R"( {"name":"exit_complete","source":"run_returned"})"},
      {"set value object with content",
       with_run("\"" + a + "\"", R"({"name":"exit_complete","source":{"run_returned":{"a":1}}})"), "refused"},
      {"set value object with two members",
       with_run("\"" + a + "\"", R"({"name":"exit_complete","source":{"run_returned":null,"event_loop_exit":null}})"),
       "refused"},
      {"set value empty object", with_run("\"" + a + "\"", R"({"name":"exit_complete","source":{}})"), "refused"},
      {"source outside its set", with_run("\"" + a + "\"", R"({"name":"exit_complete","source":"crashed"})"),
       "refused"},
      {"exit_complete with another member",
       with_run("\"" + a + "\"", R"({"name":"exit_complete","source":"run_returned","at":1})"), "refused"},
      {"exit_complete without source", with_run("\"" + a + "\"", R"({"name":"exit_complete"})"), "refused"},
      {"set value in another case", with_run("\"" + a + "\"", R"({"name":"exit_intent","reason":"Tray_Quit"})"),
       "refused"},
      {"previous run id in braces",
       with_run(
           "\"" + a + "\"",
           R"({"name":"previous_run_observed","run_id":"{11111111-2222-4333-8444-555555555555}","status":"no_completion_record"})"),
       a + R"( {"name":"previous_run_observed","run_id":")" + std::string(run_b) +
           R"(","status":"no_completion_record"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Comparing complete texts means an accepted line must also yield the right run id and field
    // values; acceptance alone does not pass.
    EXPECT_EQ(read_back(c.line), c.expected);
  }
}

// The lines joined as a segment holds them, each followed by `ending`.
std::string segment_text(const std::vector<std::string>& lines, std::string_view ending = "\n") {
  std::string text;
  // The ending follows the last line too, so {"garbage", ""} becomes "garbage\n\n". Tests that
  // need an unterminated tail build their bytes by hand.
  for (const auto& l : lines) text += l + std::string(ending);
  return text;
}

// A diagnostics folder with segment files written byte for byte.
class PreviousRunScan : public ::testing::Test {
 protected:
  // The folder is not created here, which lets a test scan before it exists. Googletest builds a
  // new fixture for each test, so each starts with its own directory.
  fs::path folder() const { return dir_ / "diagnostics"; }
  void segment(int index, const std::vector<std::string>& lines) { raw_segment(index, segment_text(lines)); }
  void raw_segment(int index, const std::string& bytes) {
    // Creates the folder when it is missing and does nothing when it is there, so segments can be
    // written in any order.
    fs::create_directories(folder());
    murmia::testing::write_file(journal_segment_path(folder(), static_cast<std::size_t>(index)), bytes);
  }
  std::string scan() {
    auto previous = read_previous_run(folder());
    // No previous run and a scan that was abandoned look the same to the caller; both give
    // "nothing".
    if (!previous) return "nothing";
    return previous->run_id.to_string() + " " + std::string(value_text(previous->status));
  }
  murmia::testing::TempDir dir_;
};

std::string completed(std::string_view run) { return std::string(run) + " completion_recorded"; }
std::string not_completed(std::string_view run) { return std::string(run) + " no_completion_record"; }

TEST_F(PreviousRunScan, AnEmptyOrMissingFolderHasNoPreviousRun) {
  // Three stages in turn, each built on the one before: no folder, an empty folder, and a segment
  // whose lines are all refused. Lines that cannot be read name no run, so the answer stays the
  // same.
  EXPECT_EQ(scan(), "nothing");
  fs::create_directories(folder());
  EXPECT_EQ(scan(), "nothing");
  segment(0, {"garbage", ""});
  EXPECT_EQ(scan(), "nothing");
}

TEST_F(PreviousRunScan, TheNewestRunAndWhetherItRecordedItsCompletion) {
  struct Case {
    std::string_view name;
    // The indexes may leave gaps, as in the case that has segment 01 without a 00.
    std::vector<std::pair<int, std::string>> segments;  // segment index and its bytes
    std::string expected;
  };
  // Segment 00 is the newest. The first readable line found from there on names the previous run,
  // and its records are then followed into higher indexes until a readable line names another run.
  // With run_b at 00 and a completed run_a at 01 the answer is run_b without completion, since the
  // exit_complete belongs to the other run. Ids are compared as values, so the braced and the
  // 32-digit spelling still count as run_a. An exit_complete with a source outside its set is a
  // refused line and completes nothing.
  const Case cases[] = {
      {"exit_complete of the newest run decides",
       {{0, segment_text({record_line(run_a, process_start), record_line(run_a, exit_complete)})},
        {1, segment_text({record_line(run_b, process_start)})}},
       completed(run_a)},
      {"a run without exit_complete is reported so",
       {{0, segment_text({record_line(run_a, process_start), record_line(run_a, R"({"name":"update_install_started"})"),
                          record_line(run_a, R"({"name":"exit_intent","reason":"update_installer"})")})},
        {1, segment_text({record_line(run_b, exit_complete)})}},
       not_completed(run_a)},
      // The scan stops at the first readable line of run B; the invalid bytes after it are never looked at.
      {"a run is followed into older segments until another run",
       {{0, segment_text({record_line(run_a, ready), record_line(run_a, exit_complete)})},
        {1, segment_text({record_line(run_a, process_start), record_line(run_a, ready)})},
        {2, record_line(run_b, process_start) + "\n\xff\xfe\n" + record_line(run_b, exit_complete) + "\n"}},
       completed(run_a)},
      {"exit_complete of an older run does not count",
       {{0, segment_text({record_line(run_b, process_start)})}, {1, segment_text({record_line(run_a, exit_complete)})}},
       not_completed(run_b)},
      {"a missing segment is skipped",
       {{1, segment_text({record_line(run_a, process_start), record_line(run_a, exit_complete)})}},
       completed(run_a)},
      {"refused lines before the first readable one are skipped",
       {{0,
         segment_text({"", "not json", record_line(run_c, ready).substr(0, 40), "  ", record_line(run_a, process_start),
                       record_line(run_a, R"({"name":"exit_complete","source":"crashed"})")})}},
       not_completed(run_a)},
      {"carriage return line feed endings read alike",
       {{0, segment_text({record_line(run_a, process_start), record_line(run_a, exit_complete)}, "\r\n")}},
       completed(run_a)},
      {"the same run in another text form is the same run",
       {{0, segment_text({record_line(run_a, process_start),
                          with_run(R"("{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}")", ready),
                          with_run(R"("0f1e2d3c4b5a49788695a4b3c2d1e0f9")", exit_complete)})}},
       completed(run_a)},
      {"a damaged line in the middle loses only itself",
       {{0, record_line(run_a, process_start) + "\n" + "{\"run_id\":\"\xc3\x28\"}\n" +
                record_line(run_a, exit_complete) + "\n"}},
       completed(run_a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // All cases share one fixture, so earlier segments must go first. Otherwise the case with a
    // missing segment 00 would find the run_b segment left by the case before it and report that
    // run.
    fs::remove_all(folder());
    for (const auto& [index, bytes] : c.segments) raw_segment(index, bytes);
    EXPECT_EQ(scan(), c.expected);
  }
}

TEST_F(PreviousRunScan, ATornLastLineLosesOnlyItself) {
  struct Case {
    std::string_view name;
    std::string tail;
  };
  // This line stands for the record being written when the run was cut off. It comes after
  // exit_complete, so the completion must be found in spite of it.
  const std::string line = record_line(
      run_a,
      R"j({"name":"panic","source_file":"ж.cpp","line":1,"column":1,"thread_id":"ThreadId(1)","thread_named":true})j");
  // find gives the index of the character's first byte. With one added, substr(0, cut) ends in a
  // lone 0xd0, which is not valid UTF-8, while substr(0, cut + 1) holds the whole character and is
  // merely unfinished JSON.
  const std::size_t cut = line.find("\xd0\xb6") + 1;  // inside the two bytes of "ж"
  // The last case adds a line feed, so the fragment looks like a finished line and has to be
  // refused for its content, not for a missing ending.
  const Case cases[] = {
      {"cut inside a multi-byte character", line.substr(0, cut)},
      {"cut after a character", line.substr(0, cut + 1)},
      {"cut line ending in a line feed", line.substr(0, cut) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    raw_segment(0, record_line(run_a, process_start) + "\n" + record_line(run_a, exit_complete) + "\n" + c.tail);
    // After the torn tail the scan goes on to this older segment, where a readable line of another
    // run ends it.
    raw_segment(1, record_line(run_b, process_start) + "\n");
    // The torn tail must neither hide the completion recorded before it nor spoil the segment as a
    // whole.
    EXPECT_EQ(scan(), completed(run_a));
  }
}

TEST_F(PreviousRunScan, OnlyTheFirst262144BytesOfASegmentAreRead) {
  const std::string first = record_line(run_a, process_start) + "\n";
  // The filler is a line of its own, one that cannot be read. Together, first and filler take the
  // limit - 10 + 1 bytes, so the exit_complete line starts nine bytes before the limit and the
  // read stops after its {"schema_ part.
  const std::string filler = std::string(journal_segment_byte_limit - first.size() - 10, 'x') + "\n";
  const std::string done = record_line(run_a, exit_complete) + "\n";
  // Had the whole file been read, the exit_complete would count and the status would be
  // completion_recorded.
  raw_segment(0, first + filler + done);
  EXPECT_EQ(scan(), not_completed(run_a)) << "exit_complete lies past the limit";

  // A line cut at the limit is refused even though its start is readable.
  const std::string pad = std::string(journal_segment_byte_limit - first.size() - done.size() + 3, ' ');
  // The sizes add up to the limit + 3, so the last three bytes fall outside: the line feed and the
  // two closing braces. With + 1 in their place, the line feed alone would be lost and the record
  // would still be whole. The spaces stand on the same line as the record, and the reader accepts
  // them before a value, so the cut is what refuses it.
  raw_segment(0, first + pad + done);
  EXPECT_EQ(scan(), not_completed(run_a));
}

// A folder where a segment should be discards what the scan had found (the links and FIFOs of Linux are in
// special_segments_test.cpp).
TEST_F(PreviousRunScan, ANonRegularSegmentEndsTheScanWithNothing) {
  // On its own this segment would give run_a as completed, so "nothing" at the end can come from
  // the folder at 03 alone.
  segment(0, {record_line(run_a, process_start), record_line(run_a, exit_complete)});
  // create_directory makes one level and needs its parent, which writing segment 00 has just
  // created.
  fs::create_directory(journal_segment_path(folder(), 3));
  // Segment 00 already gave a candidate; the trouble at 03 still discards it.
  segment(1, {record_line(run_a, ready)});
  // Segment 01 holds the same run and 02 is missing, so no other run stops the scan before 03. The
  // result also shows that finding exit_complete does not end the scan early.
  EXPECT_EQ(scan(), "nothing");
}

}  // namespace
}  // namespace murmia::journal
