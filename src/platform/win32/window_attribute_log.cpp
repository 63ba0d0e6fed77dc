/*
 * Keeps, per window, the list of attribute and value pairs in the order they were noted, behind
 * one mutex, and hands out copies of it. An entry goes when the window is forgotten, or when a
 * reader finds that its window no longer exists.
 */
#include "platform/win32/window_attribute_log.h"

#include <map>
#include <mutex>

#include "platform/test_desk.h"

namespace murmia::platform {
namespace win32 {
namespace {

struct Log {
  std::mutex mutex;
  std::map<Hwnd, std::vector<std::pair<std::uint32_t, std::uint32_t>>> given;
};

Log& log_of_attributes() {
  // Never deleted, so the log and its mutex stay usable for calls that come during static
  // destruction.
  static auto* l = new Log;
  return *l;
}

}  // namespace

void note_window_attribute(Hwnd window, std::uint32_t attribute, std::uint32_t value) {
  auto& l = log_of_attributes();
  std::lock_guard lock(l.mutex);
  auto& given = l.given[window];
  if (given.size() < 256) given.emplace_back(attribute, value);  // a window sets a handful; more is a runaway
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> noted_window_attributes(Hwnd window) {
  auto& l = log_of_attributes();
  std::lock_guard lock(l.mutex);
  auto it = l.given.find(window);
  if (it == l.given.end()) return {};
  // Dropping the entry here also keeps a later window that gets the same handle value from
  // inheriting these pairs, provided a read happened in between.
  if (!is_window(window)) {
    l.given.erase(it);
    return {};
  }
  return it->second;
}

void forget_window_attributes(Hwnd window) {
  auto& l = log_of_attributes();
  std::lock_guard lock(l.mutex);
  l.given.erase(window);
}

}  // namespace win32

std::vector<std::pair<std::uint32_t, std::uint32_t>> test_desk::window_attributes(Hwnd window) {
  return win32::noted_window_attributes(window);
}

}  // namespace murmia::platform
