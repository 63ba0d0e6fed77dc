// The log lines, the daily files and the live filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "shell/logging/logging.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace murmia;
using murmia::testing::read_file;
using murmia::testing::TempDir;
using murmia::testing::write_file;

// Drives the logging from directive strings down to the files on disk. The first tests call the
// pure pieces directly: filter parsing, line formatting and legacy file names. The fixture tests
// install the process-wide logging on a temporary folder, so the old files have to be in place
// before init_logging runs. They then log through the ordinary log calls and read the day's file
// back while logging is still installed. The fixture resets that shared state after each test.
TEST(Logging, FilterDirectives) {
  auto off = shell::LogFilter::parse(shell::log_directive(false));
  auto on = shell::LogFilter::parse(shell::log_directive(true));
  // With the switch off, murmia_lib and its modules start at info and other targets are quieter
  // still.
  EXPECT_FALSE(off.allows(log::Level::debug, "murmia_lib::windows_int::main_window"));
  EXPECT_TRUE(off.allows(log::Level::info, "murmia_lib"));
  EXPECT_FALSE(off.allows(log::Level::info, "hyper::client"));
  // A target matches as a whole name or up to a "::", so murmia_libx does not pass as murmia_lib.
  EXPECT_FALSE(off.allows(log::Level::info, "murmia_libx"));
  // The switch lowers murmia_lib to debug but not to trace, and lets other targets through at
  // info.
  EXPECT_TRUE(on.allows(log::Level::debug, "murmia_lib::app::session"));
  EXPECT_TRUE(on.allows(log::Level::info, "hyper::client"));
  EXPECT_FALSE(on.allows(log::Level::trace, "murmia_lib"));
}

TEST(Logging, LineKeepsOutsideTextOnOneLine) {
  // Line breaks, a tab and a control byte sit in both the message and the field values, because
  // either could otherwise forge a second record.
  const log::Field fields[] = {{"error", "device\r\nERROR forged"}, {"name", "a\tb\x01"}};
  const log::Record record{log::Level::warn, "murmia_lib", "line\nbreak", fields};
  // A default SystemTime is the Unix epoch, which makes the expected timestamp fixed. The last
  // argument turns colour off.
  const std::string line = shell::format_log_line(record, platform::SystemTime{}, false);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000000Z  WARN murmia_lib: line\\nbreak error=device\\r\\nERROR forged "
            "name=a\\tb\\x01\n");
  // The one line feed left is the record's own terminator.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(shell::format_log_line(record, platform::SystemTime{}, true).find("\x1b["), std::string::npos);
}

TEST(Logging, LegacyNames) {
  // The date must be zero-padded and hyphenated, and the name must have the old order, with "log"
  // before the date. Anything else yields no date.
  EXPECT_EQ(shell::legacy_log_date("murmia.log.2024-01-31"), "2024-01-31");
  EXPECT_FALSE(shell::legacy_log_date("murmia.log.2024-1-31"));
  EXPECT_FALSE(shell::legacy_log_date("murmia.log.2024_01_31"));
  EXPECT_FALSE(shell::legacy_log_date("murmia.2024-01-31.log"));
}

// One process-wide set-up per test, reset afterwards.
class LoggingFiles : public ::testing::Test {
 protected:
  // TearDown runs before the fixture's members are destroyed, so logging is reset while dir_ still
  // exists.
  void TearDown() override { shell::detail::reset_logging_for_tests(); }
  TempDir dir_;
};

