// The logging facade every room writes through: a level, the emitting module path as target
// ("murmia_lib::app::session"), a short lower-case message and named fields ("error", "recording_id", timings)
// kept apart from the message, so the writers can print them as fields. The application shell installs the real
// writers (daily files, console, reloadable filter); until then records go to standard error.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace murmia::log {

enum class Level { error, warn, info, debug, trace };

std::string_view level_name(Level level);

// One named value of a record; numbers and flags are kept as their text.
struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view n, T v)
      : name(n), value(fmt::to_string(v)) {}
  Field(std::string_view n, double v) : name(n), value(fmt::to_string(v)) {}

  std::string_view name;
  std::string value;
};
using Fields = std::initializer_list<Field>;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields = {};
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink for the whole process; an empty one restores the standard-error writer.
void set_sink(Sink sink);
// Whether a record of `level` for `target` would be written (lets callers skip building costly messages).
using Filter = std::function<bool(Level, std::string_view target)>;
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);

// The longest message or field value a record carries. Values often come from outside (a provider's answer, a
// notification's text, a file name), so a longer one is cut here, for every sink, with a marker that tells its
// whole length.
inline constexpr std::size_t value_limit = 4096;
// `value` as a record carries it: unchanged up to `value_limit` bytes, else its first bytes (never half a UTF-8
// character) and " [… cut, N bytes in all]".
std::string bounded_value(std::string_view value);

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

// A fixed message with named fields: log::warn(target, "could not restore capture duration", {{"error", e}}).
inline void error(std::string_view target, std::string_view message, Fields fields) {
  if (enabled(Level::error, target)) write(Level::error, target, message, {fields.begin(), fields.size()});
}
inline void warn(std::string_view target, std::string_view message, Fields fields) {
  if (enabled(Level::warn, target)) write(Level::warn, target, message, {fields.begin(), fields.size()});
}
inline void info(std::string_view target, std::string_view message, Fields fields) {
  if (enabled(Level::info, target)) write(Level::info, target, message, {fields.begin(), fields.size()});
}
inline void debug(std::string_view target, std::string_view message, Fields fields) {
  if (enabled(Level::debug, target)) write(Level::debug, target, message, {fields.begin(), fields.size()});
}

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
