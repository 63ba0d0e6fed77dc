/*
 * Turns log records into single lines and sends them through one process-wide sink, behind a
 * filter that can be replaced separately. init_logging first renames old files, then tries to open
 * the day's file with DailyFileWriter, and falls back to a console sink when either step fails.
 * After that each record reaches DailyFileWriter::write or the console lambda, both of which use
 * format_log_line. The Installed record and its mutex guard the set-up, while the writer has its
 * own mutex for the file.
 */
#include "shell/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/rfc3339.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/path_text.h"

namespace murmia::shell {
namespace {

struct Day {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  friend bool operator==(const Day&, const Day&) = default;
};

// Rounds down to whole days since the epoch without any time zone, so the file changes at UTC
// midnight, whatever the local time.
Day utc_day(platform::SystemTime at) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::string day_text(const Day& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// Checks the shape only, so 2024-13-99 passes too. The fixed width makes text order the same as
// date order, which prune relies on.
bool is_dated_name(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  return std::all_of(date.begin(), date.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// The date of a current-pattern name, none otherwise.
std::optional<std::string> current_log_date(std::string_view name) {
  if (!name.starts_with("murmia.") || !name.ends_with(".log")) return std::nullopt;
  // 11 is the 7 characters of "murmia." plus the 4 of ".log". The name "murmia.log" meets both
  // tests by sharing its dot; the count then wraps to a huge number, substr stops at the end, and
  // "log" is refused as a date.
  std::string_view date = name.substr(7, name.size() - 11);
  if (!is_dated_name(date)) return std::nullopt;
  return std::string(date);
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The remaining control bytes become escapes such as \x1b, so text in a record cannot send
        // colour codes to a terminal. Bytes from 0x80 up pass unchanged, which keeps UTF-8
        // readable.
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out += c;
        }
    }
  }
}

std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "ERROR";
    case log::Level::warn:
      return " WARN";
    case log::Level::info:
      return " INFO";
    case log::Level::debug:
      return "DEBUG";
    case log::Level::trace:
      return "TRACE";
  }
  return " INFO";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "\x1b[31m";
    case log::Level::warn:
      return "\x1b[33m";
    case log::Level::info:
      return "\x1b[32m";
    case log::Level::debug:
      return "\x1b[34m";
    case log::Level::trace:
      return "\x1b[35m";
  }
  return "";
}

// The day's file in the log folder; a new day's file is opened with the first record after UTC midnight, and the
// oldest files are deleted so that at most 14 remain. Writes and the day change are serialised here.
class DailyFileWriter {
 public:
  // Gives null when today's file cannot be opened, which makes init_logging choose the console.
  // The lock is taken because open_day changes the fields that mutex_ guards.
  static std::unique_ptr<DailyFileWriter> create(std::filesystem::path folder) {
    auto writer = std::unique_ptr<DailyFileWriter>(new DailyFileWriter(std::move(folder)));
    std::lock_guard lock(writer->mutex_);
    if (!writer->open_day(utc_day(platform::sys_clock().system_now()))) return nullptr;
    return writer;
  }

  // The stamp and the choice of file come from the same reading of the clock. The line is
  // formatted before the lock is taken, so threads wait for each other only during the file work.
  void write(const log::Record& record) {
    const platform::SystemTime at = platform::sys_clock().system_now();
    std::string line = format_log_line(record, at, false);
    std::lock_guard lock(mutex_);
    const Day day = utc_day(at);
    // If the new day's file cannot be opened, day_ and file_ stay as they were: the record goes to
    // the earlier file, unless that one is full, and the next record tries again.
    if (!(day == day_)) (void)open_day(day);
    if (!file_ || full_) return;
    // A line that ends exactly at the limit still fits. With 33554400 bytes in the file, 32 more
    // are written, while 33 bring the closing warning instead, which may itself pass the limit.
    if (bytes_ + line.size() > log_file_byte_limit) {
      // Once, in place of the record, so the reader of the file learns why it ends.
      const std::array<log::Field, 1> fields{log::Field{"limit_bytes", log_file_byte_limit}};
      line = format_log_line({log::Level::warn, "murmia_lib::logging",
                              "log file limit reached; later records of the day are dropped", fields},
                             at, false);
      // Set before the write, so the warning is tried only once even if writing it fails.
      full_ = true;
    }
    // A failed write is not counted and not reported; the next record is tried as usual.
    if (file_->write_all(line)) bytes_ += line.size();
  }

 private:
  explicit DailyFileWriter(std::filesystem::path folder) : folder_(std::move(folder)) {}

