// The framework's labelled windows over the desktop's windows, the same on every system: their operations, the
// framework's window procedure and the window events. What differs per system is behind platform/detail/
// webview_backend.h: the simulation's scripted failures, and where a shown window's page appears.
#include "platform/webview_window.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/detail/webview_backend.h"
#include "platform/window_size_message.h"

namespace murmia::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<Hwnd, std::vector<std::shared_ptr<WindowEventHandler>>> listeners;
};

Registry& registry() {
  static Registry* r = new Registry();  // window messages may still arrive while statics go away
  return *r;
}

void deliver(Hwnd window, const WindowEvent& event) {
  std::vector<std::shared_ptr<WindowEventHandler>> handlers;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().listeners.find(window);
    if (it != registry().listeners.end()) handlers = it->second;
  }
  for (const auto& h : handlers) (*h)(event);
}

// The framework's own window procedure, at the end of the subclass chain.
LResult framework_window_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  // SC_CLOSE reaches here first and becomes a WM_CLOSE sent through the whole chain again (def_window_proc), as
  // on the desktop, where the framework acts on WM_CLOSE alone.
  if (msg == wm::close) {
    WindowEvent event{WindowEvent::Kind::close_requested};
    deliver(window, event);
    if (!*event.prevented_) destroy_window(window);
    return 0;
  }
  if (msg == wm::size) {
    // Every change of size and of minimized, maximized or restored, whoever made it.
    deliver(window, WindowEvent{WindowEvent::Kind::resized});
    return def_window_proc(window, msg, wparam, lparam);
  }
  if (msg == wm::nc_destroy) {
    deliver(window, WindowEvent{WindowEvent::Kind::destroyed});
    std::lock_guard lock(registry().mutex);
    registry().listeners.erase(window);
    return 0;
  }
  return def_window_proc(window, msg, wparam, lparam);
}

}  // namespace

template <class F>
std::expected<void, std::string> WebviewWindow::apply(std::string_view operation, F&& step) const {
  auto ok = checked(operation);
  if (ok) step();
  return ok;
}

std::expected<void, std::string> WebviewWindow::checked(std::string_view operation) const {
  if (auto failure = detail::webview_operation_failure(window_, operation)) return std::unexpected(*failure);
  if (!is_window(window_)) return std::unexpected(std::string("window not found"));
  return {};
}

std::expected<void, std::string> WebviewWindow::show() const {
  return apply("show", [&] { detail::show_labelled_window(app_, label_, window_); });
}
std::expected<void, std::string> WebviewWindow::hide() const {
  return apply("hide", [&] {
    const Hwnd surface = detail::surface_of(window_);
    show_window(surface, ShowCommand::hide);
    if (surface != window_) show_window(window_, ShowCommand::hide);
  });
}
std::expected<void, std::string> WebviewWindow::unminimize() const {
  return apply("unminimize", [&] {
    const Hwnd surface = detail::surface_of(window_);
    if (is_iconic(surface)) show_window(surface, ShowCommand::restore);
  });
}
std::expected<void, std::string> WebviewWindow::minimize() const {
  return apply("minimize", [&] { show_window(detail::surface_of(window_), ShowCommand::minimize); });
}
std::expected<void, std::string> WebviewWindow::set_focus() const {
  return apply("set_focus", [&] { detail::focus_surface(detail::surface_of(window_)); });
}
std::expected<void, std::string> WebviewWindow::set_skip_taskbar(bool skip) const {
  return apply("set_skip_taskbar", [&] { platform::set_skip_taskbar(detail::surface_of(window_), skip); });
}
std::expected<void, std::string> WebviewWindow::toggle_maximize() const {
  return apply("toggle_maximize", [&] {
    const Hwnd surface = detail::surface_of(window_);
    show_window(surface, is_zoomed(surface) ? ShowCommand::restore : ShowCommand::maximize);
  });
}
std::expected<bool, std::string> WebviewWindow::is_maximized() const {
  if (auto ok = checked("is_maximized"); !ok) return std::unexpected(ok.error());
  return is_zoomed(detail::surface_of(window_));
}
std::expected<void, std::string> WebviewWindow::close() const {
  if (auto ok = checked("close"); !ok) return ok;
  if (!post_message(window_, wm::close, 0, 0)) return std::unexpected(std::string("event loop closed"));
  return {};
}
std::expected<Hwnd, std::string> WebviewWindow::hwnd() const {
  if (auto ok = checked("hwnd"); !ok) return std::unexpected(ok.error());
  return detail::surface_of(window_);
}

void WebviewWindow::on_window_event(WindowEventHandler handler) const {
  if (!is_window(window_)) return;
  std::lock_guard lock(registry().mutex);
  registry().listeners[window_].push_back(std::make_shared<WindowEventHandler>(std::move(handler)));
}

WebviewWindow create_webview_window(const AppHandle& app, std::string label, std::string_view title) {
  const Hwnd window = create_window(title, "Murmia.Webview", false);
  app.set_window(label, window);
  return WebviewWindow(app, std::move(label), window);
}

std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label) {
  auto window = app.window(label);
  if (!window || !is_window(*window)) return std::nullopt;
  return WebviewWindow(app, std::string(label), *window);
}

namespace detail {
void adopt_webview_window(const AppHandle& app, std::string_view, Hwnd window) {
  {
    // A handle given out again belongs to a new window: the old one's listeners are not its own.
    std::lock_guard lock(registry().mutex);
    registry().listeners.erase(window);
  }
  set_window_proc(window, framework_window_proc);
  set_window_loop(window, app.main_loop());
}
}  // namespace detail

}  // namespace murmia::platform
