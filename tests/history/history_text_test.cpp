// The pure text rules of the history: time texts, the search fold and its pattern, stored audio names, UUID
// forms, and the recording's JSON object.
#include <cmath>
#include <limits>

#include "history/audio_file.h"
#include "history/recording_json.h"
#include "history/search_text.h"
#include "history_fixture.h"

namespace murmia::history::testing {
namespace {

// Builds a UTC instant from calendar fields, so that expected times do not depend on the parser
// under test. The tests run tables of inputs through the time, search, file name, UUID and JSON
// functions and compare exact text or error messages. They use no fixture and open no database, so
// each stands alone. The nanosecond argument matters because both time forms print down to single
// nanoseconds.
SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  using namespace std::chrono;
  return SystemTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns}};
}

// The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120 ms prints as
// .120, while 1500 ns needs all nine, .000001500. The two forms differ only in their ending,
// +00:00 against Z.
TEST(HistoryText, StoredAndJsonTimeForms) {
  struct Case {
    SystemTime t;
    const char* stored;
    const char* json;
  };
  const Case cases[] = {
      {at(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
      {at(2026, 1, 2, 3, 4, 5, 120'000'000), "2026-01-02T03:04:05.120+00:00", "2026-01-02T03:04:05.120Z"},
      {at(2026, 1, 2, 3, 4, 5, 1'500), "2026-01-02T03:04:05.000001500+00:00", "2026-01-02T03:04:05.000001500Z"},
      {at(2025, 3, 1, 8, 15, 2, 123'456'000), "2025-03-01T08:15:02.123456+00:00", "2025-03-01T08:15:02.123456Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.stored);
    EXPECT_EQ(format_rfc3339_z(c.t), c.json);
    // Reading the stored form back must give the same instant to the nanosecond, or a rewritten
    // row would drift.
    auto back = read_rfc3339(c.stored);
    ASSERT_TRUE(back) << c.stored;
    EXPECT_EQ(*back, c.t);
  }
}

TEST(HistoryText, ReadingTimesIsLenientInFormAndExactInErrors) {
  const SystemTime instant = at(2026, 3, 29, 1, 30, 0);
  struct Case {
    const char* text;
    std::optional<SystemTime> value;
    const char* error;
  };
  // Offsets are subtracted to reach UTC: 04:30+03:00 and 20:30-05:00 on the day before both give
  // 01:30Z. A missing offset is an error, not taken as local time. Month 13 fails its field's
  // range, while February 30 passes the field ranges and fails as a date.
  const Case cases[] = {
      {"2026-03-29T01:30:00Z", instant, ""},
      {"2026-03-29t01:30:00z", instant, ""},
      {"2026-03-29 01:30:00+00:00", instant, ""},
      {"2026-03-29T04:30:00+03:00", instant, ""},
      {"2026-03-28T20:30:00-05:00", instant, ""},
      {"2026-03-29T01:30:00.5Z", instant + std::chrono::milliseconds(500), ""},
      {"yesterday", std::nullopt, "input contains invalid characters"},
      {"2026-03-29", std::nullopt, "premature end of input"},
      {"2026-03-29T01:30:00", std::nullopt, "premature end of input"},
      {"2026-03-29T01:30:00Zjunk", std::nullopt, "trailing input"},
      {"2026-13-01T00:00:00Z", std::nullopt, "input is out of range"},
      {"2026-02-30T00:00:00Z", std::nullopt, "no possible date and time matching input"},
      {"", std::nullopt, "premature end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_rfc3339(c.text);
    // The presence of a value selects the branch here, not the error text.
    if (c.value) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(HistoryText, SearchFoldFollowsItsPerCharacterRules) {
  struct Case {
    // The list refers to an array that lives as long as cases because it is brace-initialized in
    // place. A Case copied out of the table would not keep that array alive.
    std::initializer_list<std::string_view> pieces;
    const char* folded;
  };
  // Pieces are joined with no separator. Each character folds without regard to its neighbours, so
  // the last letter of ΣΑΣ becomes σ and not the final form ς, and ς itself folds to σ to match.
  // The \xFF literal is split because A and B would otherwise be read as further hex digits.
  const Case cases[] = {
      {{"Straße ẞ ΣΑΣ ς ﬁle"}, "strasse ss σασ σ file"},
      {{"Hello", "World"}, "helloworld"},
      {{"ſ ﬀ ﬂ ﬃ ﬄ ﬅ ﬆ"}, "s ff fl ffi ffl st st"},
      {{"İ"}, "i\xCC\x87"},          // dotted capital I: "i" and a combining dot
      {{"ПРИВЕТ Ёж"}, "привет ёж"},  // full mapping above U+00BF
      {{"ÀÉÎ"}, "àéî"},
      {{"\xC2\xAA\xC2\xBF @[\\]^_`{|}"}, "\xC2\xAA\xC2\xBF @[\\]^_`{|}"},  // below U+00C0: kept
      {{"  Tabs\tstay  "}, "  tabs\tstay  "},                              // nothing trimmed
      {{"\xFF"
        "AB"},
       "\xFF"
       "ab"},  // a stray byte is kept
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_search_text(c.pieces), c.folded);
}

TEST(HistoryText, LikePatternAndQueryTrimming) {
  // As text this is %50\%%: the typed percent sign is escaped and the outer two are wildcards.
  // SQLite treats the backslash as an escape in LIKE only if the statement has an ESCAPE clause,
  // so pattern and statement must agree.
  EXPECT_EQ(build_like_pattern("50%"), "%50\\%%");
  EXPECT_EQ(build_like_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(build_like_pattern("c:\\x"), "%c:\\\\x%");
  // An empty query gives a pattern that matches any text.
  EXPECT_EQ(build_like_pattern(""), "%%");
  // Trimming covers Unicode spaces such as U+3000 and U+00A0, not just ASCII ones.
  EXPECT_EQ(trim_query("\u3000 word \u00A0\n"), "word");
  EXPECT_EQ(trim_query("   "), "");
  // NUL never reaches LIKE from either side: dropped from the query before trimming, and from the stored key.
  EXPECT_EQ(trim_query(std::string(" \0a\0b\0 ", 7)), "ab");
  // The explicit length is needed, since a string built from the bare literal would stop at the
  // NUL and be empty from the start.
  EXPECT_EQ(trim_query(std::string("\0", 1)), "");
  EXPECT_EQ(fold_search_text({std::string("A\0B", 3), std::string("\0", 1), "C"}), "abc");
}

TEST(HistoryText, OnlyBareFileNamesResolveIntoTheAudioFolder) {
  const std::filesystem::path audio = "/data/Murmia/audio";
  struct Case {
    const char* stored;
    bool accepted;
  };
  // Backslash and drive forms are refused on every platform, even where they would be legal file
  // names. "..wav" passes because only the exact names "." and ".." are special.
  const Case cases[] = {
      {"abc.raw.wav", true}, {"name with spaces.wav", true},
      {"..wav", true},       {"", false},
      {".", false},          {"..", false},
      {"../x.wav", false},   {"a/b.wav", false},
      {"a\\b.wav", false},   {"/etc/passwd", false},
      {"\\x.wav", false},    {"C:x.wav", false},
      {"C:\\x.wav", false},  {"\\\\server\\share\\x.wav", false},
      {"x.wav/", false},     {"x.wav\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto resolved = resolve_audio_file(audio, c.stored);
    EXPECT_EQ(resolved.has_value(), c.accepted);
    if (resolved) {
      // Joining with an absolute path discards the left side, so "/etc/passwd" would leave the
      // audio folder; that is why such names must be refused before the join.
      EXPECT_EQ(*resolved, audio / c.stored);
    }
  }
}

TEST(HistoryText, UuidTextForms) {
  const std::string canonical = "6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6";
  // Upper case, braces, a urn:uuid: prefix in either case and missing hyphens all reduce to one
  // lower-case hyphenated text, so equal ids compare equal as strings.
  for (std::string_view form :
       {"6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6", "6F1C2A1E-3B4D-4C5E-8F60-718293A4B5C6",
        "{6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6}", "urn:uuid:6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6",
        "URN:UUID:6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6", "6f1c2a1e3b4d4c5e8f60718293a4b5c6"}) {
    EXPECT_EQ(canonical_uuid_text(form), canonical) << form;
  }
  // The forms do not combine freely: braces need the hyphenated text inside. One digit too few, a
  // wrong separator or a leading path is refused, not repaired.
  for (std::string_view form : {"", "6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c", "{6f1c2a1e3b4d4c5e8f60718293a4b5c6}",
                                "6f1c2a1e-3b4d-4c5e-8f60_718293a4b5c6", "g f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6",
                                "../6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6"}) {
    EXPECT_FALSE(canonical_uuid_text(form)) << form;
  }
}

TEST(HistoryText, RecordingJsonHasEveryKeyInOrder) {
  HistoryRecording r;
  r.id = "id-1";
  r.created_at = at(2026, 1, 2, 3, 4, 5);
  r.updated_at = at(2026, 1, 2, 3, 4, 5, 120'000'000);
  r.provider = "openrouter";
  r.model = "m";
  std::string out;
  serialize_recording(r, out);
  // Unset values are written as null, not left out, and this full comparison fixes the key order.
  // The checks further down search for single keys only.
  EXPECT_EQ(out,
            R"({"id":"id-1","createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05.120Z",)"
            R"("durationMs":0,"rawAudioPath":null,"processedAudioPath":null,"transcript":null,"status":"processing",)"
            R"("provider":"openrouter","model":"m","attemptCount":0,"lastErrorCode":null,"lastErrorMessage":null,)"
            R"("requestStartedAt":null,"completedAt":null,"usageJson":null,"cost":null,"generationId":null,)"
            R"("latencyMs":null})");

  r.duration_ms = -5;
  r.transcript = "say \"hi\"\\\n\x01";
  r.status = RecordingStatus::interrupted;
  r.completed_at = at(2026, 1, 2, 3, 4, 5, 1'500);
  r.usage_json = R"({"cost":1})";
  r.latency_ms = 42;
  struct CostCase {
    double cost;
    const char* text;
  };
  // Numbers use the shortest digits that read back to the same double, with ".0" added to whole
  // values in plain form. Plain form holds from 0.0001 up to 1e15; 0.00001 and 1e16 take an
  // exponent, without a plus sign or padding. Infinity and NaN become null because JSON has no
  // number for them.
  const CostCase costs[] = {{0.0005, "0.0005"},
                            {2, "2.0"},
                            {0.1 + 0.2, "0.30000000000000004"},
                            {1e-7, "1e-7"},
                            {1e21, "1e21"},
                            // Where the plain form gives way to the exponent, at both ends.
                            {0.0001, "0.0001"},
                            {0.00001, "1e-5"},
                            {-0.000015, "-1.5e-5"},
                            {1e15, "1000000000000000.0"},
                            {1e16, "1e16"},
                            {-0.0, "-0.0"},
                            {std::numeric_limits<double>::infinity(), "null"},
                            {std::nan(""), "null"}};
  for (const CostCase& c : costs) {
    r.cost = c.cost;
    // Cleared so that the search cannot find a cost left from an earlier round.
    out.clear();
    serialize_recording(r, out);
    // The trailing comma makes the match whole; without it "0.0001" would also match 0.00012.
    EXPECT_NE(out.find(std::string("\"cost\":") + c.text + ","), std::string::npos) << out;
  }
  // These checks read the object from the last round, as only the cost changed between rounds. The
  // negative duration is written as it stands.
  EXPECT_NE(out.find(R"("durationMs":-5,)"), std::string::npos);
  EXPECT_NE(out.find(R"("transcript":"say \"hi\"\\\n\u0001")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("status":"interrupted")"), std::string::npos);
  EXPECT_NE(out.find(R"("completedAt":"2026-01-02T03:04:05.000001500Z")"), std::string::npos);
  // The usage text is embedded as a JSON string with its quotes escaped, not as a nested object.
  EXPECT_NE(out.find(R"("usageJson":"{\"cost\":1}")"), std::string::npos);
  EXPECT_NE(out.find(R"("latencyMs":42})"), std::string::npos);
}

}  // namespace
}  // namespace murmia::history::testing
