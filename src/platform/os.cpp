// The tests' overrides of the OS facts, kept here once for both backends (platform/detail/os_overrides.h).
#include <atomic>
#include <map>
#include <mutex>

#include "platform/detail/os_overrides.h"

namespace murmia::platform::detail {
namespace {

struct Overrides {
  std::mutex mutex;
  std::optional<std::uint16_t> language;
  // A name mapped to nullopt is overridden as unset; a name missing from the map has no override.
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::optional<std::string>, std::less<>> env;
};

Overrides& overrides() {
  static Overrides* o = new Overrides();  // read by threads that may outlive the statics
  return *o;
}

std::atomic<int> random_failure_errno{0};
std::atomic<int> random_failures{0};

}  // namespace

std::optional<std::uint16_t> ui_language_override() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  return o.language;
}

std::optional<std::optional<std::string>> env_override(std::string_view name) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  if (auto it = o.env.find(name); it != o.env.end()) return it->second;
  return std::nullopt;
}

std::optional<IoError> take_random_failure() {
  // A failed exchange reloads the count into left, so concurrent callers never take more failures
  // than were armed. With a count of 2, two calls get the error and the third gets none.
  for (int left = random_failures.load(); left > 0;) {
    if (random_failures.compare_exchange_weak(left, left - 1)) return io_error_from_errno(random_failure_errno.load());
  }
  return std::nullopt;
}

void set_ui_language_override(std::optional<std::uint16_t> langid) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.language = langid;
}

void set_env_override(std::string name, std::optional<std::string> value) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  // Passing nullopt stores an entry rather than removing one; clear_env_overrides is what removes
  // them.
  o.env[std::move(name)] = std::move(value);
}

void clear_env_overrides() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.env.clear();
}

void fail_random(int errno_value, int count) {
  // The errno goes first, so a caller that sees the new count also reads the errno that belongs to
  // it.
  random_failure_errno.store(errno_value);
  random_failures.store(count);
}

}  // namespace murmia::platform::detail
