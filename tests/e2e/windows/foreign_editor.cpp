// Another program's editor, for the Windows program tests under Wine: a window of a process of its own holding a
// system EDIT control that has the keyboard focus, and a user's hands on the keyboard. The program under test
// types only into windows of other processes, and the keys it must see as the user's come from SendInput here,
// inside the same prefix, since key events sent to the X display do not reach Wine's hotkeys. It also does what the
// system and the user's other programs do to the program: the end of the session, and reading the user's
// Credential Manager.
//
// It prints {"ready":true,"pid":N} once its window exists, then takes one command per line on standard input and
// answers each with one JSON line on standard output:
//   focus            brings its window to the front and gives the EDIT the focus (under Wine a SetForegroundWindow
//                    made as the process starts does not hold for the other processes, so a test asks for this
//                    before it presses keys)
//   press VK VK ...  presses the virtual keys (hexadecimal) down in that order, then lets them go in the reverse
//                    order, as one SendInput of records with their scan codes
//   text             the EDIT's text
//   windows          every top-level window of the desktop: "windows" [{"hwnd","pid","class","visible"}]
//   icon HWND ID     whether the notification area holds the icon ID (hexadecimal) of the window HWND
//                    (hexadecimal): "held", asked with a NIM_MODIFY that changes nothing
//   endsession PID JOURNAL
//                    the end of the user's session for the process PID, as the system tells it at a log-off:
//                    WM_QUERYENDSESSION to each of its top-level windows, then WM_ENDSESSION with TRUE to each (every
//                    send waits up to a minute for its answer); then whether the file JOURNAL (a Windows path)
//                    held an exit_complete record the moment the last WM_ENDSESSION came back, and the process's
//                    end awaited for up to a minute: "windows" [class], "query" [answer], "journal_complete",
//                    "ended", "exit_code"; this answer alone holds none of the EDIT's state
//   credential TARGET
//                    the generic credential TARGET of the user's Credential Manager, as another program of the user
//                    reads it: "found", and "blob" (its bytes in hexadecimal); this answer alone holds none of the
//                    EDIT's state
//   forget TARGET    deletes that credential: "removed"
// Every other answer holds "text" (the EDIT's text), "focused" (the EDIT has the keyboard focus) and "foreground"
// (its window is the foreground window). Standard input closing ends it.
#include <windows.h>
#include <shellapi.h>
#include <wincred.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT command_message = WM_APP + 1;
HWND main_window = nullptr;
HWND edit = nullptr;

// The text as a JSON string: ASCII as is, everything else (and the characters JSON reserves) as \u escapes, so
// the answer does not depend on the console's code page.
std::string json_string(const std::wstring& text) {
  std::string out = "\"";
  for (wchar_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != L'"' && unit != L'\\') {
      out.push_back(static_cast<char>(unit));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
      out += escape;
    }
  }
  return out + "\"";
}

std::wstring edit_text() {
  const int length = GetWindowTextLengthW(edit);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(edit, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

std::string state(const std::string& extra = "") {
  const bool focused = GetFocus() == edit;
  const bool foreground = GetForegroundWindow() == main_window;
  return "{\"text\":" + json_string(edit_text()) + ",\"focused\":" + (focused ? "true" : "false") +
         ",\"foreground\":" + (foreground ? "true" : "false") + extra + "}";
}

void take_focus() {
  ShowWindow(main_window, SW_SHOWNORMAL);
  SetForegroundWindow(main_window);
  SetActiveWindow(main_window);
  SetFocus(edit);
}

INPUT key_record(WORD vk, bool down) {
  INPUT record{};
  record.type = INPUT_KEYBOARD;
  record.ki.wVk = vk;
  record.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  record.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  return record;
}

BOOL CALLBACK list_window(HWND window, LPARAM into) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t name[256] = {};
  const int length = GetClassNameW(window, name, 256);
  auto& out = *reinterpret_cast<std::string*>(into);
  if (out.size() > 1) out += ",";
  out += "{\"hwnd\":" + std::to_string(reinterpret_cast<std::uintptr_t>(window)) + ",\"pid\":" + std::to_string(pid) + ",\"class\":" + json_string(std::wstring(name, length > 0 ? length : 0)) +
         ",\"visible\":" + (IsWindowVisible(window) ? "true" : "false") + "}";
  return TRUE;
}

struct ProcessWindows {
  DWORD pid = 0;
  std::vector<HWND> windows;
};

BOOL CALLBACK collect_window(HWND window, LPARAM into) {
  auto& out = *reinterpret_cast<ProcessWindows*>(into);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == out.pid) out.windows.push_back(window);
  return TRUE;
}

std::wstring class_of(HWND window) {
  wchar_t name[256] = {};
  const int length = GetClassNameW(window, name, 256);
  return std::wstring(name, length > 0 ? length : 0);
}

std::wstring wide_of(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

bool file_holds(const std::wstring& path, const std::string& needle) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text.find(needle) != std::string::npos;
}

