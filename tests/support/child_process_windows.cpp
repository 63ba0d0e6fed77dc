// Child processes on Windows: CreateProcessW with a quoted UTF-16 command line, the output on an anonymous pipe,
// WaitForSingleObject and GetExitCodeProcess, and TerminateProcess for a forced end, which is how a crash or an
// end from the task manager looks from outside.
#include <windows.h>

#include <shellapi.h>

#include <stdexcept>

#include "platform/os.h"
#include "support/child_process.h"

namespace murmia::testing {

struct ChildProcess::Handles {
  HANDLE process = nullptr;
  HANDLE output = nullptr;
};

namespace {

// The exit code TerminateProcess gives a child ended by force; no role or helper ends with it itself.
constexpr UINT forced_end_code = 0xDEAD;

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted, with the backslashes before a quote
// (or before the closing quote) doubled and each quote escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::runtime_error failure(const char* what) {
  return std::runtime_error(std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

std::vector<std::string> this_command_line(int, char**) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(utf8(args[i]));
  LocalFree(args);
  return out;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& stderr_file)
    : handles_(new Handles) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 0)) {
    delete handles_;
    throw failure("CreatePipe");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                             0, nullptr);
  HANDLE error = INVALID_HANDLE_VALUE;
  if (!stderr_file.empty()) {
    error = CreateFileW(stderr_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  } else if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error, 0,
                              TRUE, DUPLICATE_SAME_ACCESS)) {
    error = INVALID_HANDLE_VALUE;
  }
  const auto close_all = [&] {
    CloseHandle(write_end);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (error != INVALID_HANDLE_VALUE) CloseHandle(error);
  };
  if (!stderr_file.empty() && error == INVALID_HANDLE_VALUE) {
    const auto e = failure("CreateFileW of the standard error file");
    close_all();
    CloseHandle(read_end);
    delete handles_;
    throw e;
  }

  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : args) append_quoted(line, wide(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = write_end;
  startup.hStdError = error;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &info);
  const auto start_error = failure("CreateProcessW");
  // The child holds its own copies now; the write end closed here makes its end the pipe's end.
  close_all();
  if (!started) {
    CloseHandle(read_end);
    delete handles_;
    throw start_error;
  }
  CloseHandle(info.hThread);
  handles_->process = info.hProcess;
  handles_->output = read_end;
}

ChildProcess::~ChildProcess() {
  if (!end_) end_by_force();
  CloseHandle(handles_->output);
  CloseHandle(handles_->process);
  delete handles_;
}

std::size_t ChildProcess::read_some(char* buffer, std::size_t size) {
  DWORD n = 0;
  if (!ReadFile(handles_->output, buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

bool ChildProcess::running() {
  if (end_) return false;
  if (WaitForSingleObject(handles_->process, 0) == WAIT_TIMEOUT) return true;
  wait();
  return false;
}

ChildEnd ChildProcess::wait() {
  if (end_) return *end_;
  WaitForSingleObject(handles_->process, INFINITE);
  DWORD code = 0;
  ChildEnd end;
  if (GetExitCodeProcess(handles_->process, &code)) end.exit_code = static_cast<int>(code);
  end_ = end;
  return end;
}

ChildEnd ChildProcess::end_by_force() {
  if (end_) return *end_;
  const bool forced = running() && TerminateProcess(handles_->process, forced_end_code);
  ChildEnd end = wait();
  if (forced && end.exit_code == static_cast<int>(forced_end_code)) {
    end.exit_code.reset();
    end.forced = true;
  }
  end_ = end;
  return end;
}

std::filesystem::path test_program(std::string_view name) {
  return platform::current_exe().parent_path() / (std::string(name) + ".exe");
}

void tell_parent(std::string_view bytes) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) ExitProcess(4);
    bytes.remove_prefix(n);
  }
}

}  // namespace murmia::testing
