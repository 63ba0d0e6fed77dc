#include "platform/quit_signals.h"

#include <unistd.h>
#include <csignal>

#include "platform/thread.h"

namespace murmia::platform {

void attach_parent_console() {}

bool output_reaches_user() { return true; }

void install_quit_signals(std::function<void()> on_first) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto waiter = spawn(ThreadOptions{.name = std::string("quit-signals"), .stack_bytes = 64 * 1024},
                      [set, on_first = std::move(on_first)] {
                        int signal = 0;
                        sigwait(&set, &signal);
                        on_first();
                        sigwait(&set, &signal);
                        _exit(130);
                      });
  if (waiter) {
    waiter->detach();
  } else {
    // Without the waiter the signals must keep their default effect, or the program could not be stopped.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace murmia::platform
