// Export, read and import with scripted dialogs and real files.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/settings_fixture.h"
#include "settings_transfer/settings_transfer.h"
#include "support/fault_fs_scope.h"

namespace murmia::commands::testing {
namespace {

// The fixture's commands write into a folder of their own, so a count of its entries shows whether
// a case left anything beyond the files it meant to have.
class SettingsTransferCommandsTest : public SettingsTest {
 protected:
  // Waits for the command's answer. If none comes, the empty result becomes an answer with status
  // 0 and the text "no answer", so the caller's comparison fails with a readable value instead of
  // reading an empty optional.
  platform::IpcAnswer run_task(std::string command) {
    auto pending = start(std::move(command));
    return pending.wait().value_or(platform::IpcAnswer{0, "", "no answer"});
  }
  // The base class is built before this member, so dir can already be used in the initializer.
  std::filesystem::path out = dir.path() / "out";
  void SetUp() override { std::filesystem::create_directories(out); }
  // Counts the direct entries under whatever name, so a temporary file left beside the target
  // raises the count.
  std::size_t files_in_out() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(out), {}));
  }
};

TEST_F(SettingsTransferCommandsTest, CancelledDialogsAnswerFalseAndNull) {
  // The dialog's outcome is queued before the command starts, because the command opens the dialog
  // while it runs.
  platform::probes::Dialogs::push_cancel();
  EXPECT_EQ(run_task("export_settings_file").body, "false");
  platform::probes::Dialogs::push_cancel();
  EXPECT_EQ(run_task("read_settings_file").body, "null");
  EXPECT_EQ(files_in_out(), 0u);
  // The dialogs are recorded in the order they were shown: index 0 is the export's save dialog,
  // index 1 the read's.
  const auto shown = platform::probes::Dialogs::shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].save);
  EXPECT_EQ(shown[0].default_name, "murmia-settings.json");
  EXPECT_EQ(shown[1].filters[0].name, "JSON");
}

TEST_F(SettingsTransferCommandsTest, ExportReadImportRoundTripOverAnExistingFile) {
  const auto target = out / "mine.json";
  // Old content at the target shows that the export replaces a file rather than refusing or
  // appending.
  murmia::testing::write_file(target, "old");
  platform::probes::Dialogs::push_path(target);
  ASSERT_EQ(run_task("export_settings_file").body, "true");
  EXPECT_EQ(murmia::testing::read_file(target), golden_text("default_export.json"));
  EXPECT_EQ(files_in_out(), 1u);

  // A changed theme in the document, with a byte-order mark in front.
  std::string document = "\xEF\xBB\xBF" + murmia::testing::read_file(target);
  // The 15 is the length of "theme": "dark" with its quotes, colon and space. If the export were
  // written without that space, find would return npos and replace would throw.
  document.replace(document.find("\"theme\": \"dark\""), 15, "\"theme\": \"light\"");
  murmia::testing::write_file(target, document);
  platform::probes::Dialogs::push_path(target);
  auto read = run_task("read_settings_file");
  ASSERT_EQ(read.status, 200) << read.body;
  // The answer is the file's text as one JSON string, with the byte-order mark still in front; the
  // document is not parsed into an object here.
  EXPECT_EQ(nlohmann::json::parse(read.body).get<std::string>(), document);
  // Reading alone announces no change; only the import below does.
  EXPECT_TRUE(changed().empty());

  // The text goes in with its byte-order mark, so the import has to accept one.
  auto imported = call("import_settings", nlohmann::json{{"data", document}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(nlohmann::json::parse(imported.body)["theme"], "light");
  EXPECT_EQ(nlohmann::json::parse(imported.body)["writeSeq"], 1);
  ASSERT_EQ(changed().size(), 2u);
  // The first announcement carries the same text, byte for byte, as the command's answer.
  EXPECT_EQ(changed()[0].payload, imported.body);
}

TEST_F(SettingsTransferCommandsTest, ReadRefusesLongUtf16AndUnusableLocations) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string detail_start;  // empty: passes the size and encoding checks
  };
  // A file of spaces at the limit is small enough to be read but is no settings document. It is
  // therefore refused too, and only the detail tells which check refused it.
  const std::string exact(settings_transfer::max_settings_file_bytes, ' ');
  // The UTF-16 row gives its length of 6 because the text holds zero bytes, at which a plain
  // literal would end: FF FE, then two characters of two bytes each.
  const Row rows[] = {
      {"exactly 1 MiB", exact, ""},
      {"one byte more", exact + " ", "Invalid Murmia settings file: file exceeds 1 MiB"},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), "Invalid Murmia settings file: invalid utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = out / "doc.json";
    murmia::testing::write_file(path, row.bytes);
    platform::probes::Dialogs::push_path(path);
    auto answer = run_task("read_settings_file");
    ASSERT_EQ(answer.status, 400);
    const std::string detail = nlohmann::json::parse(answer.body)["detail"];
    if (row.detail_start.empty()) {
      // Checked as a document: the parser's own refusal, not the size's.
      EXPECT_EQ(detail.find("exceeds"), std::string::npos) << detail;
    } else {
      EXPECT_TRUE(detail.starts_with(row.detail_start)) << detail;
    }
  }
  platform::probes::Dialogs::push_unusable("not a local file");
  EXPECT_EQ(run_task("read_settings_file").body, R"({"code":"StorageFailed","detail":"not a local file"})");
}

TEST_F(SettingsTransferCommandsTest, FailedRenameLeavesTheOldFileAndNoTemporary) {
  const auto target = out / "mine.json";
  murmia::testing::write_file(target, "old");
  murmia::testing::FaultFsScope fs;
  // The export writes a temporary file and renames it onto the target. The rule fails that rename
  // by the temporary's name, after the new content has been written.
  fs->add_rule({.op = platform::FsOp::rename, .path_glob = "*.murmia-export-*.tmp", .text = "device busy"});
  platform::probes::Dialogs::push_path(target);
  EXPECT_EQ(run_task("export_settings_file").body, R"({"code":"StorageFailed","detail":"device busy"})");
  EXPECT_EQ(murmia::testing::read_file(target), "old");
  // One entry means the target alone: the temporary was removed after the failure.
  EXPECT_EQ(files_in_out(), 1u);
}

TEST_F(SettingsTransferCommandsTest, ImportOfAnInvalidDocumentChangesNothing) {
  const std::string before = call("get_settings").body;
  // The data field is a string that holds JSON, hence the second level of escaped quotes.
  auto answer = call("import_settings", R"({"data":"{\"format\":\"other\"}"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["code"], "RequestValidationFailed");
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(call("get_settings").body, before);
}

}  // namespace
}  // namespace murmia::commands::testing
