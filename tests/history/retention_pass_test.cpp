// The retention pass over changes against the reference (the pass that lists every row and the whole folder):
// two copies of one generated history (ages with ties, sizes, missing files, protected rows and names,
// tombstones, orphans, partial files, generated previews, staged names), the same writes made to both between
// passes, and after every pass the same deletions in the same order, the same rows and the same files left.
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "history/filter_preview.h"
#include "history/retention_pass.h"
#include "history_fixture.h"
#include "support/reference_retention.h"
#include "support/temp_dir.h"

namespace murmia::history {
namespace {

namespace fs = std::filesystem;
using testing::fixture_now;
using testing::numbered_id;

constexpr auto one_day = std::chrono::hours{24};

// One data folder: the history file and its audio folder.
struct DiffWorld {
  fs::path root;
  std::optional<HistoryStore> store;
  fs::path audio() const { return root / "audio"; }

  void write(const std::string& name, std::size_t bytes) const {
    std::ofstream(audio() / name, std::ios::binary) << std::string(bytes, 'a');
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(audio())) {
      const std::string name = e.path().filename().string();
      out.push_back(name + " " + (e.is_regular_file() ? std::to_string(e.file_size()) : std::string("-")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto all = list_all_recordings(*store);
    EXPECT_TRUE(all.has_value());
    if (all) {
      for (const auto& r : *all) out.push_back(r.id + " " + r.last_error_code.value_or("-"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct PassLimits {
  RetentionPolicy policy;
  StorageLimit limit;
};

class RetentionPassDiff : public ::testing::TestWithParam<int> {
 protected:
  RetentionPassDiff() : rng(static_cast<std::uint32_t>(GetParam())) {
    for (auto* w : {&reference, &program}) {
      w->root = dir.path() / (w == &reference ? "reference" : "program");
      fs::create_directories(w->audio());
      auto opened = open_history_database(w->root / "history.sqlite");
      if (!opened) std::abort();
      w->store.emplace(std::move(*opened));
    }
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < percent; }

  // Both copies get the same write.
  template <class F>
  void both(F f) {
    f(reference);
    f(program);
  }

  void add_row(int n, SystemTime created, bool tombstone) {
    HistoryRecording r = testing::make_recording(numbered_id(n), created);
    const bool raw_file = !chance(10);
    const std::size_t raw_bytes = 1 + pick(5000);
    std::optional<std::size_t> processed;
    if (chance(40)) {
      r.processed_audio_path = r.id + ".processed.wav";
      processed = 1 + pick(5000);
    }
    if (tombstone) {
      r.last_error_code = "Cancelled";
      r.status = RecordingStatus::failed;
    }
    both([&](DiffWorld& w) {
      if (raw_file) w.write(*r.raw_audio_path, raw_bytes);
      if (processed) w.write(*r.processed_audio_path, *processed);
      ASSERT_TRUE(insert_recording(*w.store, r).has_value());
    });
    ids.push_back(r.id);
  }

  // A history of 30 to 60 rows over the last 60 days, with everything the clean-up and the plan tell apart.
  void generate() {
    const int count = 30 + pick(31);
    SystemTime created = fixture_now;
    for (int i = 0; i < count; ++i) {
      // Every fifth row shares its predecessor's time; one sits exactly 30 days back.
      if (i == 0 || !chance(20)) created = fixture_now - std::chrono::minutes{pick(60 * 24 * 60)};
      if (i == 7) created = fixture_now - 30 * one_day;
      add_row(next_id++, created, chance(10));
    }
    const std::string some_raw = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))] + ".raw.wav";
    const auto preview = format_filter_preview_names(*new_uuid_v4());
    const auto protected_preview = format_filter_preview_names(*new_uuid_v4());
    both([&](DiffWorld& w) {
      w.write("orphan-a.wav", 700);
      w.write("orphan-b.processed.wav.tmp", 300);
      w.write(numbered_id(0) + ".raw.wav.tmp", 200);  // a raw file being written: kept
      w.write("filter-sample.wav", 900);
      w.write("notes.txt", 50);
      w.write(preview[0], 400);
      w.write(protected_preview[1], 450);
      w.write("gone.wav" + std::string(delete_pending_marker) + "0f8fad5b-d9cb-469f-a165-70867728950e", 120);
      fs::create_directories(w.audio() / "folder.wav");
    });
    names.insert("filter-sample.wav");
    names.insert(protected_preview[1]);
    names.insert(some_raw);
    guarded.insert(ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))]);
    transient_names.push_back(protected_preview[1]);
  }

  PassLimits limits() {
    static const std::vector<std::string> days = {"forever", "7d", "30d", "90d"};
    PassLimits l;
    l.policy = parse_retention_days(days[static_cast<std::size_t>(pick(4))]);
    if (chance(60)) l.limit = static_cast<std::uint64_t>(20'000 + pick(120'000));
    return l;
  }

