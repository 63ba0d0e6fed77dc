// The simulation's part of the framework's windows: the simulated window stands for its page (a test opens the
// page at its address), and operations fail as a test scripted them (platform/testing/window_probe.h).
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/detail/webview_backend.h"
#include "platform/webview_window.h"

namespace murmia::platform {
namespace {

struct Failures {
  std::mutex mutex;
  std::map<std::pair<Hwnd, std::string>, std::string, std::less<>> by_operation;
};

Failures& failures() {
  static Failures* f = new Failures();  // window messages may still arrive while statics go away
  return *f;
}

}  // namespace

bool webview_windows_show_pages() { return true; }
bool pages_in_browser_frame() { return false; }

namespace detail {

std::optional<std::string> webview_operation_failure(Hwnd window, std::string_view operation) {
  std::lock_guard lock(failures().mutex);
  auto it = failures().by_operation.find(std::pair{window, std::string(operation)});
  if (it == failures().by_operation.end()) return std::nullopt;
  return it->second;
}

void show_labelled_window(const AppHandle&, std::string_view, Hwnd window) { show_window(window, ShowCommand::show); }

Hwnd surface_of(Hwnd window) { return window; }

void focus_surface(Hwnd surface) { set_foreground_window(surface); }

void script_webview_operation_failure(Hwnd window, std::string operation, std::string text) {
  std::lock_guard lock(failures().mutex);
  failures().by_operation[std::pair{window, std::move(operation)}] = std::move(text);
}
void clear_webview_operation_failures() {
  std::lock_guard lock(failures().mutex);
  failures().by_operation.clear();
}

}  // namespace detail

}  // namespace murmia::platform
