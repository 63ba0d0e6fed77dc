// Retention over a real "history.sqlite" and a real audio folder: the plan and its preview, the staged delete of
// one recording under injected file-system faults, the deletions of a confirmed preview, the orphan clean-up and
// the filter preview guard.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "history/filter_preview.h"
#include "history/orphan_audio.h"
#include "history/retention.h"
#include "history/staged_delete.h"
#include "history_fixture.h"
#include "json/text_reader.h"
#include "json/value_source.h"
#include "platform/testing/fault_fs.h"
#include "support/fault_fs_scope.h"
#include "support/links.h"
#include "support/log_capture.h"

namespace murmia::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixture_now;
using ::testing::HasSubstr;
using testing::HistoryTest;
using testing::RawDb;

// Judges an operation from up to three sides: the value it returns, the rows left in the database
// and the files left on disk. The fixture-based tests put rows in through the store and files in
// with plain standard-library calls, then run retention code over both. RawDb opens the same
// database file beside the store, so a trigger or a damaged column made there meets the store's
// next call. Injected faults last as long as their FaultFsScope. Ages count back from fixture_now,
// which lets a test place a recording a single nanosecond past a cutoff.
constexpr auto day = std::chrono::hours{24};
// A staged file is named by its home name, then this marker, then a unique tail, as in
// "keep.raw.wav" + marker + "u1". Held as a std::string so that the tests can join it to literals
// with +.
const std::string marker(delete_pending_marker);

// Owns one open store and an existing, empty audio folder per test. The base class provides the
// paths and the database, so it has to be built before open() runs in the initializer list.
class RetentionTest : public HistoryTest {
 protected:
  RetentionTest() : store(open()) { fs::create_directories(audio_dir()); }

  // Replaces a file that is already there. The content is filler, since the tests compare only
  // sizes and presence.
  void write_at(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  void write(const std::string& name, std::size_t bytes) { write_at(audio_dir() / name, bytes); }
  // Asks for the status of the name itself without following links, so a link whose target is gone
  // still counts as present.
  bool has(const std::string& name) const { return fs::exists(fs::symlink_status(audio_dir() / name)); }

  // A completed recording created `age` before now; its raw (and, when given, processed) file written with the
  // given sizes.
  HistoryRecording add(const std::string& id, std::chrono::nanoseconds age, std::optional<std::size_t> raw = 10,
                       std::optional<std::size_t> processed = std::nullopt) {
    // The record gets its raw path here whether or not a file follows. Passing nullopt for `raw`
    // therefore gives a row that names a missing file, while a processed path is set only together
    // with its file.
    HistoryRecording r = testing::make_recording(id, fixture_now - age);
    if (processed) {
      r.processed_audio_path = id + ".processed.wav";
      write(*r.processed_audio_path, *processed);
    }
    if (raw) write(*r.raw_audio_path, *raw);
    EXPECT_TRUE(insert_recording(store, r).has_value());
    return r;
  }
  // The assertion returns from this helper only. A failed insert marks the test as failed, but the
  // test body goes on.
  void insert(const HistoryRecording& r) { ASSERT_TRUE(insert_recording(store, r).has_value()); }
  bool row_exists(const std::string& id) {
    // Two layers: the outer result says whether the query worked, the inner optional whether the
    // row is there. A failed query is reported as a test failure and then reads as "no row".
    auto found = find_recording(store, id);
    EXPECT_TRUE(found.has_value());
    return found && found->has_value();
  }
  std::vector<std::string> staged_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(audio_dir())) {
      const std::string name = e.path().filename().string();
      // Looks for the marker anywhere in the name, so a staged file is found whatever its unique
      // tail is.
      if (name.find(marker) != std::string::npos) out.push_back(name);
    }
    return out;
  }
  // On an error it returns an empty list, which would equal an expected empty plan; the EXPECT on
  // the result keeps such a test from passing.
  std::vector<std::string> plan_ids(RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids = {},
                                    const ProtectedNames& names = {}) {
    auto preview = compute_retention_preview(store, audio_dir(), policy, limit, ids, names);
    EXPECT_TRUE(preview.has_value());
    return preview ? preview->recording_ids_to_delete : std::vector<std::string>{};
  }

  HistoryStore store;
};

TEST(RetentionDays, OnlyTheFiveDayTextsLimitAge) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> days;
  };
  // A text outside the known set gives no age limit and no error: "12d" is not read as twelve days
  // and "30D" fails on its case. An unknown setting thus deletes nothing for age.
  for (const Row& row : {Row{"30d", 30}, Row{"1d", 1}, Row{"90d", 90}, Row{"forever", std::nullopt},
                         Row{"", std::nullopt}, Row{"12d", std::nullopt}, Row{"30D", std::nullopt}}) {
    EXPECT_EQ(parse_retention_days(row.text).days, row.days) << row.text;
  }
}

