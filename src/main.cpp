// Process entry: reads the test switch, then runs the program on the registered main thread. A panic that
// reaches here ends the process with status 101.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/autostart.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/os.h"
#include "platform/page_host.h"
#include "platform/panic.h"
#include "platform/quit_signals.h"
#include "platform/test_switch.h"
#include "platform/webview_window.h"
#include "ui_config/page_serving.h"
#include "ui_config/startup_context.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return murmia::platform::run_main([&]() -> int {
    using namespace murmia;
    platform::install_quit_signals([] { platform::MainLoop::instance().quit(0); });
    auto test_switch = platform::read_test_switch(args);
    if (!test_switch) {
      std::fprintf(stderr, "%s\n", test_switch.error().c_str());
      return 1;
    }
    if (*test_switch) {
      log::warn("murmia_lib", "test switch on: test seams enabled from {}", (*test_switch)->file.string());
      platform::set_test_config(std::move(**test_switch));
    }

    // Until the set-up sequence lands: the pages are served and every command answers "not found".
    auto context = std::make_shared<const ui_config::StartupContext>(
        ui_config::build_startup_context(ui_config::embedded_assets()));
    ui_config::PageServingOptions serving;
    serving.test_switch = platform::test_switch_on();
    // The pages' title bars act on the framework's windows, created here on the main thread.
    auto app = platform::AppHandle::create();
    platform::create_webview_window(app, "main", "Murmia");
    platform::create_webview_window(app, "overlay", "Murmia Overlay");
    // Start with Windows keeps its entry in the simulated registry; a manual run also mirrors it to the real
    // logon start of the Linux desktop.
    app.manage(std::make_shared<platform::Autostart>(
        std::string(platform::package_name), platform::current_exe(), std::vector<std::string>{"--autostart"},
        platform::test_switch_on() ? std::nullopt : platform::xdg_autostart_dir()));
    auto host_options = ui_config::page_host_options(context, std::move(serving));
    host_options.window_of = [app](std::string_view label) { return app.window(label); };
    auto host = platform::PageHost::start(std::move(host_options));
    if (!host) {
      std::fprintf(stderr, "the page host could not start: %s\n", host.error().c_str());
      return 1;
    }
    std::string main_url = (*host)->add_window("main", "index.html");
    (*host)->add_window("overlay", "overlay.html");
    std::printf("Murmia main window: %s\n", main_url.c_str());
    std::fflush(stdout);
    return platform::MainLoop::instance().run();
  });
}
