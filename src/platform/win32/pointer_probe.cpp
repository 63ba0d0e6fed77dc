// The pointer's scripted queries on Windows: the scales and failures the backend's queries answer before the
// system's.
#include "platform/testing/pointer_probe.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/win32/pointer_script.h"

namespace murmia::platform {
namespace {

struct PointerScripts {
  std::mutex mutex;
  std::map<Hwnd, double> scales;
  std::set<std::string, std::less<>> failing;
};

PointerScripts& scripts() {
  static auto* s = new PointerScripts;  // asked by threads that may outlive statics
  return *s;
}

std::atomic<bool> any_scripted{false};

}  // namespace

namespace win32 {

bool pointer_query_fails(std::string_view query) {
  if (!any_scripted.load()) return false;
  std::lock_guard lock(scripts().mutex);
  return scripts().failing.contains(query);
}

std::optional<double> scripted_scale_factor(Hwnd window) {
  if (!any_scripted.load()) return std::nullopt;
  std::lock_guard lock(scripts().mutex);
  auto it = scripts().scales.find(window);
  if (it == scripts().scales.end()) return std::nullopt;
  return it->second;
}

}  // namespace win32

namespace probes {

void PointerScript::set_scale_factor(Hwnd window, double scale) {
  std::lock_guard lock(scripts().mutex);
  scripts().scales[window] = scale;
  any_scripted.store(true);
}

void PointerScript::fail(std::string query) {
  std::lock_guard lock(scripts().mutex);
  scripts().failing.insert(std::move(query));
  any_scripted.store(true);
}

void PointerScript::reset() {
  std::lock_guard lock(scripts().mutex);
  scripts().scales.clear();
  scripts().failing.clear();
  any_scripted.store(false);
}

}  // namespace probes
}  // namespace murmia::platform
