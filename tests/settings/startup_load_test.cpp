// The start-up load of "settings.json" over real files: missing, damaged and older files, the backups, the
// migration chain, the write-back and the recovered flag.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/history_page.h"
#include "history/history_store.h"
#include "settings/settings_decoder.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "settings/startup_load.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::settings {
namespace {

using murmia::testing::read_file;
using murmia::testing::TempDir;
using murmia::testing::write_file;
using nlohmann::json;

// Returns the contents of the matching backups, not their names. Directory iteration has no fixed
// order, so callers compare a single entry or just test for none.
std::vector<std::string> backups(const std::filesystem::path& folder, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Only the part up to the hyphen is fixed; the rest of the name varies and is not checked.
    if (name.starts_with("settings.json." + kind + "-")) out.push_back(read_file(entry.path()));
  }
  return out;
}

// Every test gets its own folder. The settings file does not exist until the test writes it, so a
// test that skips this step sees a first start.
class StartupLoad : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "settings.json"; }
  TempDir dir_;
};

// A file as an older version wrote it: the current record's text at `revision`, changed by `edit`.
std::string older_file(std::uint32_t revision, const std::function<void(json&)>& edit = {}) {
  AppSettings settings = default_app_settings();
  settings.config_revision = revision;
  // Editing the JSON instead of the record lets a test store what the struct cannot hold, such as
  // text in a number's place.
  json doc = settings_to_json_value(settings);
  // An empty std::function converts to false; calling it would throw.
  if (edit) edit(doc);
  return doc.dump(2);
}

// Presets are serialized only as part of a record, so one is placed alone in a holder record and
// then picked out of the resulting array.
json earlier_preset_json(const DspPreset& preset) {
  AppSettings holder = default_app_settings();
  holder.presets = {preset};
  return settings_to_json_value(holder)["presets"][0];
}

// The edit shapes the file before the load and the check inspects the record after it. expect_bak
// also decides whether the file must have been rewritten or must still hold its original bytes.
struct MigrationRow {
  const char* name;
  std::uint32_t revision;
  std::function<void(json&)> edit;
  std::function<void(const AppSettings&)> check;
  bool expect_bak;
};

