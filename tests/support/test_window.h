// A window of the test's own on the system's desktop that records the messages posted to it: a real message-only
// window on Windows, a window of the simulated desktop elsewhere. Its messages reach it only through the loop of
// the thread that made it, so a test sees with it that the loop serves the thread's window messages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/main_loop.h"

namespace murmia::testing {

class TestWindow {
 public:
  struct Received {
    std::intptr_t value;
    std::uint64_t thread;  // platform::current_thread_number() of the thread that handled it
  };

  // Made on the calling thread, whose loop is `loop`.
  explicit TestWindow(platform::MainLoop& loop);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Posts a message carrying `value`; callable from any thread. False when it could not be posted.
  bool post(std::intptr_t value);
  std::vector<Received> received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether the desktop has a quit message of its own (Windows: PostQuitMessage).
bool desktop_has_quit_message();
// Posts the desktop's quit message to the calling thread's queue.
void post_desktop_quit();

}  // namespace murmia::testing
