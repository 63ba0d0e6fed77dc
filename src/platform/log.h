// The logging facade every room writes through: a level, the emitting module path as target
// ("murmia_lib::app::session") and a short lower-case message. The application shell installs the real writers
// (daily files, console, reloadable filter); until then records go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace murmia::log {

enum class Level { error, warn, info, debug, trace };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink for the whole process; an empty one restores the standard-error writer.
void set_sink(Sink sink);
// Whether a record of `level` for `target` would be written (lets callers skip building costly messages).
using Filter = std::function<bool(Level, std::string_view target)>;
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace murmia::log