  // One pass in each copy: the reference over everything, the program as `over_changes` says.
  void pass(bool over_changes, const std::string& when) {
    const PassLimits l = limits();
    auto expected =
        test_support::reference_retention::run_pass(*reference.store, reference.audio(), l.policy, l.limit, guarded,
                                                    names);
    auto actual = over_changes
                      ? run_retention_pass_over_changes(*program.store, program.audio(), l.policy, l.limit, guarded,
                                                        names)
                      : run_whole_retention_pass(*program.store, program.audio(), l.policy, l.limit, guarded, names);
    ASSERT_TRUE(expected.has_value()) << when;
    ASSERT_TRUE(actual.has_value()) << when << ": " << actual.error().detail();
    EXPECT_EQ(actual->deleted, expected->deleted) << when;
    EXPECT_EQ(actual->incomplete, expected->incomplete) << when;
    EXPECT_EQ(program.rows(), reference.rows()) << when;
    EXPECT_EQ(program.files(), reference.files()) << when;
    deleted_total += expected->deleted.size();
    seen_names = transient_names;
    seen_ids = transient_ids;
    for (const auto& id : expected->deleted) std::erase(ids, id);
  }

  // The writes a running program makes between two passes, the same in both copies.
  void change_something() {
    switch (pick(8)) {
      case 0:
        add_row(next_id++, platform::sys_clock().system_now(), false);
        break;
      case 1: {  // a processed file written and the row rewritten
        if (ids.empty()) break;
        const std::string id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
        const std::size_t bytes = 1 + pick(8000);
        both([&](DiffWorld& w) {
          auto row = find_recording(*w.store, id);
          ASSERT_TRUE(row && *row);
          (*row)->processed_audio_path = id + ".processed.wav";
          w.write(*(*row)->processed_audio_path, bytes);
          ASSERT_TRUE(commit_recording_update(*w.store, **row).has_value());
        });
        break;
      }
      case 2: {  // the processed file dropped from the row (its file is an orphan now)
        if (ids.empty()) break;
        const std::string id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
        both([&](DiffWorld& w) {
          auto row = find_recording(*w.store, id);
          ASSERT_TRUE(row && *row);
          (*row)->processed_audio_path.reset();
          ASSERT_TRUE(commit_recording_update(*w.store, **row).has_value());
        });
        break;
      }
      case 3: {  // the history page's deletion
        if (ids.empty()) break;
        const std::string id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
        both([&](DiffWorld& w) {
          auto row = find_recording(*w.store, id);
          ASSERT_TRUE(row && *row);
          ASSERT_TRUE(delete_history_entry(*w.store, w.audio(), **row).has_value());
        });
        std::erase(ids, id);
        break;
      }
      case 4: {  // a cancel leaves a tombstone
        if (ids.empty()) break;
        const std::string id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
        both([&](DiffWorld& w) { ASSERT_TRUE(mark_recording_cancelled(*w.store, id).has_value()); });
        break;
      }
      case 5: {  // a running dictation: its row protected, its file growing with no row write
        add_row(next_id++, platform::sys_clock().system_now(), false);
        const std::string id = ids.back();
        guarded.insert(id);
        const std::size_t bytes = 6000 + pick(6000);
        both([&](DiffWorld& w) {
          w.write(id + ".raw.wav", bytes);
          w.write(id + ".raw.wav.tmp", 100);
        });
        names.insert(id + ".raw.wav.tmp");
        transient_names.push_back(id + ".raw.wav.tmp");
        transient_ids.push_back(id);
        break;
      }
      case 6: {  // a filter preview rendered under protected names
        const auto preview = format_filter_preview_names(*new_uuid_v4());
        both([&](DiffWorld& w) { w.write(preview[0], 500); });
        names.insert(preview[0]);
        transient_names.push_back(preview[0]);
        break;
      }
      case 7: {  // what a pass saw protected is released (a name protected and released again between two
                 // passes, its file left behind, waits for the next whole pass)
        for (const auto& name : seen_names) names.erase(name);
        for (const auto& id : seen_ids) guarded.erase(id);
        std::erase_if(transient_names, [&](const std::string& n) { return !names.contains(n); });
        std::erase_if(transient_ids, [&](const std::string& n) { return !guarded.contains(n); });
        seen_names.clear();
        seen_ids.clear();
        break;
      }
    }
  }

