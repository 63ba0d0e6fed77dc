// The framework's labelled windows ("main", "overlay") over the desktop's windows: their operations, each of which
// can fail with the framework's text, and their events. On Linux the simulated desktop's window stands for the
// page (the tests open the page themselves at its address); on Windows no web view is embedded: the labelled
// window is a hidden desktop window of the program's that keeps the window's procedure and listeners, and showing
// it opens its page in the system's browser (an application window of Edge or Chrome, adopted so that the
// operations below act on it; else the default browser). A close request that reaches the framework's window
// procedure (WM_CLOSE; WM_SYSCOMMAND with SC_CLOSE is turned into a sent WM_CLOSE) becomes CloseRequested for the
// window's listeners; when none of them prevents it, the window is destroyed. WM_SIZE (a new size, or a change
// between minimized, maximized and restored) becomes Resized.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/desktop.h"

namespace murmia::platform {

struct WindowEvent {
  enum class Kind : std::uint8_t {
    close_requested,
    resized,
    moved,
    destroyed,
    focused,
    scale_factor_changed,
    drag_drop,
    theme_changed,
  };
  Kind kind = Kind::close_requested;

  // Only meaningful for close_requested: keeps the window.
  void prevent_close() const {
    if (prevented_) *prevented_ = true;
  }
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

class WebviewWindow {
 public:
  WebviewWindow(AppHandle app, std::string label, Hwnd window)
      : app_(std::move(app)), label_(std::move(label)), window_(window) {}

  const std::string& label() const { return label_; }
  const AppHandle& app() const { return app_; }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> set_skip_taskbar(bool skip) const;
  std::expected<void, std::string> toggle_maximize() const;
  std::expected<bool, std::string> is_maximized() const;
  // A close request, delivered to the window as the desktop would (posted WM_CLOSE).
  std::expected<void, std::string> close() const;
  // The desktop window that shows the page: the browser's adopted window where there is one, else the window itself.
  std::expected<Hwnd, std::string> hwnd() const;

  // Listeners run on the window's thread, in registration order, for as long as the window exists.
  void on_window_event(WindowEventHandler handler) const;

 private:
  std::expected<void, std::string> checked(std::string_view operation) const;
  template <class F>
  std::expected<void, std::string> apply(std::string_view operation, F&& step) const;

  AppHandle app_;
  std::string label_;
  Hwnd window_;
};

// Whether the framework's windows show their pages themselves. Where they do not (the page opens in the system's
// browser), the overlay is the native HUD window.
bool webview_windows_show_pages();

// Whether the main window's page is shown in a browser's window whose frame (title bar, window buttons, dragging)
// is the browser's, so the page draws none of its own. False in the simulation and, on Windows, under the test
// switch unless the test asked for the browser.
bool pages_in_browser_frame();

// Creates the framework's window of the label, hidden, owned by the calling thread (the main thread).
WebviewWindow create_webview_window(const AppHandle& app, std::string label, std::string_view title);

// The window labelled so, or none when it does not exist (also after it was destroyed).
std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label);

namespace detail {
// Makes the desktop window the framework's window of the label: its procedure, its loop, its listeners.
void adopt_webview_window(const AppHandle& app, std::string_view label, Hwnd window);
}  // namespace detail

}  // namespace murmia::platform