TEST_F(RetentionTest, PreviewCountsProtectsAndSelectsOverARealFolder) {
  const std::string live = new_uuid_v4()->to_string();
  const std::string dead = new_uuid_v4()->to_string();
  add("old", 40 * day, 100, 50);
  add("edge", 30 * day, 10);         // created exactly at the cutoff: stays
  add("edge1", 30 * day + 1ns, 20);  // a nanosecond older: goes
  add("running", 50 * day, 30);      // being transcribed
  add("active", 60 * day, 40);       // the dictation under way, protected by its file name
  // The oldest row of all at 100 days, yet absent from the expected ids: a cancelled tombstone is
  // not an entry the plan deletes.
  HistoryRecording tomb = testing::make_recording("tomb", fixture_now - 100 * day);
  tomb.last_error_code = "Cancelled";
  insert(tomb);
  HistoryRecording outside = testing::make_recording("abs", fixture_now - 45 * day);
  // An absolute path outside the audio folder. The row is still planned by its age, but its 500
  // bytes enter neither the bytes to free nor the total.
  outside.raw_audio_path = (dir.path() / "outside.raw.wav").string();
  write_at(dir.path() / "outside.raw.wav", 500);
  insert(outside);
  write("model-compare.3.raw.wav", 5);            // a comparison clip, protected by name
  write("filter-preview.wav", 8);                 // the filter sample's own file: kept, counted
  write("filter-preview-" + live + ".wav", 3);    // a live generated preview: protected, counted
  write("filter-preview-" + dead + ".wav", 900);  // no guard holds it: the clean-up removes it
  write("orphan.wav", 1000);                      // no row names it: the clean-up removes it
  write("stray.raw.wav.tmp", 300);                // no raw name gives it: the clean-up removes it
  write("notes.txt", 77);
  // A folder whose name ends like an audio file, to show that the scan does not count it.
  fs::create_directories(audio_dir() / "sub.wav");

  const ProtectedIds ids{"running"};
  ProtectedNames names{"active.raw.wav", "model-compare.3.raw.wav"};
  // Adds all four names the preview may use, though only the plain ".wav" exists on disk. Names
  // without a file add nothing to the protected bytes.
  for (const auto& n : format_filter_preview_names(*parse_uuid(live))) names.insert(n);

  auto preview = compute_retention_preview(store, audio_dir(), parse_retention_days("30d"), std::nullopt, ids, names);
  ASSERT_TRUE(preview.has_value());
  // The ids run oldest first: 45 days, 40 days, then 30 days and a nanosecond. The three files are
  // the two of "old" and the one of "edge1", 100 + 50 + 20 = 170 bytes. The two protected entries
  // are "running" and "active"; the comparison clip and the live preview add 5 and 3 bytes but no
  // entry, giving 78. The total of 266 leaves out what the clean-up would remove and the text
  // file.
  const RetentionPreview expected{
      3, {"abs", "old", "edge1"}, 3, 170, 2, 30 + 40 + 5 + 3, 150 + 10 + 20 + 30 + 40 + 5 + 8 + 3};
  EXPECT_EQ(*preview, expected) << serialize_retention_preview(*preview);
  EXPECT_EQ(serialize_retention_preview(*preview),
            R"({"entriesToDelete":3,"recordingIdsToDelete":["abs","old","edge1"],"filesToDelete":3,)"
            R"("bytesToFree":170,"protectedEntries":2,"protectedBytes":78,"totalAudioBytes":266})");
  EXPECT_TRUE(fs::exists(dir.path() / "outside.raw.wav"));
}