TEST_F(StartupLoad, OlderRevisionsMigrateToTheCurrentOneWithABackup) {
  const std::vector<MigrationRow> rows{
      {"revision 0 gets the fast preset and keeps the quality preset active", 0,
       [](json& d) {
         // Keeps only the second preset, the quality one, so the migration has to add the fast
         // preset and put it first.
         d["presets"] = json::array({d["presets"][1]});
         d["activePresetId"] = "stt-optimized";
         d["insertionMode"] = "sendinput";
       },
       [](const AppSettings& s) {
         // The size is asserted before the element is read. A failure leaves only this lambda, and
         // the rest of the row still runs.
         ASSERT_EQ(s.presets.size(), 2u);
         EXPECT_EQ(s.presets[0], builtin_stt_fast_preset());
         EXPECT_EQ(s.active_preset_id, "stt-optimized");
         EXPECT_EQ(s.insertion_mode, "unicode");
       },
       true},
      {"revision 2 raises the retry floors", 2,
       [](json& d) {
         // All three values lie below what the migration sets: 10000 becomes 20000, 150000 becomes
         // 720000 and 3000 becomes 8000.
         d["retry"]["requestTimeoutMs"] = 10000;
         d["retry"]["totalOperationTimeoutMs"] = 150000;
         d["retry"]["connectTimeoutMs"] = 3000;
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.retry.request_timeout_ms, 20000u);
         EXPECT_EQ(s.retry.total_operation_timeout_ms, 720000u);
         EXPECT_EQ(s.retry.connect_timeout_ms, 8000u);
       },
       true},
      {"revision 3 keeps its request timeout and replaces the earlier quality preset", 3,
       [](json& d) {
         // The same 10000 that is raised at revision 2 stays here, so the step for the request
         // timeout stops before revision 3.
         d["retry"]["requestTimeoutMs"] = 10000;
         d["presets"][1] = earlier_preset_json(earlier_stt_optimized_preset());
         // The mode is reset although "clipboard" is a valid one. Only the revision decides this,
         // as the same value survives in the last row.
         d["insertionMode"] = "clipboard";
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.retry.request_timeout_ms, 10000u);
         EXPECT_EQ(s.presets[1], builtin_stt_optimized_preset());
         EXPECT_EQ(s.insertion_mode, "unicode");
       },
       true},
      {"revision 4 moves an unedited fast preset's users to the quality preset", 4,
       [](json& d) {
         d["presets"][0] = earlier_preset_json(earlier_stt_fast_preset());
         d["activePresetId"] = "stt-fast";
       },
       [](const AppSettings& s) {
         // The earlier fast preset itself is kept as it was; only the active ID moves away from
         // it.
         EXPECT_EQ(s.presets[0], earlier_stt_fast_preset());
         EXPECT_EQ(s.active_preset_id, "stt-optimized");
       },
       true},
      {"revision 5 drops imported presets", 5,
       [](json& d) {
         json imported = d["presets"][0];
         imported["id"] = "obs-imported";
         // No built-in preset is left in the file and the active ID names an imported one. Both
         // built-in presets have to be restored, and the active ID has to be pointed at one that
         // exists.
         d["presets"] = json::array({imported, imported});
         d["activePresetId"] = "obs-imported";
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.presets, (std::vector<DspPreset>{builtin_stt_fast_preset(), builtin_stt_optimized_preset()}));
         EXPECT_EQ(s.active_preset_id, "stt-optimized");
       },
       true},
      {"revision 6 turns 1gb into 5gb", 6, [](json& d) { d["storageLimit"] = "1gb"; },
       [](const AppSettings& s) { EXPECT_EQ(s.storage_limit, "5gb"); }, true},
      {"revision 7 keeps 1gb and rewrites the insertion mode", 7,
       [](json& d) {
         // At revision 6 this value would become "5gb". From revision 7 on it is kept, while the
         // insertion mode is still rewritten.
         d["storageLimit"] = "1gb";
         d["insertionMode"] = "auto";
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.storage_limit, "1gb");
         EXPECT_EQ(s.insertion_mode, "unicode");
       },
       true},
      {"revision 9 is read as it stands", 9, [](json& d) { d["insertionMode"] = "clipboard"; },
       [](const AppSettings& s) { EXPECT_EQ(s.insertion_mode, "clipboard"); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder for each row keeps the count of backups to what this one load created.
    TempDir dir;
    const auto file = dir / "settings.json";
    const std::string original = older_file(row.revision, row.edit);
    write_file(file, original);

    auto loaded = load_settings_file(file);
    ASSERT_TRUE(loaded) << loaded.error().detail();
    EXPECT_EQ(loaded->settings.config_revision, 9u);
    EXPECT_TRUE(loaded->settings_file_existed);
    EXPECT_FALSE(loaded->settings_recovered);
    row.check(loaded->settings);

    const auto bak = backups(dir.path(), "bak");
    if (row.expect_bak) {
      ASSERT_EQ(bak.size(), 1u);
      // The backup holds the bytes of the file as found, not the record serialized again.
      EXPECT_EQ(bak[0], original);
      // Written back: the next start reads the migrated record.
      auto again = decode_settings_file_text(read_file(file));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, loaded->settings);
    } else {
      EXPECT_TRUE(bak.empty());
      // A byte comparison also notices a rewrite with equal content, since dump(2) sorts the keys
      // and the settings serializer does not.
      EXPECT_EQ(read_file(file), original);
    }
    EXPECT_TRUE(backups(dir.path(), "corrupt").empty());
  }
}

// The current record's file with the gain written as `number`, digit for digit.
std::string file_with_gain(std::string_view number) {
  // The quoted placeholder, 6 characters with its quotes, is replaced in the finished text.
  // Passing the number through the JSON value would turn it into a double and lose the digits
  // under test.
  std::string text = older_file(9, [](json& d) { d["micTune"]["gainDb"] = "GAIN"; });
  text.replace(text.find("\"GAIN\""), 6, number);
  return text;
}

// Three kinds of damage are tried: text that does not parse, a valid document with a theme that is
// not allowed, and numbers out of range. 0.4e400 is 4e399, still too large for a double despite
// its leading zero.
TEST_F(StartupLoad, ADamagedFileIsCopiedAsideAndLeftInPlace) {
  // A number too large for any float counts as damage wherever its first digit stands.
  for (const std::string& text : {std::string("{"), older_file(9, [](json& d) { d["theme"] = "pink"; }),
                                  file_with_gain("4e400"), file_with_gain("0.4e400"), file_with_gain("-0.9e999")}) {
    SCOPED_TRACE(text.substr(0, 20));
    TempDir dir;
    const auto file = dir / "settings.json";
    write_file(file, text);
    auto loaded = load_settings_file(file);
    ASSERT_TRUE(loaded);
    AppSettings expected = default_app_settings();
    // The result is the default record with one difference: the retention policy counts as
    // unconfirmed, which goes with the recovered flag.
    expected.retention_policy_confirmed = false;
    EXPECT_EQ(loaded->settings, expected);
    EXPECT_TRUE(loaded->settings_recovered);
    EXPECT_TRUE(loaded->settings_file_existed);
    EXPECT_EQ(backups(dir.path(), "corrupt"), std::vector<std::string>{text});
    // The defaults are not written over the damaged file, so the next start finds the same text
    // again.
    EXPECT_EQ(read_file(file), text);
  }
}

