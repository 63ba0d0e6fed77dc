// Opens a run journal the way the program's set-up does and then ends in the way the test asks:
//   journal_run_helper <data folder> exit           records setup_started and exit_complete, ends with 0
//   journal_run_helper <data folder> hang           records setup_started, prints "ready", waits to be killed
//   journal_run_helper <data folder> panic-main     panics on the main thread (ends with 101)
//   journal_run_helper <data folder> panic-unnamed  two worker threads without a name panic; ends with 0
//   journal_run_helper <data folder> panic-named    the thread "native-hud" panics; ends with 0
//   journal_run_helper <data folder> open-twice     opens twice, records setup_started and exit_complete
//   journal_run_helper <data folder> panic-in-hook  the hook in place before the journal's panics on its first
//                                                   call; the main thread panics (ends with 101)
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "journal/run_journal.h"
#include "platform/panic.h"
#include "platform/thread.h"

namespace {

namespace journal = murmia::journal;
namespace platform = murmia::platform;

int panic_on_thread(std::optional<std::string> name) {
  auto handle =
      platform::spawn(platform::ThreadOptions{.name = std::move(name)}, [] { platform::panic("helper worker panic"); });
  if (!handle) return 3;
  auto joined = handle->join();
  return joined ? 4 : 0;
}

void install_panicking_hook() {
  platform::set_hook([](const platform::PanicInfo& info) {
    static int calls = 0;
    ++calls;
    std::fprintf(stderr, "previous hook call %d: %s\n", calls, info.message.c_str());
    if (calls == 1) platform::panic("panic inside the previous hook");
  });
}

int run(const std::string& data_dir, std::string_view mode) {
  if (mode == "panic-in-hook") install_panicking_hook();
  journal::open_run_journal(data_dir);
  if (mode == "open-twice") journal::open_run_journal(data_dir);
  journal::journal_record(journal::events::SetupStarted{});
  if (mode == "exit" || mode == "open-twice") {
    journal::journal_record(journal::events::ExitComplete{journal::ExitCompleteSource::event_loop_exit});
    return 0;
  }
  if (mode == "hang") {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "panic-main" || mode == "panic-in-hook") platform::panic("helper main panic");
  if (mode == "panic-unnamed") return panic_on_thread(std::nullopt) + panic_on_thread(std::nullopt);
  if (mode == "panic-named") return panic_on_thread(std::string("native-hud"));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string data_dir = argv[1];
  const std::string mode = argv[2];
  return platform::run_main([&] { return run(data_dir, mode); });
}
