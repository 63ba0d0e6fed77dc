// The history, statistics and storage commands as the pages call them: through the dispatcher, on a real history
// file and real WAV files in the audio folder.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "app/history/history_commands.h"
#include "audio/wav_file.h"
#include "commands/commands_fixture.h"
#include "core/rfc3339.h"
#include "core/uuid.h"
#include "history/audio_file.h"
#include "history/filter_preview.h"
#include "history/history_page.h"
#include "history/staged_delete.h"
#include "history/usage_statistics.h"
#include "history_fixture.h"
#include "support/fault_fs_scope.h"
#include "support/log_capture.h"
#include "support/time_zone.h"

namespace murmia::commands::testing {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

// The number fills the last group, padded to twelve digits: 7 gives
// 00000000-0000-4000-8000-000000000007. Different numbers give different ids, and their text sorts
// in number order.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// A 44-byte header as any writer may have made it, with `data_bytes` declared.
std::string wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t format,
                       std::uint32_t data_bytes) {
  std::string h;
  auto u16 = [&](std::uint16_t v) { h.push_back(char(v & 0xff)), h.push_back(char(v >> 8)); };
  // WAV numbers are little-endian, whatever the machine: 16 is written as the bytes 10 00 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(char((v >> (8 * i)) & 0xff));
  };
  h += "RIFF";
  // The RIFF size leaves out its own first eight bytes, so a 44-byte header adds 36 to the data
  // size.
  u32(data_bytes + 36);
  h += "WAVEfmt ";
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per frame: 48000 Hz mono at 16 bits gives 96000 and 2.
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  h += "data";
  u32(data_bytes);
  return h;
}

// Binary mode keeps a 0x0A byte in the header or samples from being widened to two bytes where
// text mode translates line ends.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A tone of `samples` at `rate`, written by the program's own WAV writer.
void write_tone(const fs::path& path, std::uint32_t rate, std::size_t samples) {
  std::vector<float> tone(samples);
  for (std::size_t i = 0; i < samples; ++i) tone[i] = 0.5f * static_cast<float>(std::sin(0.05 * double(i)));
  // A failed ASSERT leaves only this helper, so the calling test goes on and reports its own
  // failures as well.
  ASSERT_TRUE(audio::write_wav_file(path, rate, tone).has_value());
}

// A silent file of exactly `samples` at `rate` (sparse on disk).
void write_silence(const fs::path& path, std::uint32_t rate, std::uint64_t samples) {
  // Each sample takes two bytes, and the header's sizes are 32-bit, so 2 * samples + 36 must fit
  // in 32 bits. Growing the file then fills the data with zeros, which are silent samples.
  write_file(path, wav_header(1, rate, 16, 1, static_cast<std::uint32_t>(2 * samples)));
  fs::resize_file(path, 44 + 2 * samples);
}

// The parts are inserted without JSON escaping, and callers compare the result as text. It
// therefore fits only details without quotes, backslashes or control characters; staged paths are
// checked on the parsed answer instead.
std::string error_json(std::string_view code, std::string_view detail) {
  return fmt::format(R"({{"code":"{}","detail":"{}"}})", code, detail);
}

// Whether `text` is exactly `head`, then a staged file's name (`staged_prefix`, the path of the file as staged
// without its staging id, followed by the id's 36 characters of lower-case hex digits and dashes), then `tail`. The
// parts are compared as plain text, so a path's backslashes and brackets stand for themselves.
::testing::AssertionResult names_staged_file(const std::string& text, const std::string& head,
                                             const std::string& staged_prefix, const std::string& tail) {
  const std::string before = head + staged_prefix;
  constexpr std::size_t id_length = 36;
  auto failure = [&](std::string_view why) {
    return ::testing::AssertionFailure() << "\"" << text << "\" " << why << " (expected \"" << before << "<"
                                         << id_length << " characters of [-0-9a-f]>" << tail << "\")";
  };
  // The length is checked first because the later steps rely on it: once it matches, each offset
  // and the 36-character slice lie inside `text`.
  if (text.size() != before.size() + id_length + tail.size()) return failure("has not the expected length");
  if (text.compare(0, before.size(), before) != 0) return failure("does not start with the head and staged path");
  if (text.compare(before.size() + id_length, tail.size(), tail) != 0) return failure("does not end with the tail");
  const std::string_view id = std::string_view(text).substr(before.size(), id_length);
  if (id.find_first_not_of("-0123456789abcdef") != std::string_view::npos) return failure("has no staging id");
  return ::testing::AssertionSuccess();
}

