#include "platform/desktop.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/testing/desktop_probe.h"

namespace murmia::platform {
namespace {

struct SimWindow {
  sim::WindowSpec spec;
  std::map<std::u16string, std::uintptr_t, std::less<>> props;
};

struct SimDesktop {
  std::mutex mutex;
  std::map<Hwnd, SimWindow> windows;
  Hwnd next = 0x10010;
};

SimDesktop& desk() {
  static SimDesktop d;
  return d;
}

}  // namespace

bool is_window(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  return desk().windows.contains(window);
}

bool is_window_visible(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  return it != desk().windows.end() && it->second.spec.visible;
}

bool show_window(Hwnd window, ShowCommand command) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return false;
  const bool was = it->second.spec.visible;
  it->second.spec.visible = command != ShowCommand::hide;
  return was;
}

bool set_prop(Hwnd window, std::u16string_view name, std::uintptr_t value) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return false;
  it->second.props[std::u16string(name)] = value;
  return true;
}

std::uintptr_t get_prop(Hwnd window, std::u16string_view name) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return 0;
  auto p = it->second.props.find(name);
  return p == it->second.props.end() ? 0 : p->second;
}

std::uintptr_t remove_prop(Hwnd window, std::u16string_view name) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return 0;
  auto p = it->second.props.find(name);
  if (p == it->second.props.end()) return 0;
  const std::uintptr_t value = p->second;
  it->second.props.erase(p);
  return value;
}

namespace sim {

Hwnd Desktop::create_window(WindowSpec spec) {
  std::lock_guard lock(desk().mutex);
  const Hwnd h = desk().next;
  desk().next += 0x10;
  desk().windows[h] = SimWindow{std::move(spec), {}};
  return h;
}

void Desktop::destroy_window(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  desk().windows.erase(window);
}

std::map<std::u16string, std::uintptr_t> Desktop::properties(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  std::map<std::u16string, std::uintptr_t> out;
  auto it = desk().windows.find(window);
  if (it != desk().windows.end()) out.insert(it->second.props.begin(), it->second.props.end());
  return out;
}

void Desktop::reset() {
  std::lock_guard lock(desk().mutex);
  desk().windows.clear();
  desk().next = 0x10010;
}

}  // namespace sim
}  // namespace murmia::platform
