// The process end on Windows: a new process of the same program with this run's command line, then this one ends
// (Windows has no exec; the caller ends the process once this returns).
#include "platform/detail/process_end.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace murmia::platform::detail {

void replace_process() {
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (n == 0) return;
    if (n < program.size()) {
      program.resize(n);
      break;
    }
    program.resize(program.size() * 2);
  }
  std::wstring command_line = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started)) {
    return;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  std::_Exit(0);
}

}  // namespace murmia::platform::detail