// The session's end for another process; run on the reader thread, so the editor's own window goes on answering.
std::string end_session(const std::string& line) {
  std::istringstream words(line);
  std::string verb, pid_word;
  words >> verb >> pid_word;
  std::string journal;
  std::getline(words, journal);
  while (!journal.empty() && journal.front() == ' ') journal.erase(journal.begin());
  const DWORD pid = static_cast<DWORD>(std::strtoul(pid_word.c_str(), nullptr, 10));
  if (pid == 0 || journal.empty()) return "{\"error\":\"endsession takes a process id and a journal path\"}";
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return "{\"error\":\"no such process\"}";
  ProcessWindows found{pid, {}};
  EnumWindows(collect_window, reinterpret_cast<LPARAM>(&found));
  std::string classes = "[";
  std::string answers = "[";
  for (HWND window : found.windows) {
    if (classes.size() > 1) classes += ",";
    classes += json_string(class_of(window));
    DWORD_PTR answer = 0;
    const bool sent = SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000,
                                          &answer) != 0;
    if (answers.size() > 1) answers += ",";
    answers += sent ? std::to_string(answer) : "null";
  }
  for (HWND window : found.windows) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000, &ignored);
  }
  const bool complete = file_holds(wide_of(journal), "\"exit_complete\"");
  const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return "{\"windows\":" + classes + "],\"query\":" + answers + "],\"journal_complete\":" +
         (complete ? "true" : "false") + ",\"ended\":" + (ended ? "true" : "false") +
         ",\"exit_code\":" + std::to_string(code) + "}";
}

// The user's credential TARGET, read or deleted.
std::string credential(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  std::string target;
  std::getline(words, target);
  while (!target.empty() && target.front() == ' ') target.erase(target.begin());
  if (target.empty()) return "{\"error\":\"no credential target\"}";
  const std::wstring name = wide_of(target);
  if (verb == "forget") {
    const bool removed = CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0) != FALSE;
    return std::string("{\"removed\":") + (removed ? "true" : "false") + "}";
  }
  PCREDENTIALW found = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &found)) return "{\"found\":false}";
  std::string hex;
  for (DWORD i = 0; i < found->CredentialBlobSize; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", found->CredentialBlob[i]);
    hex += pair;
  }
  CredFree(found);
  return "{\"found\":true,\"blob\":\"" + hex + "\"}";
}

// One command, on the window's thread (the one that owns the focus); the answer line.
std::string run(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "focus") {
    take_focus();
    return state();
  }
  if (verb == "text") return state();
  if (verb == "icon") {
    std::string window_word, id_word;
    words >> window_word >> id_word;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(window_word.c_str(), nullptr, 16)));
    data.uID = static_cast<UINT>(std::strtoul(id_word.c_str(), nullptr, 16));
    const bool held = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    return state(std::string(",\"held\":") + (held ? "true" : "false"));
  }
  if (verb == "windows") {
    std::string list = "[";
    EnumWindows(list_window, reinterpret_cast<LPARAM>(&list));
    return state(",\"windows\":" + list + "]");
  }
  if (verb == "press") {
    std::vector<WORD> keys;
    std::string word;
    while (words >> word) {
      char* end = nullptr;
      const unsigned long vk = std::strtoul(word.c_str(), &end, 16);
      if (end == word.c_str() || *end != '\0' || vk == 0 || vk > 0xFE) return "{\"error\":\"bad virtual key\"}";
      keys.push_back(static_cast<WORD>(vk));
    }
    if (keys.empty()) return "{\"error\":\"no keys\"}";
    std::vector<INPUT> records;
    for (WORD vk : keys) records.push_back(key_record(vk, true));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) records.push_back(key_record(*it, false));
    const UINT sent = SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
    return state(",\"sent\":" + std::to_string(sent));
  }
  return "{\"error\":\"unknown command\"}";
}

LRESULT CALLBACK window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case command_message:
      *reinterpret_cast<std::string*>(lparam) = run(*reinterpret_cast<const std::string*>(wparam));
      return 0;
    case WM_SIZE:
      if (edit) MoveWindow(edit, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return 0;
    case WM_SETFOCUS:
      SetFocus(edit);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, msg, wparam, lparam);
  }
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = L"MurmiaTestForeignEditor";
  if (!RegisterClassW(&window_class)) return 2;
  main_window = CreateWindowExW(0, window_class.lpszClassName, L"Foreign editor", WS_OVERLAPPEDWINDOW, 40, 40, 640,
                                200, nullptr, nullptr, instance, nullptr);
  if (!main_window) return 2;
  RECT client{};
  GetClientRect(main_window, &client);
  edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, client.right,
                         client.bottom, main_window, nullptr, instance, nullptr);
  if (!edit) return 2;
  take_focus();
  say("{\"ready\":true,\"pid\":" + std::to_string(GetCurrentProcessId()) + "," + state().substr(1));

  // The commands come on a thread of their own and are run on the window's thread, which owns the focus.
  std::thread reader([] {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
      std::string line(buffer);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.empty()) continue;
      if (line.rfind("endsession ", 0) == 0) {
        say(end_session(line));
        continue;
      }
      if (line.rfind("credential ", 0) == 0 || line.rfind("forget ", 0) == 0) {
        say(credential(line));
        continue;
      }
      std::string answer;
      SendMessageW(main_window, command_message, reinterpret_cast<WPARAM>(&line), reinterpret_cast<LPARAM>(&answer));
      say(answer);
    }
    PostMessageW(main_window, WM_CLOSE, 0, 0);
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  reader.join();
  return 0;
}
