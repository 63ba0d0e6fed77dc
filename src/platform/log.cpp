#include "platform/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace murmia::log {
namespace {

std::mutex mutex;
std::shared_ptr<Sink> sink;
std::shared_ptr<Filter> filter;

void write_stderr(const Record& r) {
  std::string line = fmt::format("{:>5} {}: {}", level_name(r.level), r.target, r.message);
  for (const Field& f : r.fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Until the shell installs its filter: warnings everywhere, info from the program's own targets.
bool default_filter(Level level, std::string_view target) {
  if (level <= Level::warn) return true;
  return level == Level::info && target.rfind("murmia_lib", 0) == 0;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

void set_sink(Sink s) {
  std::lock_guard lock(mutex);
  sink = s ? std::make_shared<Sink>(std::move(s)) : nullptr;
}

void set_filter(Filter f) {
  std::lock_guard lock(mutex);
  filter = f ? std::make_shared<Filter>(std::move(f)) : nullptr;
}

bool enabled(Level level, std::string_view target) {
  std::shared_ptr<Filter> f;
  {
    std::lock_guard lock(mutex);
    f = filter;
  }
  return f ? (*f)(level, target) : default_filter(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::shared_ptr<Sink> s;
  {
    std::lock_guard lock(mutex);
    s = sink;
  }
  const Record record{level, target, message, fields};
  if (s) {
    (*s)(record);
  } else {
    write_stderr(record);
  }
}

}  // namespace murmia::log
