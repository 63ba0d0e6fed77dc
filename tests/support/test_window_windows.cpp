// A real message-only window (HWND_MESSAGE) of the calling thread: its posted messages wait in that thread's
// queue until the thread dispatches them.
#include <windows.h>

#include <mutex>

#include "platform/thread.h"
#include "support/test_window.h"

namespace murmia::testing {

namespace {
constexpr UINT test_message = WM_APP + 1;
constexpr wchar_t class_name[] = L"Murmia.TestWindow";
}  // namespace

struct TestWindow::State {
  std::mutex mutex;
  std::vector<Received> received;
  HWND window = nullptr;
};

namespace {
LRESULT CALLBACK test_window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == test_message) {
    // Null until the constructor has stored the pointer, since CreateWindowExW already sends
    // messages to this procedure before it returns.
    auto* state = reinterpret_cast<TestWindow::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state) {
      std::lock_guard lock(state->mutex);
      state->received.push_back({static_cast<std::intptr_t>(lparam), platform::current_thread_number()});
    }
    return 0;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}
}  // namespace

TestWindow::TestWindow(platform::MainLoop&) : state_(std::make_shared<State>()) {
  // A function-local static registers the class once per process, even with several windows or
  // threads; registering the same name again would fail.
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = test_window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = class_name;
    return RegisterClassExW(&wc);
  }();
  (void)registered;
  state_->window = CreateWindowExW(0, class_name, L"test window", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
  // The window gets a plain pointer that owns nothing. It stays valid because the destructor's
  // body destroys the window before the member `state_` is released.
  if (state_->window) SetWindowLongPtrW(state_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
}

TestWindow::~TestWindow() {
  // Windows lets only the creating thread destroy a window, so a TestWindow must end on the thread
  // that made it.
  if (state_->window) DestroyWindow(state_->window);
}

bool TestWindow::post(std::intptr_t value) {
  // False if the window was never created or the queue refuses the message.
  return state_->window && PostMessageW(state_->window, test_message, 0, static_cast<LPARAM>(value));
}

std::vector<TestWindow::Received> TestWindow::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool desktop_has_quit_message() { return true; }
void post_desktop_quit() { PostQuitMessage(0); }

}  // namespace murmia::testing