class HistoryCommands : public CommandsTest {
 protected:
  void SetUp() override { set_up(); }

  fs::path audio() const { return dir.path() / "audio"; }

  // Puts in a row only. The audio names are stored as given and no file is made, so a test can
  // store a name that is missing, absolute or outside the folder. The insertion is checked with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  history::HistoryRecording add(const std::string& id, std::optional<std::string> raw = std::nullopt,
                                std::optional<std::string> processed = std::nullopt,
                                system_clock::time_point at = system_clock::now()) {
    history::HistoryRecording row;
    row.id = id;
    row.created_at = row.updated_at = at;
    row.provider = "openrouter";
    row.model = "m";
    row.raw_audio_path = std::move(raw);
    row.processed_audio_path = std::move(processed);
    auto h = ctx->history().lock();
    EXPECT_TRUE(history::insert_recording(*h, row).has_value());
    return row;
  }
  // Turns the row into a tombstone: it stays in the recordings table, but the history list leaves
  // it out.
  void cancel(const std::string& id) {
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::mark_recording_cancelled(*h, id).has_value());
  }
  // For commands that answer later. If no answer comes, status 0 and the text "no answer" stand in
  // for it, so the caller's comparison fails with a readable message instead of reading an empty
  // optional.
  platform::IpcAnswer task(const std::string& command, const std::string& args) {
    return start(command, args).wait().value_or(platform::IpcAnswer{0, "", "no answer"});
  }
  std::vector<std::string> db_rows(const std::string& sql) {
    // Reads the database file directly, so a test sees what was stored and not what a command
    // chooses to report.
    history::testing::RawDb raw(dir.path() / "history.sqlite");
    return raw.rows(sql);
  }
  // Counts through the command itself, over a window from two hours back to one hour ahead. A row
  // added at the present moment falls inside it, one dated three hours back does not.
  std::int64_t dictations_counted() {
    const auto now = system_clock::now();
    auto answer = call("get_usage_statistics", nlohmann::json{{"start", stamp(now - std::chrono::hours(2))},
                                                              {"end", stamp(now + std::chrono::hours(1))}}
                                                   .dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body)["dictations"].get<std::int64_t>();
  }
  static std::string stamp(system_clock::time_point t) {
    // Whole seconds only, so the text has no fraction and ends in a single Z, which the offset
    // test cuts off.
    return format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(t), 0);
  }
  std::vector<std::string> audio_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(audio())) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare as a fixed list. Folders
    // are in it too.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(HistoryCommands, ListHistoryAnswersTheNewest200ListedRecordingsAndGetRecordingNullForAnUnknownId) {
  const auto now = system_clock::now();
  // Each row is one second older than the one before it, so the number in the id is also its place
  // in the newest-first order.
  for (int i = 0; i < 205; ++i) add(uuid(i), std::nullopt, std::nullopt, now - std::chrono::seconds(i));
  cancel(uuid(1));  // a tombstone among the newest

  auto listed = call("list_history");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto items = nlohmann::json::parse(listed.body);
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[0]["id"], uuid(0));
  EXPECT_EQ(items[1]["id"], uuid(2));
  // With row 1 left out, the 200 places go to row 0 and rows 2 to 200. The tombstone takes up no
  // place in the limit, which would otherwise end the list at row 199.
  EXPECT_EQ(items[199]["id"], uuid(200));
  EXPECT_EQ(items[0]["status"], "processing");

  // An id that finds nothing is a normal answer here, not an error, even when it is no UUID.
  EXPECT_EQ(call("get_recording", R"({"id":"nobody"})").body, "null");
  EXPECT_EQ(nlohmann::json::parse(call("get_recording", fmt::format(R"({{"id":"{}"}})", uuid(3))).body)["id"], uuid(3));
  // Refused before the body: no id.
  EXPECT_EQ(call("get_recording", "{}").status, 400);
}