// The three files make 300 bytes. The size pass drops the oldest recordings until the rest fits
// the limit, and does nothing when the protected files alone already reach it, since no deletion
// could then bring the folder under.
TEST_F(RetentionTest, SizePassNeedsMoreThanTheLimitAndRoomAboveTheProtectedBytes) {
  add("none", 9 * day, std::nullopt);  // no audio at all: never chosen by size
  add("a", 8 * day, 100);
  add("b", 7 * day, 100);
  add("c", 6 * day, 100);
  const RetentionPolicy forever{};
  // 300 is over 150; without "a" 200 remain, still over; without "b" 100 remain and the pass stops
  // before "c".
  EXPECT_EQ(plan_ids(forever, 150), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plan_ids(forever, 300), std::vector<std::string>{});  // remaining equals the limit
  EXPECT_EQ(plan_ids(forever, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(plan_ids(forever, 100, {"c"}), std::vector<std::string>{});  // protected bytes reach the limit
  // One byte of room above the 100 protected bytes is enough for the pass to run: 300, then 200,
  // then 100, which fits 101.
  EXPECT_EQ(plan_ids(forever, 101, {"c"}), (std::vector<std::string>{"a", "b"}));
  // Age first, then size over what is left: "none" by age (no bytes), then "a" by size.
  EXPECT_EQ(plan_ids(RetentionPolicy{1}, 150, {}, {}), (std::vector<std::string>{"none", "a", "b", "c"}));
  // "none" and "a" are older than seven days and go by age. "b" is exactly seven days old and
  // stays, and the size pass adds nothing because the 100 protected bytes of "c" already exceed
  // the limit of 50.
  EXPECT_EQ(plan_ids(RetentionPolicy{7}, 50, {"c"}), (std::vector<std::string>{"none", "a"}));
}

// Holds the lean reader used for planning to the full reader, row by row and in the same order.
// Rows with equal times, a missing audio file, an outside path, a tombstone and a damaged time are
// included because those are where two separate queries could drift apart.
TEST_F(RetentionTest, RetentionRowsAreTheFullRowsColumnsInTheSameOrder) {
  HistoryRecording both = add("both", 3 * day, 10, 20);
  both.transcript = "text that the plan never reads";
  ASSERT_TRUE(commit_recording_update(store, both).has_value());
  add("no-audio", 2 * day, std::nullopt);
  // Both rows get the same creation time, so the two readers also have to break the tie alike.
  add("same-time-a", 5 * day);
  add("same-time-b", 5 * day);
  HistoryRecording outside = testing::make_recording("abs", fixture_now - 4 * day);
  outside.raw_audio_path = (dir.path() / "outside.raw.wav").string();
  insert(outside);
  HistoryRecording tomb = testing::make_recording("tomb", fixture_now - 9 * day);
  insert(tomb);
  // Makes the tombstone through the store's own call instead of setting the code by hand, so the
  // flag is checked against what a real cancel writes.
  ASSERT_TRUE(mark_recording_cancelled(store, "tomb").has_value());
  RawDb raw(db_path());
  // A damaged time reads as now in both readers; an error code other than "Cancelled" is no tombstone.
  add("damaged", day);
  raw.exec("UPDATE recordings SET created_at='not a time' WHERE id='damaged'");
  add("failed", day);
  raw.exec("UPDATE recordings SET last_error_code='Timeout' WHERE id='failed'");

  auto full = list_all_recordings(store);
  auto lean = list_retention_rows(store);
  ASSERT_TRUE(full.has_value() && lean.has_value());
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(lean->size(), full->size());
  for (std::size_t i = 0; i < full->size(); ++i) {
    const HistoryRecording& f = (*full)[i];
    // A row without an error code holds an empty optional, which differs from "Cancelled" and so
    // gives false here.
    const RetentionRow expected{f.id, f.created_at, f.raw_audio_path, f.processed_audio_path,
                                f.last_error_code == std::optional<std::string>("Cancelled")};
    EXPECT_EQ((*lean)[i], expected) << f.id;
  }
  // Guards the comparison above from passing with no tombstone at all: "tomb" counts, "failed"
  // with its "Timeout" does not.
  EXPECT_EQ(std::count_if(lean->begin(), lean->end(), [](const RetentionRow& r) { return r.tombstone; }), 1);

  // A column of the wrong storage class fails the lean read as it fails the full one, and so the plan.
  raw.exec("UPDATE recordings SET processed_audio_path=X'00FF' WHERE id='both'");
  auto broken = list_retention_rows(store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ErrorKind::StorageFailed);
  EXPECT_THAT(broken.error().detail(), HasSubstr("processed_audio_path"));
  EXPECT_FALSE(list_all_recordings(store).has_value());
  EXPECT_FALSE(
      compute_retention_preview(store, audio_dir(), parse_retention_days("1d"), std::nullopt, {}, {}).has_value());
}

// Ties the plan to the clean-up: the total counts exactly the files that a clean-up with the same
// protected names leaves behind. If the two rules differed, the size pass would delete recordings
// to make room for files that are about to vanish anyway, or would overlook files that stay.
TEST_F(RetentionTest, SizeTotalIsWhatTheNextCleanUpKeeps) {
  add("rec", day, 100, 50);
  HistoryRecording take = testing::make_recording("take", fixture_now - day);
  // The partial's name comes from replacing the last extension of the raw name with ".wav.tmp":
  // "take.raw" gives "take.wav.tmp", and "rec.raw.wav" gives "rec.raw.wav.tmp".
  take.raw_audio_path = "take.raw";  // its partial is "take.wav.tmp"
  insert(take);
  HistoryRecording drive = testing::make_recording("drive", fixture_now - day);
  drive.raw_audio_path = "C:drive.wav";  // no bare name, but a row names it: the clean-up leaves it
  insert(drive);
  HistoryRecording tomb = testing::make_recording("tomb", fixture_now - day);
  // A tombstone is never an entry to delete, but its row still names this file, so the file is
  // kept and its 17 bytes count.
  tomb.raw_audio_path = "tomb.raw.wav";
  tomb.last_error_code = "Cancelled";
  insert(tomb);
  struct File {
    std::string name;
    std::size_t bytes;
    bool kept;
  };
  // The sizes differ from file to file, and the unwanted ones are far larger than the kept ones
  // together, so a wrongly counted file shows plainly in the sum. The kept sizes add up to 240, or
  // 227 where the drive name is left out. Two names hold a byte that is not valid UTF-8 and
  // therefore match no stored name.
  const std::vector<File> files = {
      {"rec.raw.wav", 100, true},     {"rec.processed.wav", 50, true}, {"rec.raw.wav.tmp", 7, true},
      {"take.wav.tmp", 11, true},     {"C:drive.wav", 13, true},       {"tomb.raw.wav", 17, true},
      {"active.raw.wav", 19, true},   {"filter-sample.wav", 23, true}, {"orphan.wav", 1000, false},
      {"stray.wav.tmp", 2000, false}, {"bad\xff.wav", 4000, false},    {"rec.raw.wav\xff.tmp", 8000, false},
  };
  // A name with a drive ("C:drive.wav") is a file of this folder on Linux only; Windows reads it as a place on
  // that drive, so there it is no file of the folder and is left out.
  std::vector<File> here;
  for (const File& f : files) {
    if (!fs::path(f.name).has_root_name()) here.push_back(f);
  }
  std::uint64_t kept = 0;
  for (const File& f : here) {
    write(f.name, f.bytes);
    if (f.kept) kept += f.bytes;
  }
  const ProtectedNames names{"active.raw.wav"};
  auto preview = compute_retention_preview(store, audio_dir(), RetentionPolicy{}, std::nullopt, {}, names);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->total_audio_bytes, kept);

  ASSERT_TRUE(cleanup_orphan_audio(store, audio_dir(), names).has_value());
  for (const File& f : here) EXPECT_EQ(has(f.name), f.kept) << f.name;
  // Running the plan again after the clean-up has to give the same total, as only files that were
  // never counted have gone.
  auto again = compute_retention_preview(store, audio_dir(), RetentionPolicy{}, std::nullopt, {}, names);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->total_audio_bytes, kept);
}