  bool open_day(const Day& day) {
    // Runs before the file is opened, so today's file may not exist yet; prune leaves it out of
    // the list and counts it separately.
    prune(day_text(day));
    platform::OpenMode mode;
    mode.write = true;
    mode.create = true;
    mode.append = true;
    auto opened = platform::sys_fs().open(folder_ / fmt::format("murmia.{}.log", day_text(day)), mode);
    if (!opened) return false;
    // A later run of the same day goes on where the file stands, under the same limit.
    auto meta = opened->metadata();
    // When the size cannot be read, counting starts at 0.
    bytes_ = meta ? meta->size : 0;
    // A file already at the limit stays closed to new records, and a restart on the same day adds
    // no second warning.
    full_ = bytes_ >= log_file_byte_limit;
    // The new file replaces the old one only after it has opened, so a failure above leaves the
    // current file in use.
    file_ = std::make_unique<platform::File>(std::move(*opened));
    day_ = day;
    return true;
  }

  // Keeps the newest 13 files besides the one about to be written.
  void prune(const std::string& today) {
    // A folder that cannot be listed only means that nothing is deleted this time.
    auto entries = platform::sys_fs().read_dir(folder_);
    if (!entries) return;
    std::vector<std::string> dates;
    for (const platform::DirEntry& e : *entries) {
      auto date = current_log_date(e.name);
      if (date && *date != today) dates.push_back(*date);
    }
    // The 1 stands for today's file. This test also keeps the unsigned subtraction below from
    // wrapping.
    if (dates.size() + 1 <= log_files_kept) return;
    std::sort(dates.begin(), dates.end());
    // With 15 older files, 15 + 1 - 14 = 2, and the two earliest dates go.
    const std::size_t remove = dates.size() + 1 - log_files_kept;
    for (std::size_t i = 0; i < remove; ++i) {
      const auto path = folder_ / fmt::format("murmia.{}.log", dates[i]);
      if (auto removed = platform::sys_fs().remove_file(path); !removed) {
        // Reported on stderr because a log record from here could come back to write on this
        // thread and wait for mutex_, which is already held.
        std::fprintf(stderr, "could not remove old log file %s: %s\n", platform::display_path(path).c_str(),
                     removed.error().text.c_str());
      }
    }
  }

  std::mutex mutex_;
  std::filesystem::path folder_;
  Day day_;
  std::unique_ptr<platform::File> file_;
  std::uint64_t bytes_ = 0;  // the day's file size
  bool full_ = false;        // the limit was reached: nothing more is written today
};

// The process's logging set-up. Its mutex guards the other fields; done is set last, when filter
// and sink are in place.
struct Installed {
  std::mutex mutex;
  bool done = false;
  LogOutput output = LogOutput::console;
  std::shared_ptr<DailyFileWriter> writer;
};

Installed& installed() {
  // Never deleted, so code that runs while static objects are destroyed can still use it.
  static Installed* state = new Installed();
  return *state;
}

void install_filter(bool debug_logging) {
  // The directive is parsed once and then only read; copies of the callback share the same parsed
  // filter.
  auto parsed = std::make_shared<const LogFilter>(LogFilter::parse(log_directive(debug_logging)));
  log::set_filter([parsed](log::Level level, std::string_view target) { return parsed->allows(level, target); });
}