TEST_F(HistoryCommands, DeletingFromTheHistoryStopsTheStatisticsCountingItWhileARetentionDeletionDoesNot) {
  auto by_page = add(uuid(1), uuid(1) + ".raw.wav");
  auto by_retention = add(uuid(2));
  write_tone(audio() / (uuid(1) + ".raw.wav"), 48000, 480);
  ASSERT_EQ(dictations_counted(), 2);

  EXPECT_EQ(call("delete_history_item", fmt::format(R"({{"id":"{}"}})", uuid(1))).body, "null");
  {
    // This deletion bypasses the command and calls the history function directly. The block lets
    // go of the history lock before the next command runs.
    auto h = ctx->history().lock();
    ASSERT_EQ(history::delete_recording_with_staged_audio(*h, audio(), by_retention), history::DeleteOutcome::deleted);
  }
  EXPECT_EQ(dictations_counted(), 1);
  // The usage entry outlives its recording: row 2 is gone from the history but still counted.
  EXPECT_EQ(db_rows("SELECT recording_id FROM usage_dictations"), std::vector<std::string>{uuid(2)});
  EXPECT_TRUE(audio_names().empty());
}

TEST_F(HistoryCommands, AStagedFileThatCannotBeRemovedLeavesTheRowsDeletedAndNamesTheFile) {
  add(uuid(1), uuid(1) + ".raw.wav");
  write_tone(audio() / (uuid(1) + ".raw.wav"), 48000, 480);
  murmia::testing::FaultFsScope faults;
  // The glob matches only the staged name, so moving the file aside still works and only the
  // removal after it fails.
  faults->add_rule({.op = platform::FsOp::remove_file,
                    .path_glob = "*.murmia-delete-pending-*",
                    .nth = 0,
                    .text = "held by another program"});

  auto answer = call("delete_history_item", fmt::format(R"({{"id":"{}"}})", uuid(1)));
  ASSERT_EQ(answer.status, 400);
  auto error = nlohmann::json::parse(answer.body);
  EXPECT_EQ(error["code"], "StorageFailed");
  // The staged name is the original name, a marker and an id made during the deletion. Only the
  // part before the id can be known in advance.
  const std::string staged_prefix = (audio() / (uuid(1) + ".raw.wav.murmia-delete-pending-")).string();
  EXPECT_TRUE(names_staged_file(error["detail"].get<std::string>(),
                                "history was deleted, but audio cleanup is pending: ", staged_prefix,
                                ": held by another program"));
  // The answer is an error, yet the change is still announced, because the rows are already gone
  // and the pages must reload.
  EXPECT_EQ(events->named("history://changed").size(), 1u);
  EXPECT_TRUE(db_rows("SELECT id FROM recordings").empty());
  EXPECT_TRUE(db_rows("SELECT recording_id FROM usage_dictations").empty());
}

TEST_F(HistoryCommands, ARowWithAnAbsoluteStoredPathIsDeletedAndTheOutsideFileKept) {
  const fs::path outside = dir.path() / "outside.wav";
  write_tone(outside, 48000, 480);
  // The stored name is an absolute path to a real file, so if the deletion followed it, the file
  // would disappear.
  add(uuid(1), outside.string());
  EXPECT_EQ(call("delete_history_item", fmt::format(R"({{"id":"{}"}})", uuid(1))).body, "null");
  EXPECT_TRUE(db_rows("SELECT id FROM recordings").empty());
  EXPECT_TRUE(fs::exists(outside));
  // A second attempt finds no row.
  EXPECT_EQ(call("delete_history_item", fmt::format(R"({{"id":"{}"}})", uuid(1))).body,
            error_json("StorageFailed", "not found"));
}

class StatisticsCommand : public HistoryCommands {
 protected:
  void SetUp() override {
    // The zone is set before the base SetUp, so the context is already built under it. New York
    // matches neither UTC nor the +03:00 used below, so an answer that leaned on local time would
    // have a chance to show.
    zone.emplace("America/New_York");
    HistoryCommands::SetUp();
  }
  void TearDown() override { zone.reset(); }
  std::optional<murmia::testing::ScopedTimeZone> zone;
};

