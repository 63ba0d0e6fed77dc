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

// A failure the operation answers instead of acting (the simulation's scripted failures); none on a real desktop.
std::optional<std::string> webview_operation_failure(Hwnd window, std::string_view operation);

// After the labelled window was shown: where the system's pages are not embedded, a window that was hidden
// (`was_visible` false) opens its page.
void show_window_page(const AppHandle& app, std::string_view label, bool was_visible);

// The application's page host, if one was set (app.cpp).
std::shared_ptr<PageHost> page_host_of(const AppHandle& app);

// Where a window's page is opened instead of the system's browser (tests); null puts the browser back.
using WindowPageLauncher = std::function<void(std::string_view label, std::string_view url)>;
void set_window_page_launcher(WindowPageLauncher launcher);

}  // namespace murmia::platform::detail