TEST_F(RetentionTest, AnUnlistableFolderIsExaminedByNameAndNeverOutside) {
  add("old", 40 * day, 100, 50);
  add("new", day, 10);
  HistoryRecording outside = testing::make_recording("abs", fixture_now - 45 * day);
  outside.raw_audio_path = (dir.path() / "outside.raw.wav").string();
  write_at(dir.path() / "outside.raw.wav", 500);
  insert(outside);
  murmia::testing::FaultFsScope faults;
  // Fails only the listing of the folder. Looking up a single file by its name still works, and
  // the plan falls back to that.
  faults->add_rule({.op = platform::FsOp::read_dir, .path_glob = "*/audio", .nth = 0});
  // "new" is protected by its id and also by its file name, yet the expected result holds one
  // protected entry and 10 bytes, not two and 20.
  auto preview = compute_retention_preview(store, audio_dir(), parse_retention_days("30d"), std::nullopt, {"new"},
                                           {"new.raw.wav"});
  ASSERT_TRUE(preview.has_value());
  // No listing, no total; the named files are still found, each counted once.
  const RetentionPreview expected{2, {"abs", "old"}, 2, 150, 1, 10, 0};
  EXPECT_EQ(*preview, expected) << serialize_retention_preview(*preview);
  // The log holds the calls made through the fault layer, so this shows that the outside path was
  // never even examined, not merely left out of the sums.
  for (const auto& call : faults->log()) EXPECT_EQ(call.find("outside"), std::string::npos) << call;
}

