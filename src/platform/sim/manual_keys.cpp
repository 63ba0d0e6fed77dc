#include "platform/manual_keys.h"

#include <csignal>

#include "platform/desktop.h"
#include "platform/detail/shortcut_controls.h"
#include "platform/global_shortcut.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/manual_run.h"
#include "platform/os.h"
#include "platform/sim/desktop_probe.h"
#include "platform/thread.h"

namespace murmia::platform {

namespace {
sigset_t manual_key_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// A user presses the shortcut in the window they type in: when one of the program's own windows (or none) is in
// front, the simulated editor is brought forward first, so the dictation lands there and not on the clipboard.
void put_editor_in_front() {
  const Hwnd editor = manual_run_editor();
  if (editor == 0 || !is_window(editor)) return;
  const Hwnd front = get_foreground_window();
  if (front == editor) return;
  if (front != 0 && get_window_thread_and_process_id(front).process_id != process_id()) return;
  sim::Desktop::set_focus(editor);
}
}  // namespace

void block_manual_key_signals() {
  const sigset_t set = manual_key_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install_manual_key_signals() {
  const sigset_t set = manual_key_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto waiter = spawn(ThreadOptions{.name = std::string("manual-keys"), .stack_bytes = 64 * 1024}, [set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) return;
      // The hooks and the shortcut service belong to the main thread: the keys are pressed there.
      (void)MainLoop::instance().post([signal] {
        if (signal == SIGUSR1) {
          put_editor_in_front();
          if (auto hotkey = detail::shortcut_registered()) detail::shortcut_press(*hotkey, 0);
        } else {
          detail::shortcut_key(vk_escape, true);
          detail::shortcut_key(vk_escape, false);
        }
      });
    }
  });
  if (!waiter) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  waiter->detach();
  log::info("murmia_lib", "SIGUSR1 presses and releases the registered shortcut; SIGUSR2 presses and releases Escape",
            {});
}

}  // namespace murmia::platform
