// Process entry.
#include <cstdio>
#include <memory>

#include "platform/main_loop.h"
#include "platform/page_host.h"
#include "platform/panic.h"
#include "ui_config/page_serving.h"
#include "ui_config/startup_context.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return murmia::platform::run_main([] {
    using namespace murmia;
    // Until the shell's set-up sequence lands: the pages are served and every command answers "not found".
    auto context = std::make_shared<const ui_config::StartupContext>(
        ui_config::build_startup_context(ui_config::embedded_assets()));
    auto host = platform::PageHost::start(ui_config::page_host_options(context, {}));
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
