// Where the program's log records go: one file a day (UTC) in "logs" of the data folder, the newest 14 kept,
// through a filter that follows the setting debugLogging and can be swapped while the program runs. When the
// folder or the file cannot be used, records go to standard output instead; logging never stops the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::shell {

inline constexpr std::size_t log_files_kept = 14;
// The most a day's file grows to (the 14 files kept thus stay under 450 MiB). Past it one line says so, and the
// day's later records are dropped until the next day's file.
inline constexpr std::uint64_t log_file_byte_limit = 32 * 1024 * 1024;

// "warn,murmia_lib=info" with debugLogging off, "info,murmia_lib=debug" with it on.
std::string_view log_directive(bool debug_logging);

// A parsed directive: a default level and levels for module trees ("murmia_lib" covers "murmia_lib::…").
struct LogFilter {
  std::optional<log::Level> default_level;  // none: nothing passes
  std::vector<std::pair<std::string, log::Level>> targets;

  static LogFilter parse(std::string_view directive);
  bool allows(log::Level level, std::string_view target) const;
};

// "murmia.YYYY-MM-DD.log" of the UTC day of `at`.
std::string log_file_name(platform::SystemTime at);
// The date part of an older "murmia.log.YYYY-MM-DD" name, none for any other name.
std::optional<std::string> legacy_log_date(std::string_view name);

// One line: time stamp, five-character level, target, message, then name=value fields. Control characters in the
// message and the values are written as escapes, so outside text never breaks or forges a line.
std::string format_log_line(const log::Record& record, platform::SystemTime at, bool colour);

// Sets the process's logging up once; a later call changes nothing.
void init_logging(const std::filesystem::path& data_dir, bool debug_logging);
// Makes the filter for `debug_logging` live in every thread; before init_logging it does nothing.
void build_log_filter(bool debug_logging);

// Where the installed logging writes: the log folder's files, or the console. None before init_logging.
enum class LogOutput { files, console };
std::optional<LogOutput> installed_log_output();

namespace detail {
// Forgets the installed logging (tests that set it up more than once in one process).
void reset_logging_for_tests();
}  // namespace detail

}  // namespace murmia::shell