TEST_F(StatisticsCommand, OneInstantWrittenWithAnOffsetOrZAnswersAlikeAndBadRangesAnswerTheParsersTexts) {
  // Rounded to whole seconds because the stamps carry no fraction; the range ends then equal the
  // instants the test reasons about.
  const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  add(uuid(1), std::nullopt, std::nullopt, now - std::chrono::minutes(30));
  add(uuid(2), std::nullopt, std::nullopt, now - std::chrono::hours(3));  // before both ranges
  // The same instant three hours east of UTC.
  auto east = [](system_clock::time_point t) {
    // The clock reading moves three hours ahead and the offset takes them back: 12:00:00Z becomes
    // 15:00:00+03:00. If the offset were dropped, the range would start two hours from now and the
    // count would be 0, not 1.
    std::string text = stamp(t + std::chrono::hours(3));
    return text.substr(0, text.size() - 1) + "+03:00";
  };
  const auto from = now - std::chrono::hours(1);
  const auto to = now + std::chrono::hours(1);
  auto in_z = call("get_usage_statistics", nlohmann::json{{"start", stamp(from)}, {"end", stamp(to)}}.dump());
  auto with_offset = call("get_usage_statistics", nlohmann::json{{"start", east(from)}, {"end", east(to)}}.dump());
  ASSERT_EQ(in_z.status, 200) << in_z.body;
  EXPECT_EQ(with_offset.body, in_z.body);
  EXPECT_EQ(nlohmann::json::parse(in_z.body)["dictations"], 1);

  // The expected text is taken from the parser itself, so this checks that the command passes it
  // on unchanged rather than fixing its wording.
  const auto word = history::parse_statistics_range("yesterday", stamp(to));
  ASSERT_FALSE(word.has_value());
  EXPECT_EQ(call("get_usage_statistics", nlohmann::json{{"start", "yesterday"}, {"end", stamp(to)}}.dump()).body,
            error_json("StorageFailed", word.error().detail()));
  // Equal ends make an empty range, which is refused, although the two-hour range above is
  // answered.
  EXPECT_EQ(call("get_usage_statistics", nlohmann::json{{"start", stamp(to)}, {"end", stamp(to)}}.dump()).body,
            error_json("StorageFailed", "statistics range must be 1-90 days"));
  auto missing = call("get_usage_statistics", nlohmann::json{{"start", stamp(from)}}.dump());
  EXPECT_EQ(missing.status, 400);
  // A missing argument is refused with a bare JSON string, not with the code and detail object
  // that a failing command answers.
  EXPECT_EQ(missing.body.front(), '"') << missing.body;
}

