// How a Windows user ends the program from its console: Ctrl+C, Ctrl+Break, closing the console window, logging
// off or shutting down ask once for an orderly exit; a second one ends the process at once with status 130. The
// end of the session for the program's windows comes as WM_QUERYENDSESSION and WM_ENDSESSION to its top-level
// windows instead (the main window's message hook).
#include "platform/quit_signals.h"

#include <windows.h>

#include <atomic>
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

}  // namespace

void install_quit_signals(std::function<void()> on_first) {
  QuitState& state = quit_state();
  {
    std::lock_guard lock(state.mutex);
    state.on_first = std::move(on_first);
  }
  SetConsoleCtrlHandler(console_control, TRUE);
}

}  // namespace murmia::platform
