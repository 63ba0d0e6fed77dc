// What each system adds to the framework's labelled windows (platform/webview_window.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/desktop.h"

namespace murmia::platform {
class PageHost;
}

namespace murmia::platform::detail {

// A failure the operation answers instead of acting, as a test scripted it (platform/testing/window_probe.h); none
// unless a test did.
std::optional<std::string> webview_operation_failure(Hwnd window, std::string_view operation);
// The tests' script of those failures.
void script_webview_operation_failure(Hwnd window, std::string operation, std::string text);
void clear_webview_operation_failures();

// Shows the labelled window: where pages are embedded, the window itself; elsewhere the browser's window of its
// page, which is opened when there is none (the program's own window stays hidden).
void show_labelled_window(const AppHandle& app, std::string_view label, Hwnd window);

// The window the labelled window's operations act on: the window itself, or the browser's window of its page once
// that was adopted.
Hwnd surface_of(Hwnd window);

// Brings the surface to the front with the keyboard focus (letting another program's window take the foreground).
void focus_surface(Hwnd surface);

// The application's page host, if one was set (app.cpp).
std::shared_ptr<PageHost> page_host_of(const AppHandle& app);

}  // namespace murmia::platform::detail
