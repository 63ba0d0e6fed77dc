// The simulated desktop's window: its procedure runs on the loop set for it.
#include <mutex>

#include "platform/desktop.h"
#include "platform/thread.h"
#include "support/test_window.h"

namespace murmia::testing {

namespace {
constexpr platform::Msg test_message = 0x8001;  // WM_APP + 1
}

// The window procedure and the TestWindow share this, so it lives until both have let go of it.
// The mutex guards `received`, which the loop's thread appends to while a test reads it from
// another.
struct TestWindow::State {
  std::mutex mutex;
  std::vector<Received> received;
  platform::Hwnd window = 0;
};

TestWindow::TestWindow(platform::MainLoop& loop) : state_(std::make_shared<State>()) {
  state_->window = platform::create_window("test window", "Murmia.TestWindow", false);
  platform::set_window_loop(state_->window, loop);
  // The capture is a copy of the shared pointer, not `this`, so a procedure that the desktop still
  // holds keeps valid storage after the TestWindow is gone.
  platform::set_window_proc(state_->window, [state = state_](platform::Hwnd window, platform::Msg msg,
                                                              platform::WParam wparam, platform::LParam lparam) {
    if (msg == test_message) {
      std::lock_guard lock(state->mutex);
      state->received.push_back({lparam, platform::current_thread_number()});
      return platform::LResult{0};
    }
    return platform::def_window_proc(window, msg, wparam, lparam);
  });
}

TestWindow::~TestWindow() { platform::destroy_window(state_->window); }

// The value travels in lparam, with wparam left 0, and the procedure records it from there.
bool TestWindow::post(std::intptr_t value) { return platform::post_message(state_->window, test_message, 0, value); }

std::vector<TestWindow::Received> TestWindow::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool desktop_has_quit_message() { return false; }
// Does nothing, in line with the false above.
void post_desktop_quit() {}

}  // namespace murmia::testing