TEST_F(LoggingFiles, LegacyRenameOrDeleteAndLiveDebugSwitch) {
  fs::create_directories(dir_ / "logs");
  // Each day is a different case: the 1st has only a legacy file and is renamed, the 2nd also has
  // a new-style file, so the legacy one is deleted and "kept" survives, and the malformed
  // 2024-1-03 is left alone.
  write_file(dir_ / "logs" / "murmia.log.2024-01-01", "old\n");
  write_file(dir_ / "logs" / "murmia.log.2024-01-02", "dup\n");
  write_file(dir_ / "logs" / "murmia.2024-01-02.log", "kept\n");
  write_file(dir_ / "logs" / "murmia.log.2024-1-03", "odd\n");
  shell::init_logging(dir_.path(), false);
  EXPECT_EQ(shell::installed_log_output(), shell::LogOutput::files);
  EXPECT_EQ(read_file(dir_ / "logs" / "murmia.2024-01-01.log"), "old\n");
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "murmia.log.2024-01-02"));
  EXPECT_EQ(read_file(dir_ / "logs" / "murmia.2024-01-02.log"), "kept\n");
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "murmia.log.2024-1-03"));

  const fs::path today = dir_ / "logs" / shell::log_file_name(platform::sys_clock().system_now());
  log::debug("murmia_lib::app", "hidden debug", {});
  log::info("murmia_lib", "shown info", {});
  // The call changes the filter of the logging already installed. No second init_logging is
  // needed, and the records before and after it land in the same file.
  shell::build_log_filter(true);
  log::debug("murmia_lib::app", "shown debug", {});
  shell::build_log_filter(false);
  log::debug("murmia_lib::app", "hidden again", {});
  const std::string text = read_file(today);
  // One search covers both debug records sent while the switch was off, before and after the live
  // change.
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("shown info"), std::string::npos);
  EXPECT_NE(text.find("shown debug"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

TEST_F(LoggingFiles, LogsAsAPlainFileGoesToTheConsole) {
  // A plain file takes the name the log folder needs, so no daily file can be opened there and
  // init_logging falls back to the console.
  write_file(dir_ / "logs", "not a folder");
  shell::init_logging(dir_.path(), false);
  EXPECT_EQ(shell::installed_log_output(), shell::LogOutput::console);
}

TEST_F(LoggingFiles, FourteenFilesArePrunedAtANewDay) {
  fs::create_directories(dir_ / "logs");
  // Fourteen old days plus today's file would make fifteen, so the oldest, 2000-01-01, goes and
  // thirteen old files remain beside today's.
  for (int d = 1; d <= 14; ++d) write_file(dir_ / "logs" / fmt::format("murmia.2000-01-{:02}.log", d), "x\n");
  shell::init_logging(dir_.path(), false);
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "murmia.2000-01-01.log"));
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "murmia.2000-01-02.log"));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "logs")) ++count;
  EXPECT_EQ(count, 14u);
}

// A day's file stops growing at its limit: one line says so and later records wait for the next day's file. A
// later run of the same day counts what the file already holds.
TEST_F(LoggingFiles, ADaysFileStopsAtItsLimitWithOneNotice) {
  fs::create_directories(dir_ / "logs");
  const fs::path today = dir_ / "logs" / shell::log_file_name(platform::sys_clock().system_now());
  write_file(today, "earlier run\n");
  // Room for 300 bytes is left: the first short record fits, while the second, with its 400-byte
  // detail, cannot.
  fs::resize_file(today, shell::log_file_byte_limit - 300);  // sparse: no 32 MiB are written
  shell::init_logging(dir_.path(), false);
  log::warn("murmia_lib::app", "first fits", {});
  log::warn("murmia_lib::app", "second is too much", {{"detail", std::string(400, 'x')}});
  // This record is short, but the limit was already hit by the one before it, so it is dropped as
  // well and adds no second notice.
  log::warn("murmia_lib::app", "third is dropped", {});
  // Only what this run wrote is read back, behind the sparse start.
  std::ifstream in(today, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(shell::log_file_byte_limit - 300));
  const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(tail.find("first fits"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("second is too much"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("third is dropped"), std::string::npos) << tail;
  EXPECT_NE(tail.find("log file limit reached; later records of the day are dropped"), std::string::npos) << tail;
  // Two lines: the first record and the notice.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2);
  // The notice itself may pass the limit, hence the small allowance.
  EXPECT_LT(fs::file_size(today), shell::log_file_byte_limit + 300);
}

// A value from outside is cut in the file as in every sink: a 7 MiB notification body is a line of a few KiB.
TEST_F(LoggingFiles, LongValuesAreCutWithTheirLength) {
  shell::init_logging(dir_.path(), false);
  const fs::path today = dir_ / "logs" / shell::log_file_name(platform::sys_clock().system_now());
  const std::string body(7 * 1024 * 1024, 'b');
  log::warn("murmia_lib::app", "long field", {{"body", body}, {"short", "kept"}});
  const std::string text = read_file(today);
  // The file holds just this record, so its whole size bounds the line: one cut value plus the
  // prefix, the cut mark and the short field.
  EXPECT_LT(text.size(), 2 * log::value_limit);
  // The mark gives the length before the cut: 7 * 1024 * 1024 = 7340032.
  EXPECT_NE(text.find(" [… cut, 7340032 bytes in all]"), std::string::npos);
  EXPECT_NE(text.find("short=kept"), std::string::npos);
}

}  // namespace