// Renames older names; false sends the run to the console.
bool migrate_legacy_names(const std::filesystem::path& folder) {
  platform::Fs& fs = platform::sys_fs();
  if (!fs.create_dir_all(folder)) return false;
  auto meta = fs.metadata(folder, platform::Follow::yes);
  // Nothing is renamed here, yet the answer is true: opening the day's file then decides whether
  // files can be used.
  if (!meta || meta->type != platform::FileType::directory) return true;
  auto entries = fs.read_dir(folder);
  if (!entries) return false;
  for (const platform::DirEntry& e : *entries) {
    auto date = legacy_log_date(e.name);
    if (!date) continue;
    const auto from = folder / e.name;
    const auto to = folder / fmt::format("murmia.{}.log", *date);
    // A file that already has the new name wins: the older one is removed, not merged. A failed
    // removal is ignored, while a failed rename ends the run's use of files.
    if (fs.metadata(to, platform::Follow::no)) {
      (void)fs.remove_file(from);
    } else if (!fs.rename(from, to)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view log_directive(bool debug_logging) {
  return debug_logging ? "info,murmia_lib=debug" : "warn,murmia_lib=info";
}

// "warn,murmia_lib=info" gives the default level warn and one entry, murmia_lib with info. Parts
// with an unknown level name are skipped, and of several bare levels the last one counts.
LogFilter LogFilter::parse(std::string_view directive) {
  auto level_of = [](std::string_view name) -> std::optional<log::Level> {
    if (name == "error") return log::Level::error;
    if (name == "warn") return log::Level::warn;
    if (name == "info") return log::Level::info;
    if (name == "debug") return log::Level::debug;
    if (name == "trace") return log::Level::trace;
    return std::nullopt;
  };
  LogFilter filter;
  while (!directive.empty()) {
    const auto comma = directive.find(',');
    std::string_view part = directive.substr(0, comma);
    directive = comma == std::string_view::npos ? std::string_view{} : directive.substr(comma + 1);
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      if (auto level = level_of(part.substr(eq + 1))) filter.targets.emplace_back(part.substr(0, eq), *level);
    } else if (auto level = level_of(part)) {
      filter.default_level = level;
    }
  }
  return filter;
}

// The longest matching module tree decides, and of equal ones the later. With
// "warn,murmia_lib=info", an info record of murmia_lib::app passes and a debug one does not. The
// last comparison needs more severe levels to compare as smaller.
bool LogFilter::allows(log::Level level, std::string_view target) const {
  std::optional<log::Level> limit = default_level;
  std::size_t best = 0;
  for (const auto& [tree, tree_level] : targets) {
    // The "::" test keeps a tree from covering a mere namesake: murmia_library does not belong to
    // murmia_lib and gets the default level.
    const bool inside = target == tree || (target.starts_with(tree) && target.substr(tree.size()).starts_with("::"));
    if (inside && tree.size() >= best) {
      best = tree.size();
      limit = tree_level;
    }
  }
  return limit && level <= *limit;
}

std::string log_file_name(platform::SystemTime at) { return fmt::format("murmia.{}.log", day_text(utc_day(at))); }

std::optional<std::string> legacy_log_date(std::string_view name) {
  constexpr std::string_view prefix = "murmia.log.";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view date = name.substr(prefix.size());
  if (!is_dated_name(date)) return std::nullopt;
  return std::string(date);
}

std::string format_log_line(const log::Record& record, platform::SystemTime at, bool colour) {
  // The 6 asks for microseconds. Target, field names and values are escaped like the message, so
  // the newline added at the end is the only one in the line.
  std::string line = format_rfc3339_utc(at, 6);
  line += ' ';
  if (colour) line += level_colour(record.level);
  line += padded_level(record.level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  append_escaped(line, record.target);
  line += ": ";
  append_escaped(line, record.message);
  for (const log::Field& f : record.fields) {
    line += ' ';
    append_escaped(line, f.name);
    line += '=';
    append_escaped(line, f.value);
  }
  line += '\n';
  return line;
}

void init_logging(const std::filesystem::path& data_dir, bool debug_logging) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.done) return;
  const auto folder = data_dir / "logs";
  (void)platform::sys_fs().create_dir_all(folder);
  std::shared_ptr<DailyFileWriter> writer;
  // When the renaming fails, no writer is made and the whole run logs to the console.
  if (migrate_legacy_names(folder)) writer = DailyFileWriter::create(folder);
  install_filter(debug_logging);
  if (writer) {
    state.output = LogOutput::files;
    // The sink holds a share of the writer, so the file stays open as long as records can reach
    // it.
    log::set_sink([writer](const log::Record& r) { writer->write(r); });
  } else {
    state.output = LogOutput::console;
    auto no_colour = platform::env("NO_COLOR");
    // NO_COLOR turns colours off only when it is set to something; an empty value counts as not
    // set.
    const bool colour = !(no_colour && !no_colour->empty());
    log::set_sink([colour](const log::Record& r) {
      std::string line = format_log_line(r, platform::sys_clock().system_now(), colour);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    });
  }
  state.writer = std::move(writer);
  state.done = true;
}

// Replaces only the filter; the sink and the open file stay as they are.
void build_log_filter(bool debug_logging) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  if (!state.done) return;
  install_filter(debug_logging);
}

std::optional<LogOutput> installed_log_output() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  if (!state.done) return std::nullopt;
  return state.output;
}

namespace detail {
void reset_logging_for_tests() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  state.done = false;
  // The sink holds the other share of the writer, so the file closes only when the sink is
  // replaced as well.
  state.writer.reset();
  log::set_sink({});
  log::set_filter({});
}
}  // namespace detail

}  // namespace murmia::shell