TEST_F(HistoryCommands, AudioResolutionAndPreviewTable) {
  const fs::path outside = dir.path() / "outside.wav";
  write_tone(outside, 48000, 4800);
  write_tone(audio() / "good.raw.wav", 48000, 4800);
  // Header and data agree in this file and the next two, so the format alone is what can be
  // refused. The 24-bit file holds 100 samples of three bytes.
  write_file(audio() / "stereo.wav", wav_header(2, 48000, 16, 1, 400) + std::string(400, '\0'));
  write_file(audio() / "44k.wav", wav_header(1, 44100, 16, 1, 400) + std::string(400, '\0'));
  write_file(audio() / "24bit.wav", wav_header(1, 48000, 24, 1, 300) + std::string(300, '\0'));
  // Declares 4000 bytes of data but holds 400, a tenth of them.
  write_file(audio() / "claims.wav", wav_header(1, 48000, 16, 1, 4000) + std::string(400, '\0'));
  write_file(audio() / "empty.wav", wav_header(1, 48000, 16, 1, 0));
  // The longest accepted recording and one a single sample longer pin the exact limit. The 16 kHz
  // file is checked against a sample limit of its own.
  write_silence(audio() / "longest.wav", 48000, audio::capture_frame_limit);
  write_silence(audio() / "too-long.wav", 48000, audio::capture_frame_limit + 1);
  write_silence(audio() / "too-long-16k.wav", 16000, audio::upload_sample_limit + 1);
  // These odd names are made as real, playable files, as is a/b below. A refusal then comes from
  // the form of the name and not from a file that is not there.
  write_tone(audio() / "C:x", 48000, 480);
  write_tone(audio() / "a\\b", 48000, 480);
  fs::create_directories(audio() / "a");
  write_tone(audio() / "a" / "b", 48000, 480);
  fs::create_directories(audio() / "folder.wav");
  // The link leads to a valid tone, so only its place outside the folder can make it fail.
  fs::create_symlink(outside, audio() / "link.wav");
  const std::string good = fs::canonical(audio() / "good.raw.wav").string();
  const std::string not_found = error_json("StorageFailed", "not found");
  const std::string missing = error_json("StorageFailed", "audio missing");
  const std::string escaped = error_json("StorageFailed", "audio path escaped");
  const std::string format = error_json("AudioProcessingFailed", "expected mono PCM16 audio at 48kHz or 16kHz");
  const std::string duration = error_json("AudioProcessingFailed", "invalid WAV duration");
  // This error carries no detail, so it is written out here instead of going through error_json.
  const std::string too_large = R"({"code":"RecordingTooLarge"})";

  // An empty `url` means the address command is not asked for that row. With `insert` off no
  // recording is added, so the id is unknown to both commands.
  struct Case {
    const char* name;
    std::optional<std::string> processed;
    std::optional<std::string> raw;
    std::string url;  // the answer, "@good" for the good file's canonical path
    std::string api;  // the answer, "@wav" for a preview
    bool insert = true;
  };
  // The processed name is tried first. If it is missing, a folder or not a plain name, the raw
  // name gets its turn; a link that leaves the folder ends the search with an error even though
  // the raw file would play. With nothing to play, the address is null but the preview is an
  // error.
  const std::vector<Case> cases = {
      {"unknown id", std::nullopt, std::nullopt, not_found, not_found, false},
      {"no names", std::nullopt, std::nullopt, "null", missing},
      {"processed missing, raw plays", "gone.wav", "good.raw.wav", "@good", "@wav"},
      {"folder part", "a/b", std::nullopt, "null", missing},
      {"backslash", "a\\b", std::nullopt, "null", missing},
      {"parent step", "..", std::nullopt, "null", missing},
      {"drive", "C:x", std::nullopt, "null", missing},
      {"folder skipped", "folder.wav", "good.raw.wav", "@good", "@wav"},
      {"link out", "link.wav", "good.raw.wav", escaped, escaped},
      {"stereo", "stereo.wav", std::nullopt, "", format},
      {"44.1 kHz", "44k.wav", std::nullopt, "", format},
      {"24-bit", "24bit.wav", std::nullopt, "", format},
      {"more samples claimed than held", "claims.wav", std::nullopt, "", duration},
      {"no samples", "empty.wav", std::nullopt, "", duration},
      {"longest accepted", "longest.wav", std::nullopt, "", "@wav"},
      {"one sample more", "too-long.wav", std::nullopt, "", too_large},
      {"16 kHz past the duration limit", "too-long-16k.wav", std::nullopt, "", too_large},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets an id of its own, from 101 on, so no row can find a recording that an earlier
    // one added.
    const std::string id = uuid(++n);
    // The table lists the processed name before the raw one, while `add` takes the raw one first.
    if (c.insert) add(id, c.raw, c.processed);
    const std::string args = fmt::format(R"({{"id":"{}"}})", id);
    if (!c.url.empty()) {
      auto url = call("recording_audio_url", args);
      // The good path is dumped as JSON, so the comparison holds with quotes and escapes included.
      EXPECT_EQ(url.body, c.url == "@good" ? nlohmann::json(good).dump() : c.url);
    }
    auto preview = task("recording_api_audio", args);
    if (c.api == "@wav") {
      EXPECT_EQ(preview.status, 200);
      EXPECT_EQ(preview.body.substr(0, 4), "RIFF");
    } else {
      EXPECT_EQ(preview.body, c.api);
    }
  }
}

// A user who plays a recording again the moment its preview arrives, or another after one that failed, is never
// told that a preview is still being prepared: the one-at-a-time guard is free once the answer is back.
TEST_F(HistoryCommands, PlayAgainRightAfterTheAnswerIsPrepared) {
  write_tone(audio() / "good.raw.wav", 48000, 4800);
  write_file(audio() / "stereo.wav", wav_header(2, 48000, 16, 1, 400) + std::string(400, '\0'));
  add(uuid(1), "good.raw.wav");
  add(uuid(2), std::nullopt, "stereo.wav");
  const std::string good = fmt::format(R"({{"id":"{}"}})", uuid(1));
  const std::string bad = fmt::format(R"({{"id":"{}"}})", uuid(2));
  // Each round asks after a success, after another success and, from the second round on, after a
  // failure. A guard freed slightly too late would fail only now and then, which is why the rounds
  // repeat.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto played = task("recording_api_audio", good);
    EXPECT_EQ(played.status, 200) << played.body;
    auto again = task("recording_api_audio", good);
    EXPECT_EQ(again.status, 200) << again.body;
    auto refused = task("recording_api_audio", bad);
    EXPECT_EQ(refused.body, error_json("AudioProcessingFailed", "expected mono PCM16 audio at 48kHz or 16kHz"));
  }
}