TEST_F(StartupLoad, NumbersAreReadByTheirKindFromTheDigits) {
  // 1.000000059604644775390625 lies exactly halfway between 1 and the next float, and the final 1
  // puts the number just above that. Rounded straight to float it goes up, to
  // 1.00000011920928955078125. Read as a double first, it would lose that last digit, become a tie
  // and round to 1.
  std::string text = file_with_gain("1.000000059604644775390625000001");
  const std::string seq = "\"writeSeq\": ";
  const std::size_t at = text.find(seq) + seq.size();
  // The old digits end at a comma or a line break, depending on whether another member follows.
  // "-0" has to be accepted for this unsigned member and read as 0.
  text.replace(at, text.find_first_of(",\n", at) - at, "-0");
  write_file(path(), text);
  auto loaded = load_settings_file(path());
  ASSERT_TRUE(loaded) << loaded.error().detail();
  EXPECT_FALSE(loaded->settings_recovered);
  EXPECT_EQ(loaded->settings.write_seq, 0u);
  EXPECT_EQ(loaded->settings.mic_tune.gain_db, 1.00000011920928955078125f);
  EXPECT_TRUE(backups(dir_.path(), "corrupt").empty());
}

TEST_F(StartupLoad, AConnectTimeoutBelowTheFloorIsRaisedAndWrittenBack) {
  write_file(path(), older_file(9, [](json& d) { d["retry"]["connectTimeoutMs"] = 5000; }));
  auto loaded = load_settings_file(path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.retry.connect_timeout_ms, 8000u);
  // The file is already at the current revision, so raising the timeout rewrites it without the
  // backup that a migration makes.
  EXPECT_TRUE(backups(dir_.path(), "bak").empty());
  EXPECT_EQ(decode_settings_file_text(read_file(path()))->retry.connect_timeout_ms, 8000u);

  const std::string fine = older_file(9, [](json& d) { d["retry"]["connectTimeoutMs"] = 9000; });
  write_file(path(), fine);
  ASSERT_TRUE(load_settings_file(path()));
  // 9000 is above the floor, so nothing changes and the file is not rewritten, not even in another
  // layout.
  EXPECT_EQ(read_file(path()), fine);
}

TEST_F(StartupLoad, AnUnconfirmedPolicyHoldsRetentionBack) {
  write_file(path(), older_file(9, [](json& d) { d["retentionPolicyConfirmed"] = false; }));
  auto loaded = load_settings_file(path());
  ASSERT_TRUE(loaded);
  // The file is intact and the flag is still set: a stored unconfirmed policy is enough for it.
  EXPECT_TRUE(loaded->settings_recovered);
}