  murmia::testing::TempDir dir{"murmia-retention-diff"};
  murmia::testing::ClockScope<> clock{fixture_now};
  std::mt19937 rng;
  DiffWorld reference;
  DiffWorld program;
  std::vector<std::string> ids;
  ProtectedIds guarded;
  ProtectedNames names;
  std::vector<std::string> transient_names;
  std::vector<std::string> transient_ids;
  std::vector<std::string> seen_names;  // the transient ones protected at the last pass
  std::vector<std::string> seen_ids;
  int next_id = 1;
  std::size_t deleted_total = 0;
};

TEST_P(RetentionPassDiff, PassesOverChangesDeleteAndLeaveWhatTheWholePassDoes) {
  generate();
  pass(false, "start-up");
  ASSERT_TRUE(*retention_record_is_exact(*program.store));
  for (int step = 0; step < 25; ++step) {
    const int writes = 1 + pick(4);
    for (int i = 0; i < writes; ++i) change_something();
    clock->set_system(platform::sys_clock().system_now() + std::chrono::hours{pick(24 * 6)});
    pass(true, "step " + std::to_string(step));
    if (HasFailure()) return;
    // Only a staged file renamed back sends the program to a whole pass; this history has none after start-up.
    EXPECT_TRUE(*retention_record_is_exact(*program.store)) << "step " << step;
  }
  RecordProperty("deleted", static_cast<int>(deleted_total));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RetentionPassDiff, ::testing::Range(1, 25));

using RetentionRecord = testing::HistoryTest;

// Histories the record cannot follow are answered by whole passes, with the same result.
TEST_F(RetentionRecord, OddHistoriesFallBackToWholePassesWithTheSameDeletions) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const std::vector<Case> cases = {
      {"a time in another form", "UPDATE recordings SET created_at = '2025-12-30T00:00:00Z' WHERE id = ID"},
      {"two rows naming one file", "UPDATE recordings SET raw_audio_path = 'shared.wav'"},
      {"a name with a folder", "UPDATE recordings SET processed_audio_path = 'sub/x.wav' WHERE id = ID"},
  };
  for (const auto& c : cases) {
    murmia::testing::TempDir root{"murmia-retention-odd"};
    DiffWorld ref{root.path() / "reference", std::nullopt};
    DiffWorld prog{root.path() / "program", std::nullopt};
    for (DiffWorld* w : {&ref, &prog}) {
      fs::create_directories(w->audio());
      auto opened = open_history_database(w->root / "history.sqlite");
      ASSERT_TRUE(opened);
      w->store.emplace(std::move(*opened));
      for (int i = 1; i <= 6; ++i) {
        HistoryRecording r = testing::make_recording(numbered_id(i), fixture_now - (10 * i) * one_day);
        w->write(*r.raw_audio_path, 1000u * static_cast<unsigned>(i));
        ASSERT_TRUE(insert_recording(*w->store, r).has_value());
      }
      w->write("shared.wav", 333);
      ASSERT_TRUE(run_whole_retention_pass(*w->store, w->audio(), {}, std::nullopt, {}, {}).has_value());
      std::string sql = c.sql;
      if (auto at = sql.find("ID"); at != std::string::npos) sql.replace(at, 2, "'" + numbered_id(1) + "'");
      testing::RawDb(w->root / "history.sqlite").exec(sql);
    }
    auto expected = test_support::reference_retention::run_pass(*ref.store, ref.audio(), RetentionPolicy{30},
                                                                std::uint64_t{2500}, {}, {});
    auto actual = run_retention_pass_over_changes(*prog.store, prog.audio(), RetentionPolicy{30}, std::uint64_t{2500},
                                                  {}, {});
    ASSERT_TRUE(expected && actual) << c.what;
    EXPECT_EQ(actual->deleted, expected->deleted) << c.what;
    EXPECT_EQ(prog.files(), ref.files()) << c.what;
    EXPECT_FALSE(*retention_record_is_exact(*prog.store)) << c.what;
  }
}

// The kept total follows every kind of write, and an opening asks for a whole pass first.
TEST_F(RetentionRecord, EveryOpeningAsksForAWholePass) {
  fs::create_directories(audio_dir());
  {
    auto store = open();
    ASSERT_FALSE(*retention_record_is_exact(store));
    ASSERT_TRUE(run_whole_retention_pass(store, audio_dir(), {}, std::nullopt, {}, {}).has_value());
    EXPECT_TRUE(*retention_record_is_exact(store));
  }
  auto again = open();
  EXPECT_FALSE(*retention_record_is_exact(again));
}

}  // namespace
}  // namespace murmia::history