TEST_F(HistoryCommands, WithCompressionOffThePreviewIsTheWholeRecordingAt16kHz) {
  ctx->settings().lock()->silence_compression.enabled = false;
  // Two seconds at 48 kHz with a long silent middle, which compression would shorten.
  std::vector<float> samples(96000, 0.0f);
  // A tenth of a second of sound at each end (4800 samples) leaves 86400 silent samples between
  // them, or 1.8 seconds.
  for (std::size_t i = 0; i < 4800; ++i) samples[i] = samples[96000 - 1 - i] = 0.25f;
  ASSERT_TRUE(audio::write_wav_file(audio() / "r.raw.wav", 48000, samples).has_value());
  add(uuid(1), "r.raw.wav");
  auto preview = task("recording_api_audio", fmt::format(R"({{"id":"{}"}})", uuid(1)));
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Two seconds at 16 kHz are 32000 samples of two bytes, so 64000 bytes, and 64044 with the
  // header.
  const std::uint32_t data_bytes = 2 * 32000;
  EXPECT_EQ(preview.body.size(), 44u + data_bytes);
  EXPECT_EQ(preview.body.substr(0, 44), wav_header(1, 16000, 16, 1, data_bytes));

  // With compression on (the default), the silent middle is shortened.
  ctx->settings().lock()->silence_compression = {.enabled = true, .max_pause_ms = 500};
  auto shortened = task("recording_api_audio", fmt::format(R"({{"id":"{}"}})", uuid(1)));
  ASSERT_EQ(shortened.status, 200);
  // The 1.8 seconds of silence are far beyond the 500 ms pause allowed, so the result must shrink.
  // The exact length is left open.
  EXPECT_LT(shortened.body.size(), preview.body.size());
}

TEST_F(HistoryCommands, OnePreviewAtATimeAndAFailedLookupGivesThePermitBack) {
  write_tone(audio() / "r.raw.wav", 48000, 4800);
  add(uuid(1), "r.raw.wav");
  const std::string args = fmt::format(R"({{"id":"{}"}})", uuid(1));
  {
    // The test takes the permit itself, which makes the command see a preview in progress without
    // any timing. The end of the block gives it back.
    auto running = app_history::AudioPreviewPermit::try_take();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(task("recording_api_audio", args).body,
              error_json("AudioProcessingFailed", "another audio preview is being prepared"));
  }
  // The lookup fails after the permit is free again; the success on the next line shows that this
  // failure did not keep it.
  EXPECT_EQ(task("recording_api_audio", R"({"id":"nobody"})").body, error_json("StorageFailed", "not found"));
  EXPECT_EQ(task("recording_api_audio", args).status, 200);
  EXPECT_TRUE(app_history::AudioPreviewPermit::try_take().has_value());
}

TEST_F(CommandsTest, ADataFolderWhoseNameIsNotUtf8StillPreviews) {
  // The bytes FF and FE cannot occur in UTF-8, so this folder name has no exact form as JSON text.
  const fs::path data = dir.path() / "data-\xff\xfe";
  fs::create_directories(data / "audio");
  auto store = history::open_history_database(data / "history.sqlite");
  ASSERT_TRUE(store.has_value());
  // A second context, on a database inside the oddly named folder, takes the place of the
  // fixture's. It must be managed before the calls below, which are meant to work on it.
  ctx = std::make_shared<session::AppContext>(
      session::AppContextInit{data, settings::default_app_settings(), false, std::move(*store), 0});
  app.manage(ctx);
  write_tone(data / "audio" / "r.raw.wav", 48000, 4800);
  history::HistoryRecording row;
  row.id = uuid(1);
  row.created_at = row.updated_at = system_clock::now();
  row.raw_audio_path = "r.raw.wav";
  {
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::insert_recording(*h, row).has_value());
  }
  const std::string args = fmt::format(R"({{"id":"{}"}})", uuid(1));
  auto url = nlohmann::json::parse(call("recording_audio_url", args).body).get<std::string>();
  // Each bad byte is shown as U+FFFD, which is EF BF BD in UTF-8. The address therefore no longer
  // names the real folder, while the preview below still opens the file and so cannot depend on
  // that text.
  EXPECT_NE(url.find("data-\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << url;
  auto preview = start("recording_api_audio", args).wait();
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->status, 200) << preview->body;
  EXPECT_EQ(preview->body.substr(0, 4), "RIFF");
}