TEST_F(StartupLoad, NoFileGivesDefaultsAndTheHistoryDecidesTheRecoveredFlag) {
  auto loaded = load_settings_file(path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings, default_app_settings());
  EXPECT_FALSE(loaded->settings_recovered);
  EXPECT_FALSE(loaded->settings_file_existed);
  // Loading returns the defaults without creating the file.
  EXPECT_FALSE(std::filesystem::exists(path()));

  auto store = history::open_history_database(dir_ / "history.sqlite");
  ASSERT_TRUE(store) << store.error().detail();
  // Each case works on its own copy of the loaded state, because applying the count changes the
  // record it is given.
  LoadedSettings empty_history = *loaded;
  // The count comes from a real, empty history. Zero recordings with no settings file looks like a
  // first start, and the policy stays confirmed.
  ASSERT_TRUE(
      apply_history_recording_count(empty_history, [&] { return history::count_recordings(*store, std::nullopt); }));
  EXPECT_TRUE(empty_history.settings.retention_policy_confirmed);
  EXPECT_FALSE(empty_history.settings_recovered);

  LoadedSettings with_one = *loaded;
  // A single recording shows that the program was used before, so the missing file counts as lost
  // settings and the policy has to be confirmed again.
  ASSERT_TRUE(apply_history_recording_count(with_one, [] { return Result<std::int64_t>(1); }));
  EXPECT_FALSE(with_one.settings.retention_policy_confirmed);
  EXPECT_TRUE(with_one.settings_recovered);

  LoadedSettings failing = *loaded;
  // A failed count is returned as an error and not taken for zero, which would pass for a first
  // start.
  auto failed = apply_history_recording_count(
      failing, [] { return Result<std::int64_t>(std::unexpected(storage_failed("disk I/O error"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::StorageFailed);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(StartupLoad, BytesThatAreNotUtf8FailStartUpInsteadOfCountingAsDamage) {
  // The byte FF cannot occur in UTF-8. Unlike the damage above, this makes the load fail and
  // leaves no copy aside.
  write_file(path(), "{\"hotkey\":\"\xff\"}");
  auto loaded = load_settings_file(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::StorageFailed);
  EXPECT_TRUE(backups(dir_.path(), "corrupt").empty());
}

// Members of a derived class are destroyed before those of its base, so the fault scope ends
// before the folder is removed.
class StartupLoadFaults : public StartupLoad {
 protected:
  murmia::testing::FaultFsScope fs_;
};

TEST_F(StartupLoadFaults, OnlyAMissingFileCountsAsNoFile) {
  const std::string original = older_file(9);
  write_file(path(), original);
  // The file exists but its metadata cannot be read. Taking that for a missing file would start
  // the program with defaults beside a good settings file.
  fs_->add_rule({.op = platform::FsOp::metadata, .path_glob = "*/settings.json", .errno_value = EACCES});
  auto loaded = load_settings_file(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::StorageFailed);
  EXPECT_NE(loaded.error().detail().find("Permission denied"), std::string::npos) << loaded.error().detail();
  EXPECT_EQ(read_file(path()), original);
}

TEST_F(StartupLoadFaults, AnUnreadableFileFailsStartUp) {
  write_file(path(), older_file(9));
  // Here the fault hits the read itself. The load fails instead of falling back to defaults, since
  // an I/O error says nothing about the contents.
  fs_->add_rule({.op = platform::FsOp::read, .path_glob = "*/settings.json", .errno_value = EIO});
  auto loaded = load_settings_file(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::StorageFailed);
}

TEST_F(StartupLoadFaults, BackupsTryThreeNamesAndFailWhenAllExist) {
  write_file(path(), "{");
  // EEXIST is what an exclusive create reports for a name already in use, so every attempt looks
  // like a clash of names.
  fs_->add_rule(
      {.op = platform::FsOp::open, .path_glob = "*/settings.json.corrupt-*", .nth = 0, .errno_value = EEXIST});
  auto loaded = load_settings_file(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().detail(), "could not create a unique settings backup");
  const auto log = fs_->log();
  // Failed opens are logged too, one line for each name tried. The count would also rise if
  // another operation touched such a name.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find(".corrupt-") != std::string::npos; }),
            3);
}

TEST_F(StartupLoadFaults, AFailedBackupWriteRemovesThePartialCopyAndFailsTheLoad) {
  const std::string original = older_file(5);
  write_file(path(), original);
  // The backup can be created but not filled. Its partial copy must not stay behind, and without a
  // complete backup the older file is not replaced.
  fs_->add_rule({.op = platform::FsOp::write, .path_glob = "*/settings.json.bak-*", .errno_value = ENOSPC});
  auto loaded = load_settings_file(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::StorageFailed);
  EXPECT_TRUE(backups(dir_.path(), "bak").empty());
  EXPECT_EQ(read_file(path()), original);
}

TEST_F(StartupLoadFaults, AFailedWriteBackKeepsTheMigratedRecordInMemory) {
  const std::string original = older_file(6, [](json& d) { d["storageLimit"] = "1gb"; });
  write_file(path(), original);
  // Only the write-back is hit. A failed backup would have failed the load, so the success below
  // shows that backups are not made through a rename.
  fs_->add_rule({.op = platform::FsOp::rename, .path_glob = "*", .errno_value = EIO});
  auto loaded = load_settings_file(path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.storage_limit, "5gb");
  // The file still holds revision 6, so the next start will migrate it again from the same text.
  EXPECT_EQ(read_file(path()), original);
}

}  // namespace
}  // namespace murmia::settings
