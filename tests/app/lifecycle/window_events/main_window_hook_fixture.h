// The main window hook's tests: the main window as set-up leaves it, over the framework's windows, and the records
// of the messages it saw.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/lifecycle/lifecycle_journal.h"
#include "app/lifecycle/window_events/main_window_hook.h"
#include "app/session/session_fixture.h"
#include "platform/testing/restart_sink.h"
#include "platform/testing/window_probe.h"

namespace murmia::lifecycle::testing {

using platform::probes::Windows;

// Builds the exact text of one message record; tests compare whole strings, so the order of the
// keys counts. Doubled braces are fmt's way to write one brace. For ("close", 0, true, false) it
// gives
// {"name":"native_window_message","message":"close","send_flags":0,"foreground":true,"session_ending":false}.
inline std::string message_record(std::string_view kind, std::uint32_t send_flags, bool foreground, bool ending) {
  return fmt::format(R"({{"name":"native_window_message","message":"{}","send_flags":{},"foreground":{},)"
                     R"("session_ending":{}}})",
                     kind, send_flags, foreground, ending);
}

// Keeps the records with one of the given names, in journal order. The closing quote is part of
// the prefix, so "exit" would not match a record named "exit_intent". A name listed twice would
// yield its records twice.
inline std::vector<std::string> only_named(const std::vector<std::string>& records,
                                           std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    for (auto name : names) {
      if (r.starts_with(fmt::format(R"({{"name":"{}")", name))) out.push_back(r);
    }
  }
  return out;
}

inline std::vector<std::string> only_messages(const std::vector<std::string>& records) {
  return only_named(records, {"native_window_message"});
}

// The app, the loop and the session context come from the base class; this class adds a main
// window and a sink for restarts.
class MainWindowHookTest : public session::testing::SessionTest {
 protected:
  MainWindowHookTest() {
    (void)journal_events();  // the journal is in place before the first record
    platform::probes::install_restart_sink(sink);
  }
  ~MainWindowHookTest() override {
    platform::destroy_window(*window.hwnd());
    platform::probes::install_restart_sink(nullptr);
  }

  // The main window as set-up leaves it: shown, in front, hooked.
  platform::Hwnd install() { return install(window); }
  // The hook is given the app, not the window, so w must be the window currently found under the
  // label main. State and foreground are set before the hook goes in, and may be changed by the
  // test afterwards.
  platform::Hwnd install(const platform::WebviewWindow& w) {
    const auto handle = *w.hwnd();
    Windows::set_state(handle, {.visible = true, .focused = true});
    Windows::set_foreground(handle);
    install_main_window_hook(app);
    return handle;
  }
  // The temporary lock lives until the end of the statement, so the setting is written while it is
  // held.
  void set_close_to_tray(bool on) { ctx->settings().lock()->close_to_tray = on; }
  // Runs the loop until a quit code is set. After five seconds it gives up, so a lost exit fails
  // the test instead of hanging it.
  bool pump_until_quit() {
    return loop.pump_until([&] { return loop.quit_code().has_value(); }, platform::sys_clock().now() + std::chrono::seconds(5));
  }

  platform::WebviewWindow window = platform::create_webview_window(app, "main", "Murmia");
  std::shared_ptr<platform::probes::RecordingRestartSink> sink = std::make_shared<platform::probes::RecordingRestartSink>();
};

}  // namespace murmia::lifecycle::testing