class DeleteAll : public HistoryCommands {
 protected:
  void SetUp() override {
    HistoryCommands::SetUp();
    history::testing::RawDb raw(dir.path() / "history.sqlite");
    // The old generation and the run id below are marks: a full reset must replace the first and
    // clear the second, while a partial deletion must leave both alone.
    raw.exec("INSERT OR REPLACE INTO usage_meta(key,value) VALUES('compare-generation','old')");
    auto compare = ctx->comparison().compare_record();
    compare.run_id = "run-1";
    ctx->comparison().set_compare_record(std::move(compare));
  }
  // If the row is missing, `at` throws and the test fails instead of comparing an empty value.
  std::string generation() { return db_rows("SELECT value FROM usage_meta WHERE key='compare-generation'").at(0); }
};

TEST_F(DeleteAll, WhileATranscriptionRunsItsRecordingAndTheAudioWorkFilesStay) {
  const auto now = system_clock::now();
  add(uuid(1), uuid(1) + ".raw.wav", std::nullopt, now);
  add(uuid(2), uuid(2) + ".raw.wav", std::nullopt, now - std::chrono::seconds(1));
  for (int i : {1, 2}) write_tone(audio() / (uuid(i) + ".raw.wav"), 48000, 480);
  write_tone(audio() / "filter-sample.wav", 48000, 480);
  write_tone(audio() / "model-compare.1.wav", 16000, 160);
  // The claim marks recording 1 as being transcribed, and that alone separates this run from an
  // idle one.
  ctx->recordings().claim_transcription(RecordingId(uuid(1)));

  auto answer = call("delete_all_history");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The recording in use is listed as failed under its id. The shared work files get one fixed
  // text between them, however many there are.
  EXPECT_EQ(answer.body,
            fmt::format(R"({{"deleted":["{}"],"failed":["{}","active audio samples"]}})", uuid(2), uuid(1)));
  EXPECT_EQ(audio_names(),
            (std::vector<std::string>{uuid(1) + ".raw.wav", "filter-sample.wav", "model-compare.1.wav"}));
  // Only the deleted recording's usage went; no reset.
  EXPECT_EQ(db_rows("SELECT recording_id FROM usage_dictations"), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(generation(), "old");
  EXPECT_EQ(ctx->comparison().compare_record().run_id, std::optional<std::string>("run-1"));
  EXPECT_EQ(events->named("history://changed").size(), 1u);
}

TEST_F(DeleteAll, WhenIdleEverythingDeletableGoesAndUsageIsResetInFull) {
  const auto now = system_clock::now();
  const std::string staged_fails = uuid(1), tombstone = uuid(2), plain = uuid(3);
  add(staged_fails, staged_fails + ".raw.wav", std::nullopt, now);
  add(tombstone, std::nullopt, std::nullopt, now - std::chrono::seconds(1));
  cancel(tombstone);
  add(plain, plain + ".raw.wav", plain + ".processed.wav", now - std::chrono::seconds(2));
  // The tombstone's row stores no audio name, so only the id in the file's name ties this file to
  // it.
  for (const auto& name : {staged_fails + ".raw.wav", tombstone + ".raw.wav", plain + ".raw.wav",
                           plain + ".processed.wav", std::string("filter-sample.wav"),
                           std::string("filter-preview-original.wav.tmp"), std::string("filter-preview-x.wav"),
                           std::string("model-compare.1.wav"), std::string("model-compare.2.listen.wav")}) {
    write_tone(audio() / name, 48000, 480);
  }
  auto preview_id = parse_uuid("6f9619ff-8b86-4d11-b42d-00c04fc964ff");
  // Preview files named by the program for a real id are removed, whereas filter-preview-x.wav,
  // which carries no such id, is still there at the end.
  for (const auto& name : history::format_filter_preview_names(*preview_id)) write_tone(audio() / name, 48000, 48);
  // A folder with a work file's prefix cannot be removed as a file. It stays and is reported by
  // its path.
  fs::create_directories(audio() / "model-compare.dir");
  ctx->aux().set_preview_generation(7);

  murmia::testing::FaultFsScope faults;
  // Two different failures are set up: the tombstone's file is held open, and the newest
  // recording's file can be staged but not removed afterwards.
  faults->hold_open(audio() / (tombstone + ".raw.wav"));
  faults->add_rule({.op = platform::FsOp::remove_file,
                    .path_glob = "*" + staged_fails + ".raw.wav.murmia-delete-pending-*",
                    .nth = 0,
                    .text = "held by another program"});
  murmia::testing::LogCapture log;

  auto answer = call("delete_all_history");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto outcome = nlohmann::json::parse(answer.body);
  // The newest recording counts as deleted although its staged file remains, so it appears in both
  // lists: here by id, below by its clean-up text.
  EXPECT_EQ(outcome["deleted"], (nlohmann::json{staged_fails, plain}));
  ASSERT_EQ(outcome["failed"].size(), 3u) << answer.body;
  // Row order: the newest recording's clean-up text, then the tombstone, then the file clean-up.
  EXPECT_EQ(outcome["failed"][1], tombstone);
  // The list holds plain texts without a code, so the kind of error leads the message here; in the
  // single deletion it is a separate field.
  EXPECT_TRUE(names_staged_file(
      outcome["failed"][0].get<std::string>(), "Storage failed: history was deleted, but audio cleanup is pending: ",
      (audio() / (staged_fails + ".raw.wav.murmia-delete-pending-")).string(), ": held by another program"));
  EXPECT_EQ(outcome["failed"][2], (audio() / "model-compare.dir").string());

  auto left = audio_names();
  ASSERT_EQ(left.size(), 4u);
  // The staging id differs on every run, so this name is checked by its beginning and the other
  // three exactly.
  EXPECT_TRUE(left[0].starts_with(staged_fails + ".raw.wav.murmia-delete-pending-")) << left[0];
  EXPECT_EQ(std::vector<std::string>(left.begin() + 1, left.end()),
            (std::vector<std::string>{tombstone + ".raw.wav", "filter-preview-x.wav", "model-compare.dir"}));

  // The tombstone stays, suppressed; the ledgers are empty and comparison usage has a new generation.
  EXPECT_EQ(db_rows("SELECT id FROM recordings"), std::vector<std::string>{tombstone});
  EXPECT_TRUE(db_rows("SELECT 1 FROM usage_dictations UNION ALL SELECT 1 FROM usage_attempts").empty());
  // Suppression goes with the surviving row: the recordings that were deleted outright leave no
  // entry here.
  EXPECT_EQ(db_rows("SELECT recording_id FROM usage_suppressed"), std::vector<std::string>{tombstone});
  EXPECT_NE(generation(), "old");
  // The replacement must be a UUID in canonical form, not merely some other text.
  EXPECT_TRUE(history::canonical_uuid_text(generation()).has_value());
  // The generation was set to 7 before the run, so exactly one step is taken.
  EXPECT_EQ(ctx->aux().preview_generation(), 8u);
  EXPECT_EQ(ctx->comparison().compare_record().run_id, std::nullopt);
  EXPECT_FALSE(events->named("compare://state").empty());
  EXPECT_EQ(events->named("history://changed").size(), 1u);
  EXPECT_TRUE(log.contains("WARN murmia_lib::history::retention delete-all cancelled audio cleanup remains pending"));
  EXPECT_TRUE(log.contains("recording_id=" + tombstone));
}

TEST_F(DeleteAll, AnAbortedRunAnnouncesNothing) {
  add(uuid(1));
  {
    history::testing::RawDb raw(dir.path() / "history.sqlite");
    // Renaming the table makes the run fail on the database itself. The block closes this
    // connection before the command starts.
    raw.exec("ALTER TABLE recordings RENAME TO recordings_elsewhere");
  }
  auto answer = call("delete_all_history");
  EXPECT_EQ(answer.status, 400);
  EXPECT_THAT(answer.body, ::testing::HasSubstr(R"("code":"StorageFailed","detail":"no such table: recordings")"));
  // The event tells the pages to reload, and an aborted run has changed nothing for them to load.
  EXPECT_TRUE(events->named("history://changed").empty());
}

}  // namespace
}  // namespace murmia::commands::testing