TEST_F(RetentionTest, PreviewReadsBackInBothFormsAndRefusesBadShapes) {
  // The last value is the largest 64-bit unsigned number. A reader that passed through a double or
  // a signed integer would not bring it back unchanged.
  const RetentionPreview p{2, {"x", "y"}, 1, 9, 0, 0, 18446744073709551615u};
  // Command arguments arrive as value trees, documents as text: both readers, one description.
  auto read = [](std::string_view text) { return json::decode_text(text, read_retention_preview); };
  auto read_tree = [](std::string_view text) {
    auto tree = json::parse_json_text(text);
    EXPECT_TRUE(tree.has_value());
    return json::decode_value_arg(*tree, read_retention_preview);
  };
  auto back = read(serialize_retention_preview(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  auto array = read(R"([2,["x","y"],1,9,0,0,18446744073709551615])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, p);
  struct Bad {
    const char* text;
    const char* message;
  };
  // In order: a missing field, a repeated field, an array one element short, a value of the wrong
  // type and a negative count.
  for (const Bad& bad : {
           Bad{R"({"entriesToDelete":0,"recordingIdsToDelete":[],"filesToDelete":0,"bytesToFree":0,)"
               R"("protectedEntries":0,"totalAudioBytes":0})",
               "missing field `protectedBytes`"},
           Bad{R"({"entriesToDelete":0,"entriesToDelete":0})", "duplicate field `entriesToDelete`"},
           Bad{R"([0,[],0,0,0,0])", "expected struct RetentionPreview with 7 elements"},
           Bad{R"("preview")", "struct RetentionPreview"},
           Bad{R"([-1,[],0,0,0,0,0])", "u64"},
       }) {
    auto got = read(bad.text);
    ASSERT_FALSE(got.has_value()) << bad.text;
    EXPECT_THAT(got.error().message, HasSubstr(bad.message)) << bad.text;
  }
  // Fields in reverse order and an unknown field are both accepted. The array form has only
  // positions to go by, so there an extra element is an error.
  auto tree = read_tree(R"({"totalAudioBytes":0,"protectedBytes":0,"protectedEntries":0,"bytesToFree":9,)"
                        R"("filesToDelete":1,"recordingIdsToDelete":["x","y"],"entriesToDelete":2,"other":1})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->recording_ids_to_delete, (std::vector<std::string>{"x", "y"}));
  auto longer = read_tree(R"([0,[],0,0,0,0,0,0])");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message, "invalid length 8, expected fewer elements in array");
  // Equality covers the order of the ids too: the same two ids swapped make a different preview.
  RetentionPreview swapped = p;
  std::swap(swapped.recording_ids_to_delete[0], swapped.recording_ids_to_delete[1]);
  EXPECT_FALSE(retention_preview_equals(p, swapped));
  RetentionPreview total = p;
  total.total_audio_bytes -= 1;
  EXPECT_FALSE(retention_preview_equals(p, total));
  EXPECT_TRUE(retention_preview_equals(p, RetentionPreview(p)));
}

// One recording with two files and an attempt row, deleted under one injected fault.
TEST_F(RetentionTest, StagedDeleteLeavesFilesAndRowsAsEachFailureSays) {
  // One fault and the state it has to leave behind. `row_kept` also decides whether the attempt
  // row stays, and `staged_left` counts files still under a staged name. The fault runs after the
  // recording and its files exist and just before the delete.
  struct Row {
    const char* name;
    std::function<void(platform::FaultFs&, RawDb&, const fs::path&)> fault;
    const char* error;  // empty: success
    bool row_kept;
    bool raw_at_home;
    bool processed_at_home;
    std::size_t staged_left;
  };
  const std::vector<Row> rows = {
      {"no fault", [](auto&, auto&, auto&) {}, "", false, false, false, 0},
      {"staging the second file fails",
       [](platform::FaultFs& f, RawDb&, const fs::path&) {
         f.add_rule({.op = platform::FsOp::rename, .path_glob = "*/r.processed.wav"});
       },
       "stage recording audio for delete: ", true, true, true, 0},
      {"inspecting the second file fails",
       [](platform::FaultFs& f, RawDb&, const fs::path&) {
         f.add_rule({.op = platform::FsOp::metadata, .path_glob = "*/r.processed.wav"});
       },
       "inspect recording audio for delete: ", true, true, true, 0},
      {"the processed path is a folder",
       [](platform::FaultFs&, RawDb&, const fs::path& audio) {
         fs::remove(audio / "r.processed.wav");
         fs::create_directories(audio / "r.processed.wav");
       },
       "recording audio path is not a file: ", true, true, false, 0},
      {"the database refuses",
       [](platform::FaultFs&, RawDb& db, const fs::path&) {
         db.exec("CREATE TRIGGER no_delete BEFORE DELETE ON recordings BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
       },
       "kept by test", true, true, true, 0},
      {"the database refuses and the raw file cannot go back",
       [](platform::FaultFs& f, RawDb& db, const fs::path&) {
         db.exec("CREATE TRIGGER no_delete BEFORE DELETE ON recordings BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
         f.add_rule({.op = platform::FsOp::rename, .path_glob = "*/r.raw.wav.murmia-delete-pending-*"});
       },
       "restore recording audio after failed delete: ", true, false, true, 1},
      {"a staged file cannot be removed",
       [](platform::FaultFs& f, RawDb&, const fs::path&) {
         f.add_rule({.op = platform::FsOp::remove_file, .path_glob = "*/r.raw.wav.murmia-delete-pending-*"});
       },
       "history was deleted, but audio cleanup is pending: ", false, false, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(audio_dir());
    fs::create_directories(audio_dir());
    RawDb raw(db_path());
    // The trigger has to go first, or a leftover from the previous row would abort the DELETE that
    // follows. The usage table is not cleared; the same attempt id "at1" is inserted each time,
    // and the count checked below stays at 1.
    raw.exec("DROP TRIGGER IF EXISTS no_delete; DELETE FROM recordings; DELETE FROM transcription_attempts;");
    HistoryRecording r = add("r", 40 * day, 10, 20);
    ASSERT_TRUE(insert_transcription_attempt(store, testing::make_attempt("at1", "r", 1, fixture_now, fixture_now),
                                             std::nullopt, std::nullopt, std::nullopt)
                    .has_value());
    // Created anew for each row, so that no rule of one case reaches the next.
    murmia::testing::FaultFsScope faults;
    row.fault(*faults, raw, audio_dir());
    auto done = delete_recording_with_staged_audio(store, audio_dir(), r);
    if (*row.error == '\0') {
      ASSERT_TRUE(done.has_value()) << done.error().detail();
      EXPECT_EQ(*done, DeleteOutcome::deleted);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind(), ErrorKind::StorageFailed);
      EXPECT_THAT(done.error().detail(), HasSubstr(row.error));
    }
    EXPECT_EQ(row_exists("r"), row.row_kept);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM transcription_attempts"), row.row_kept ? "1" : "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts"), "1");  // usage outlives the recording
    EXPECT_EQ(fs::is_regular_file(audio_dir() / "r.raw.wav"), row.raw_at_home);
    EXPECT_EQ(fs::is_regular_file(audio_dir() / "r.processed.wav"), row.processed_at_home);
    EXPECT_EQ(staged_names().size(), row.staged_left);
  }
}

TEST_F(RetentionTest, StoredPathOutsideTheFolderIsNoFileOfOursAndItsRowsStillGo) {
  murmia::testing::LogCapture logs;
  HistoryRecording r = testing::make_recording("abs", fixture_now - 40 * day);
  // The absolute path and "../victim.wav" both lead to the same file beside the audio folder, so
  // either kind of escape would destroy it.
  r.raw_audio_path = (dir.path() / "victim.wav").string();
  r.processed_audio_path = "../victim.wav";
  write_at(dir.path() / "victim.wav", 50);
  insert(r);
  auto outcome = apply_retention(store, audio_dir(), RetentionPolicy{30}, std::nullopt, {}, {});
  ASSERT_TRUE(outcome.has_value());
  // The rows go and the recording counts as fully deleted, not incomplete, since there was no file
  // in the folder to fail on. Otherwise the same row would come back in every later plan.
  EXPECT_EQ(outcome->deleted, std::vector<std::string>{"abs"});
  EXPECT_TRUE(outcome->incomplete.empty());
  EXPECT_FALSE(row_exists("abs"));
  EXPECT_EQ(fs::file_size(dir.path() / "victim.wav"), 50u);
  EXPECT_TRUE(logs.contains("abs")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(plan_ids(RetentionPolicy{30}, std::nullopt).empty());
}

TEST_F(RetentionTest, SecondDeleteFindsNothingAndAHeldFileIsSkippedWhileTheOthersGo) {
  HistoryRecording a = add("a", 40 * day);
  add("b", 39 * day);
  add("c", 38 * day);
  ASSERT_EQ(delete_recording_with_staged_audio(store, audio_dir(), a), DeleteOutcome::deleted);
  // Uses the stale copy of the record. A missing row is an outcome of its own and not an error, so
  // repeating a delete is harmless.
  EXPECT_EQ(delete_recording_with_staged_audio(store, audio_dir(), a), DeleteOutcome::not_found);

  murmia::testing::FaultFsScope faults;
  // Holds the middle one of the two remaining recordings by age, so the run has to get past the
  // failure on "b" to reach "c".
  faults->hold_open(audio_dir() / "b.raw.wav");
  auto outcome = apply_retention(store, audio_dir(), RetentionPolicy{30}, std::nullopt, {}, {});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->deleted, std::vector<std::string>{"c"});
  EXPECT_EQ(outcome->incomplete, std::vector<std::string>{"b"});
  EXPECT_TRUE(row_exists("b"));
  EXPECT_TRUE(has("b.raw.wav"));
  EXPECT_TRUE(staged_names().empty());
}

TEST_F(RetentionTest, ConfirmedDeletionsCheckEveryIdBeforeDeletingAny) {
  add("a", 40 * day);
  add("b", 39 * day);
  add("c", 38 * day);
  // In both cases "a" could be deleted and comes first. Were ids checked one at a time while
  // deleting, "a" would be gone before "gone" or the protected "b" was reached.
  for (const auto& [ids, protected_ids] :
       std::vector<std::pair<std::vector<std::string>, ProtectedIds>>{{{"a", "gone"}, {}}, {{"a", "b"}, {"b"}}}) {
    auto refused = apply_retention_deletions(store, audio_dir(), ids, protected_ids, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::RequestValidationFailed);
    EXPECT_EQ(refused.error().detail(), "retention preview changed; review the updated preview before applying");
    EXPECT_TRUE(row_exists("a"));
    EXPECT_TRUE(has("a.raw.wav"));
  }
  // Protection by file name refuses the request just as protection by id does, even though no id
  // is protected here.
  auto by_name = apply_retention_deletions(store, audio_dir(), {"a"}, {}, {"a.raw.wav"});
  EXPECT_FALSE(by_name.has_value());

  murmia::testing::FaultFsScope faults;
  faults->add_rule({.op = platform::FsOp::remove_file, .path_glob = "*/b.raw.wav.murmia-delete-pending-*"});
  auto report = apply_retention_deletions(store, audio_dir(), {"a", "b"}, {}, {});
  ASSERT_TRUE(report.has_value());
  // "b" stands in both lists: its row is deleted, and its staged audio could not be removed. The
  // lists overlap, so their sizes cannot be added to count the ids.
  EXPECT_EQ(report->deleted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report->failed, std::vector<std::string>{"b"});  // rows gone, staged audio left
  EXPECT_TRUE(row_exists("c"));
  auto empty = apply_retention_deletions(store, audio_dir(), {}, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->deleted.empty() && empty->failed.empty());
}

TEST_F(RetentionTest, OrphanCleanUpSettlesEveryEntryAndSkipsWhatItCannotSettleNow) {
  murmia::testing::LogCapture logs;
  HistoryRecording keep = testing::make_recording("keep", fixture_now);
  keep.processed_audio_path = "keep.processed.wav";
  insert(keep);
  HistoryRecording taken = testing::make_recording("taken", fixture_now);
  insert(taken);
  const std::string preview = "filter-preview-" + new_uuid_v4()->to_string() + ".wav";
  // The four staged files cover the possible ends: u1 goes home because a row names it and its
  // place is free; u2 is removed, as no row names it; u3 stays because its home name is taken; u4
  // has no row but is held open, so it stays for a later pass.
  for (const std::string& name :
       {"keep.raw.wav" + marker + "u1", "gone.raw.wav" + marker + "u2", "taken.raw.wav" + marker + "u3",
        std::string("taken.raw.wav"), "held.raw.wav" + marker + "u4", std::string("orphan.wav"),
        std::string("filter-sample.wav"), std::string("filter-preview.wav"), std::string("filter-sample.wav.tmp"),
        std::string("keep.raw.wav.tmp"), std::string("keep.processed.wav.tmp"), std::string("notes.txt"), preview}) {
    write(name, 4);
  }
  fs::create_directories(audio_dir() / "sub");
  murmia::testing::FaultFsScope faults;
  faults->hold_open(audio_dir() / ("held.raw.wav" + marker + "u4"));
  ASSERT_TRUE(cleanup_orphan_audio(store, audio_dir(), {}).has_value());

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(audio_dir())) left.insert(e.path().filename().string());
  // Of 14 entries five are removed and u1 is renamed, which leaves nine. A raw name protects its
  // partial, a processed name does not, so "keep.processed.wav.tmp" is gone. The text file and the
  // subfolder are not audio and stay.
  const std::set<std::string> expected = {"keep.raw.wav",
                                          "taken.raw.wav" + marker + "u3",
                                          "taken.raw.wav",
                                          "held.raw.wav" + marker + "u4",
                                          "filter-sample.wav",
                                          "filter-preview.wav",
                                          "keep.raw.wav.tmp",
                                          "notes.txt",
                                          "sub"};
  EXPECT_EQ(left, expected);
  // The pass succeeds as a whole even with unsettled files, so the log is where these two can be
  // noticed.
  EXPECT_TRUE(logs.contains("because " + (audio_dir() / "taken.raw.wav").string() + " already exists"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(
      logs.contains("could not remove staged audio " + (audio_dir() / ("held.raw.wav" + marker + "u4")).string()));

  // A running pass protects the filter sample's partial; a missing folder is nothing to do.
  write("filter-sample.wav.tmp", 4);
  ASSERT_TRUE(cleanup_orphan_audio(store, audio_dir(), {"filter-sample.wav.tmp"}).has_value());
  EXPECT_TRUE(has("filter-sample.wav.tmp"));
  faults->let_go(audio_dir() / ("held.raw.wav" + marker + "u4"));
  fs::remove_all(audio_dir());
  // An absent folder gives success, unlike a folder that exists but cannot be listed.
  EXPECT_TRUE(cleanup_orphan_audio(store, audio_dir(), {}).has_value());
}

TEST_F(RetentionTest, OrphanCleanUpStopsOnlyWhenTheFolderCannotBeListed) {
  write("orphan.wav", 4);
  murmia::testing::FaultFsScope faults;
  // The injected text has to arrive unchanged as the error's detail. Without a listing nothing is
  // removed, so the orphan is still there.
  faults->add_rule({.op = platform::FsOp::read_dir, .path_glob = "*/audio", .text = std::string("listing refused")});
  auto done = cleanup_orphan_audio(store, audio_dir(), {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().detail(), "listing refused");
  EXPECT_TRUE(has("orphan.wav"));
}

TEST(FilterPreviewNames, GeneratedNamesCarryAUuidInAnyTextForm) {
  const Uuid id = *parse_uuid("0123abcd-4567-4890-a123-456789abcdef");
  // Four names come from one id: original and filtered file, each with its partial. The order
  // matters, as other tests pick names[1] for the plain ".wav".
  const auto names = format_filter_preview_names(id);
  EXPECT_EQ(names[0], "filter-preview-0123abcd-4567-4890-a123-456789abcdef-original.wav");
  EXPECT_EQ(names[1], "filter-preview-0123abcd-4567-4890-a123-456789abcdef.wav");
  EXPECT_EQ(names[2], "filter-preview-0123abcd-4567-4890-a123-456789abcdef-original.wav.tmp");
  EXPECT_EQ(names[3], "filter-preview-0123abcd-4567-4890-a123-456789abcdef.wav.tmp");
  struct Row {
    const char* name;
    bool generated;
    bool artifact;
  };
  // The id is parsed, not compared as text, so capitals, missing dashes, braces and the urn prefix
  // all count as generated. A name without a valid id, or with another extension, falls to the
  // other group, which the clean-up keeps. The sample's partial is in neither, so it survives a
  // clean-up only when protected by name.
  for (const Row& row : {
           Row{"filter-preview-0123ABCD-4567-4890-A123-456789ABCDEF.wav", true, false},
           Row{"filter-preview-0123abcd45674890a123456789abcdef-original.wav.tmp", true, false},
           Row{"filter-preview-{0123abcd-4567-4890-a123-456789abcdef}.wav", true, false},
           Row{"filter-preview-urn:uuid:0123abcd-4567-4890-a123-456789abcdef.wav", true, false},
           Row{"filter-preview.wav", false, true},
           Row{"filter-preview-original.wav", false, true},
           Row{"filter-preview-0123abcd-4567-4890-a123-456789abcdef.mp3", false, true},
           Row{"filter-preview-nope.wav", false, true},
           Row{"filter-sample.wav", false, true},
           Row{"filter-sample.wav.tmp", false, false},
           Row{"model-compare.1.raw.wav", false, false},
       }) {
    EXPECT_EQ(is_generated_filter_preview_name(row.name), row.generated) << row.name;
    EXPECT_EQ(is_filter_artifact_name(row.name), row.artifact) << row.name;
  }
}

TEST_F(RetentionTest, PreviewGuardRemovesItsFilesOnRelease) {
  const Uuid id = *new_uuid_v4();
  auto names = format_filter_preview_names(id);
  // The files are written before the guard exists: it removes them by name on release and does not
  // need to have made them.
  for (const auto& n : names) write(n, 4);
  write("filter-preview.wav", 4);
  {
    auto guard = GeneratedFilterPreview::create(audio_dir(), id);
    ASSERT_TRUE(guard.has_value());
    // Watches the object without keeping it alive, so the test can tell that the last owner really
    // destroyed it.
    std::weak_ptr<GeneratedFilterPreview> weak = *guard;
    auto second = *guard;
    // Resets the shared pointer inside the result, not the guarded object. `second` still owns it,
    // so no file may go yet.
    guard->reset();
    EXPECT_TRUE(has(names[1]));  // another user still holds it
    second.reset();
    EXPECT_TRUE(weak.expired());
  }
  for (const auto& n : names) EXPECT_FALSE(has(n)) << n;
  EXPECT_TRUE(has("filter-preview.wav"));
}

// The guard cleans up the folder it was created for, not whatever its path leads to later. Here
// the folder is moved away and a link to another place takes its name, where files with the very
// same names wait; following the path on release would delete them.
TEST_F(RetentionTest, PreviewGuardLeavesItsFolderAloneOnceALinkToAnotherPlaceTookItsName) {
  const Uuid other = *new_uuid_v4();
  auto guard = GeneratedFilterPreview::create(audio_dir(), other);
  ASSERT_TRUE(guard.has_value());
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  for (const auto& n : format_filter_preview_names(other)) write_at(elsewhere / n, 4);
  fs::rename(audio_dir(), dir.path() / "audio-old");
  // Where links cannot be made the case cannot be built, so the test is skipped, not failed.
  if (!murmia::testing::make_link(elsewhere, audio_dir())) GTEST_SKIP() << murmia::testing::no_links_here;
  guard->reset();
  for (const auto& n : format_filter_preview_names(other)) EXPECT_TRUE(fs::exists(elsewhere / n)) << n;
}

}  // namespace
}  // namespace murmia::history
