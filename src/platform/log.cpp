#include "platform/log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/text.h"

namespace murmia::log {
namespace {

std::mutex mutex;
std::shared_ptr<Sink> sink;
// The live filter: read by every emitting thread under the read lock, replaced under the write lock.
std::shared_mutex filter_mutex;
std::shared_ptr<Filter> filter;

// Whether a (level, target) pair passes, remembered per target until the filter changes: a filtered record costs
// a hash of its target and one atomic load. A slot packs the key's upper bits, the filter generation and the
// answer, so a torn update can only miss, never answer for another key.
std::atomic<std::uint64_t> generation{1};
constexpr std::size_t cache_slots = 1024;
std::array<std::atomic<std::uint64_t>, cache_slots> cache{};

std::uint64_t key_of(Level level, std::string_view target) {
  std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(level);
  for (char c : target) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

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
  {
    std::unique_lock lock(filter_mutex);
    filter = f ? std::make_shared<Filter>(std::move(f)) : nullptr;
  }
  // Every remembered answer is stale from here on, in every thread.
  generation.fetch_add(1);
}

bool enabled(Level level, std::string_view target) {
  const std::uint64_t key = key_of(level, target);
  // Upper 40 bits of the key, 23 bits of generation, 1 bit of answer.
  const std::uint64_t gen = generation.load(std::memory_order_acquire) & 0x7FFFFF;
  const std::uint64_t tag = key & ~0xFFFFFFull;
  std::atomic<std::uint64_t>& slot = cache[key % cache_slots];
  const std::uint64_t seen = slot.load(std::memory_order_relaxed);
  if ((seen & ~0xFFFFFFull) == tag && ((seen >> 1) & 0x7FFFFF) == gen) return (seen & 1) != 0;
  bool answer = false;
  {
    std::shared_lock lock(filter_mutex);
    answer = filter ? (*filter)(level, target) : default_filter(level, target);
  }
  slot.store(tag | (gen << 1) | (answer ? 1 : 0), std::memory_order_relaxed);
  return answer;
}

std::string bounded_value(std::string_view value) { return platform::echo_text(value, value_limit); }

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::shared_ptr<Sink> s;
  {
    std::lock_guard lock(mutex);
    s = sink;
  }
  // Only a record with an overlong part is copied.
  std::string bounded_message;
  if (message.size() > value_limit) {
    bounded_message = bounded_value(message);
    message = bounded_message;
  }
  std::vector<Field> bounded_fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].value.size() <= value_limit) continue;
    if (bounded_fields.empty()) bounded_fields.assign(fields.begin(), fields.end());
    bounded_fields[i].value = bounded_value(fields[i].value);
  }
  if (!bounded_fields.empty()) fields = bounded_fields;
  const Record record{level, target, message, fields};
  if (s) {
    (*s)(record);
  } else {
    write_stderr(record);
  }
}

}  // namespace murmia::log
