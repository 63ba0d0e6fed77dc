// How a Windows user ends the program from the console it was started from: Ctrl+C, Ctrl+Break, closing the console window, logging
// off or shutting down ask once for an orderly exit; a second one ends the process at once with status 130. The
// end of the session for the program's windows comes as WM_QUERYENDSESSION and WM_ENDSESSION to its top-level
// windows instead (the main window's message hook).
#include "platform/quit_signals.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace murmia::platform {
namespace {

struct QuitState {
  std::mutex mutex;
  std::function<void()> on_first;
  std::atomic<int> seen{0};
};

QuitState& quit_state() {
  static QuitState* state = new QuitState();  // the system calls the handler on a thread of its own, to the end
  return *state;
}

BOOL WINAPI console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  QuitState& state = quit_state();
  if (state.seen.fetch_add(1) > 0) _exit(130);
  std::function<void()> on_first;
  {
    std::lock_guard lock(state.mutex);
    on_first = state.on_first;
  }
  if (on_first) on_first();
  // The system ends the process as soon as the handler of a closed console, a log-off or a shut-down returns, so
  // that handler holds on while the orderly exit (which ends the process itself) runs, for a little less than the
  // few seconds the system allows.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4500);
  return TRUE;
}

std::atomic<bool> console_joined{false};

bool has_handle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Points a C stream with no handle behind it at the console, and the standard handle with it.
void to_console(FILE* stream, DWORD which) {
  if (has_handle(which)) return;
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0 || reopened == nullptr) return;
  std::setvbuf(stream, nullptr, _IONBF, 0);
  const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) SetStdHandle(which, console);
}

}  // namespace

void attach_parent_console() {
  // The C runtime buffers the error stream of a desktop program whose output is a pipe or a file; its lines are
  // written as they come, so that a crash or a kill loses none.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  console_joined.store(true);
  to_console(stdout, STD_OUTPUT_HANDLE);
  to_console(stderr, STD_ERROR_HANDLE);
}

bool output_reaches_user() { return console_joined.load(); }

void install_quit_signals(std::function<void()> on_first) {
  QuitState& state = quit_state();
  {
    std::lock_guard lock(state.mutex);
    state.on_first = std::move(on_first);
  }
  SetConsoleCtrlHandler(console_control, TRUE);
}

}  // namespace murmia::platform
