// Child processes on Windows: CreateProcessW with a quoted UTF-16 command line and no console, the output on an
// anonymous pipe, WaitForSingleObject and GetExitCodeProcess, and TerminateProcess for a forced end, which is how a
// crash or an end from the task manager looks from outside.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/os.h"
#include "platform/win32/win32_text.h"
#include "support/child_process.h"

namespace murmia::testing {

struct ChildProcess::Handles {
  HANDLE process = nullptr;
  HANDLE output = nullptr;  // none when the child writes a file
  DWORD id = 0;
};

using platform::win32::to_utf8;
using platform::win32::to_wide;

namespace {

// The exit code TerminateProcess gives a child ended by force; no role or helper ends with it itself.
constexpr UINT forced_end_code = 0xDEAD;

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
  for (int i = 0; i < count; ++i) out.push_back(to_utf8(args[i]));
  LocalFree(args);
  return out;
}

// A file the child writes as one of its standard handles, inheritable.
HANDLE output_file(const std::filesystem::path& file) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An environment block of UTF-16 "NAME=value" strings, sorted by name without regard to case as Windows keeps them.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide_entries;
  for (const auto& e : entries) wide_entries.push_back(to_wide(e));
  std::sort(wide_entries.begin(), wide_entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.find(L'=')), b.c_str(), static_cast<int>(b.find(L'=')),
                                TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : wide_entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : handles_(new Handles) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE output = INVALID_HANDLE_VALUE;
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE error = INVALID_HANDLE_VALUE;
  const auto close_child_ends = [&] {
    for (const HANDLE h : {output, input, error}) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  };
  const auto give_up = [&](const char* what) {
    const auto e = failure(what);
    close_child_ends();
    if (read_end) CloseHandle(read_end);
    delete handles_;
    throw e;
  };
  if (options.stdout_file.empty()) {
    if (!CreatePipe(&read_end, &output, &inherited, 0)) give_up("CreatePipe");
    // Only the child's end is inherited.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  } else if ((output = output_file(options.stdout_file)) == INVALID_HANDLE_VALUE) {
    give_up("CreateFileW of the standard output file");
  }
  input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                      nullptr);
  if (!options.stderr_file.empty()) {
    if ((error = output_file(options.stderr_file)) == INVALID_HANDLE_VALUE) {
      give_up("CreateFileW of the standard error file");
    }
  } else if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error, 0,
                              TRUE, DUPLICATE_SAME_ACCESS)) {
    error = INVALID_HANDLE_VALUE;
  }

  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : args) append_quoted(line, to_wide(a));
  std::wstring environment;
  if (options.environment) environment = environment_block(*options.environment);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  // The child inherits its standard handles and nothing else of this process: a handle of the test's own (the
  // test runner's output pipe, another child's pipe) held by a child would outlive what it belongs to.
  std::vector<HANDLE> inherited_handles;
  for (const HANDLE h : {output, input, error}) {
    if (h != INVALID_HANDLE_VALUE) inherited_handles.push_back(h);
  }
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                inherited_handles.data(), inherited_handles.size() * sizeof(HANDLE),
                                                nullptr, nullptr);
  startup.lpAttributeList = listed ? list : nullptr;
  // No console for the child (its standard handles are given): a console program started with a console of its own,
  // even a windowless one, has a console host process beside it, which under Wine inherits the child's inheritable
  // handles and outlives a forced end for a while, holding its output files and its pipe's write end after the
  // child is gone.
  DWORD flags = DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (listed) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                      options.environment ? environment.data() : nullptr, nullptr,
                                      &startup.StartupInfo, &info);
  if (listed) DeleteProcThreadAttributeList(list);
  if (!started) give_up("CreateProcessW");
  // The child holds its own copies now; the write end closed here makes its end the pipe's end.
  close_child_ends();
  CloseHandle(info.hThread);
  handles_->process = info.hProcess;
  handles_->output = read_end;
  handles_->id = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (!end_) end_by_force();
  if (handles_->output) CloseHandle(handles_->output);
  CloseHandle(handles_->process);
  delete handles_;
}

int ChildProcess::process_id() const { return static_cast<int>(handles_->id); }

std::size_t ChildProcess::read_some(char* buffer, std::size_t size) {
  if (!handles_->output) return 0;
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

namespace {

struct WindowsOf {
  DWORD process;
  std::vector<HWND> found;
};

BOOL CALLBACK collect_window(HWND window, LPARAM context) {
  auto* of = reinterpret_cast<WindowsOf*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == of->process) of->found.push_back(window);
  return TRUE;
}

}  // namespace

bool ChildProcess::ask_to_end() {
  if (!running()) return false;
  WindowsOf windows{handles_->id, {}};
  EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));
  if (windows.found.empty()) return false;
  // As at a log-off: every window is asked first, then told. A window that holds WM_ENDSESSION until its process
  // has ended is not waited for; the caller waits for the process.
  for (const HWND window : windows.found) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  }
  for (const HWND window : windows.found) {
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 100, nullptr);
  }
  return true;
}

std::vector<std::string> child_environment(const std::vector<std::string>& entries) {
  std::vector<std::string> environment;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* e = own; *e; e += wcslen(e) + 1) {
      // The entries that name a drive's current folder ("=C:=...") have no name of their own and stay out.
      if (*e != L'=') environment.push_back(to_utf8(e));
    }
    FreeEnvironmentStringsW(own);
  }
  const auto name_of = [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')); };
  for (const auto& entry : entries) {
    const std::wstring name = to_wide(name_of(entry));
    std::erase_if(environment, [&](const std::string& e) {
      const std::wstring other = to_wide(name_of(e));
      return CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), other.c_str(),
                                  static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
    });
    environment.push_back(entry);
  }
  return environment;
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
