// The end of the user's session on the simulated desktop: the test desk asks, as the desktop asks every program
// before a log-off, and the watch is told at the first question, on the asking thread.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/quit_signals.h"
#include "platform/test_desk.h"

namespace murmia::platform {
namespace {

struct SessionWatch {
  std::mutex mutex;
  std::function<void()> on_ending;
  bool watching = false;
  bool told = false;
};

SessionWatch& session_watch() {
  static SessionWatch watch;
  return watch;
}

}  // namespace

void watch_session_end(std::function<void()> on_ending) {
  SessionWatch& watch = session_watch();
  std::lock_guard lock(watch.mutex);
  watch.on_ending = std::move(on_ending);
  watch.watching = true;
  watch.told = false;
}

namespace test_desk {

std::optional<bool> query_end_session() {
  SessionWatch& watch = session_watch();
  std::function<void()> on_ending;
  {
    std::lock_guard lock(watch.mutex);
    if (!watch.watching) return std::nullopt;
    if (!watch.told) {
      watch.told = true;
      on_ending = watch.on_ending;
    }
  }
  if (on_ending) on_ending();
  return true;
}

bool cancel_end_session() {
  SessionWatch& watch = session_watch();
  std::lock_guard lock(watch.mutex);
  return watch.watching;
}

}  // namespace test_desk
}  // namespace murmia::platform
