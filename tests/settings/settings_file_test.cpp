// Saving "settings.json": the text written, the temporary name, and that an interruption at any step leaves the
// previous file readable.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "settings/settings_decoder.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::settings {
namespace {

using murmia::testing::read_file;
using murmia::testing::TempDir;
using murmia::testing::write_file;

// Whatever follows the last dot is swapped for ".json.tmp", and a name without a dot simply gains
// it. In ".settings" the leading dot belongs to the stem by the rules of std::filesystem, so
// nothing is cut there. The temporary file stays in the target's own folder, which keeps the later
// rename inside one directory.
TEST(SettingsFile, TheTemporaryNameReplacesTheExtension) {
  EXPECT_EQ(settings_temp_path("/data/settings.json"), platform::Path("/data/settings.json.tmp"));
  EXPECT_EQ(settings_temp_path("/data/settings.txt"), platform::Path("/data/settings.json.tmp"));
  EXPECT_EQ(settings_temp_path("/data/settings"), platform::Path("/data/settings.json.tmp"));
  EXPECT_EQ(settings_temp_path("/data/.settings"), platform::Path("/data/.settings.json.tmp"));
}

TEST(SettingsFile, SavingCreatesTheFolderAndWritesTheIndentedText) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the save has to create more than one level of folders.
  const auto path = dir.path() / "a" / "b" / "settings.json";
  write_file(dir.path() / "leftover", "");
  const AppSettings settings = default_app_settings();
  ASSERT_TRUE(save_settings_file(settings, path));
  const std::string text = read_file(path);
  EXPECT_EQ(text, serialize_app_settings_pretty(settings));
  EXPECT_TRUE(text.starts_with("{\n"));
  EXPECT_TRUE(text.ends_with("}"));
  // The temporary file became the target by the rename, so a successful save leaves nothing under
  // that name.
  EXPECT_FALSE(std::filesystem::exists(settings_temp_path(path)));
  EXPECT_EQ(*decode_settings_file_text(text), settings);
}

TEST(SettingsFile, ALeftoverTemporaryFileIsOverwritten) {
  TempDir dir;
  const auto path = dir / "settings.json";
  // Text shorter than these 100000 bytes, written without truncating first, would keep a tail of
  // "x" behind its closing brace and no longer decode.
  write_file(settings_temp_path(path), std::string(100000, 'x'));
  AppSettings settings = default_app_settings();
  settings.theme = "light";
  ASSERT_TRUE(save_settings_file(settings, path));
  EXPECT_EQ(decode_settings_file_text(read_file(path))->theme, "light");
}

class SettingsFileFaults : public ::testing::Test {
 protected:
  murmia::testing::FaultFsScope fs_;
};

TEST_F(SettingsFileFaults, OutOfRangeRetryOrTuningIsRefusedBeforeAnyFileIsTouched) {
  TempDir dir;
  AppSettings settings = default_app_settings();
  // 6 is one above the limit of 5, and the 200 below is above the denoise limit of 100. The two
  // settings are refused by different checks, so both are tried.
  settings.retry.additional_retries = 6;
  auto saved = save_settings_file(settings, dir / "settings.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::RequestValidationFailed);
  settings = default_app_settings();
  settings.mic_tune.denoise = 200;
  EXPECT_FALSE(save_settings_file(settings, dir / "settings.json"));
  // One empty log covers both refused saves: not even the creation of the folder was attempted.
  EXPECT_TRUE(fs_->log().empty());
}

TEST_F(SettingsFileFaults, AnInterruptedSaveLeavesThePreviousFileReadable) {
  struct Step {
    const char* name;
    platform::FaultRule rule;
  };
  // One rule for each stage of a save, in the order the stages run. The "*.tmp" patterns tie the
  // open and close faults to the temporary file.
  const std::vector<Step> steps{
      {"folder", {.op = platform::FsOp::create_dir_all}},
      {"create", {.op = platform::FsOp::open, .path_glob = "*.tmp"}},
      {"write", {.op = platform::FsOp::write}},
      {"short write", {.op = platform::FsOp::write, .short_write = true}},
      {"flush", {.op = platform::FsOp::sync}},
      {"close", {.op = platform::FsOp::close, .path_glob = "*.tmp"}},
      {"rename", {.op = platform::FsOp::rename, .errno_value = EACCES}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    TempDir dir;
    const auto path = dir / "settings.json";
    AppSettings previous = default_app_settings();
    previous.theme = "light";
    ASSERT_TRUE(save_settings_file(previous, path));
    const std::string before = read_file(path);

    // The rule is added only after the first save, which has to succeed to provide the previous
    // file.
    fs_->clear();
    fs_->add_rule(step.rule);
    AppSettings next = previous;
    next.theme = "dark";
    auto saved = save_settings_file(next, path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::StorageFailed);
    EXPECT_FALSE(saved.error().detail().empty());
    // The rule is lifted before the file is read back and saved again, so neither can run into it.
    fs_->clear();
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(*decode_settings_file_text(read_file(path)), previous);

    // The next save reuses whatever the failed one left behind.
    ASSERT_TRUE(save_settings_file(next, path));
    EXPECT_EQ(decode_settings_file_text(read_file(path))->theme, "dark");
  }
}

TEST_F(SettingsFileFaults, TheTemporaryFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  const auto path = dir / "settings.json";
  ASSERT_TRUE(save_settings_file(default_app_settings(), path));
  std::vector<std::string> ops;
  // A log line starts with the operation's name, and the cut at the first space drops the rest.
  // Without a space, find gives npos and the whole line is kept.
  for (const auto& line : fs_->log()) ops.push_back(line.substr(0, line.find(' ')));
  // Gives the index of the first such operation, or ops.size() when there is none. A missing
  // "sync" or "rename" therefore fails a comparison below by itself. A missing "sync_dir" would
  // still compare greater than the rename, which is why its presence is checked separately.
  const auto at = [&](const std::string& op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
  EXPECT_LT(at("sync"), at("rename"));
  EXPECT_LT(at("rename"), at("sync_dir"));
  EXPECT_NE(at("sync_dir"), static_cast<long>(ops.size()));

  // Once the new text is in place, a failed folder flush is no failed save.
  fs_->add_rule({.op = platform::FsOp::sync_dir});
  AppSettings next = default_app_settings();
  next.theme = "light";
  ASSERT_TRUE(save_settings_file(next, path));
  EXPECT_EQ(decode_settings_file_text(read_file(path))->theme, "light");
}

}  // namespace
}  // namespace murmia::settings
