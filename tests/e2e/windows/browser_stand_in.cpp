// A browser for the Windows program tests under Wine, registered in the test prefix's App Paths as msedge.exe:
// started by the program with its application-window switches, it fetches the address it was given over HTTP,
// follows a redirect as a browser does, and opens one top-level window titled with the page's <title>.
//
// Each start writes "browser-<pid>.json" into the folder MURMIA_BROWSER_STAND_IN_DIR names (a Windows path):
//   {"pid","command_line","statuses":[...],"title","port"}
// once its window exists; "port" is a loopback TCP port on which it takes one command per line and answers each
// with one JSON line:
//   state     its window ("window": {"hwnd","title","visible","iconic","zoomed","foreground","rect":[l,t,r,b]},
//             null once closed) and every top-level window of the desktop ("windows": [{"hwnd","pid","title",
//             "class","visible","tool","owned"}])
//   close     closes its window as the user would with the window's own close button; the process then ends
// A failed fetch is written as its status 0 and ends the process with 2.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT command_message = WM_APP + 1;
HWND main_window = nullptr;

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out + "\"";
}

std::string window_title(HWND window) {
  wchar_t title[512] = {};
  GetWindowTextW(window, title, 512);
  return utf8(title);
}

// One HTTP/1.1 GET of `path` on 127.0.0.1:port; answers the status (0 when the exchange failed), the Location and
// the body.
struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

Answer http_get(int port, const std::string& path) {
  Answer answer;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return answer;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string reply;
  char buffer[16384];
  for (int got; (got = recv(s, buffer, sizeof buffer, 0)) > 0 && reply.size() < (16u << 20);) reply.append(buffer, got);
  closesocket(s);
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::atoi(reply.c_str() + 9);
  const std::string head = reply.substr(0, head_end);
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const auto end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (line.size() > 10 && _strnicmp(line.c_str(), "location: ", 10) == 0) answer.location = line.substr(10);
  }
  answer.body = reply.substr(head_end + 4);
  return answer;
}

std::string window_json(HWND window) {
  if (!IsWindow(window)) return "null";
  RECT r{};
  GetWindowRect(window, &r);
  char text[512];
  std::snprintf(text, sizeof text,
                "{\"hwnd\":%llu,\"title\":%s,\"visible\":%s,\"iconic\":%s,\"zoomed\":%s,\"foreground\":%s,"
                "\"rect\":[%ld,%ld,%ld,%ld]}",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)),
                json_string(window_title(window)).c_str(), IsWindowVisible(window) ? "true" : "false",
                IsIconic(window) ? "true" : "false", IsZoomed(window) ? "true" : "false",
                GetForegroundWindow() == window ? "true" : "false", r.left, r.top, r.right, r.bottom);
  return text;
}

BOOL CALLBACK list_window(HWND window, LPARAM data) {
  auto& out = *reinterpret_cast<std::string*>(data);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t class_name[256] = {};
  GetClassNameW(window, class_name, 256);
  char text[1024];
  std::snprintf(text, sizeof text, "%s{\"hwnd\":%llu,\"pid\":%lu,\"title\":%s,\"class\":%s,\"visible\":%s,\"tool\":%s,\"owned\":%s}",
                out.size() > 1 ? "," : "", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)),
                pid, json_string(window_title(window)).c_str(), json_string(utf8(class_name)).c_str(),
                IsWindowVisible(window) ? "true" : "false",
                (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) ? "true" : "false",
                GetWindow(window, GW_OWNER) ? "true" : "false");
  out += text;
  return TRUE;
}

// Runs on the window's thread.
std::string answer_command(const std::string& command) {
  if (command == "close") {
    if (IsWindow(main_window)) PostMessageW(main_window, WM_SYSCOMMAND, SC_CLOSE, 0);
    return "{\"closing\":true}";
  }
  if (command == "state") {
    std::string windows = "[";
    EnumWindows(list_window, reinterpret_cast<LPARAM>(&windows));
    windows += "]";
    return "{\"window\":" + window_json(main_window) + ",\"windows\":" + windows + "}";
  }
  return "{\"error\":\"unknown command\"}";
}

struct Command {
  std::string text;
  std::string answer;
};

LRESULT CALLBACK window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == command_message) {
    auto* command = reinterpret_cast<Command*>(lparam);
    command->answer = answer_command(command->text);
    return 0;
  }
  if (msg == WM_PAINT) {
    // What a person sees in a screenshot: which program's window this is and the page it fetched.
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    const std::wstring text = std::wstring(L"Test browser showing the page \u201C") + title + L"\u201D";
    DrawTextW(dc, text.c_str(), -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    EndPaint(window, &paint);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}

void serve(SOCKET listener, DWORD thread) {
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    std::string pending;
    char buffer[1024];
    for (int got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) {
      pending.append(buffer, got);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        Command command{pending.substr(0, end), {}};
        if (!command.text.empty() && command.text.back() == '\r') command.text.pop_back();
        pending.erase(0, end + 1);
        // Once the window is gone the thread has no window to take the command: it answers for itself.
        if (!IsWindow(main_window) || !SendMessageTimeoutW(main_window, command_message, 0,
                                                           reinterpret_cast<LPARAM>(&command), SMTO_NORMAL, 10000,
                                                           nullptr)) {
          command.answer = command.text == "state" ? "{\"window\":null}" : "{\"error\":\"no window\"}";
        }
        command.answer += "\n";
        send(client, command.answer.data(), static_cast<int>(command.answer.size()), 0);
      }
    }
    closesocket(client);
  }
  (void)thread;
}

}  // namespace

int main() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const std::string command_line = utf8(GetCommandLineW());
  wchar_t folder[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(L"MURMIA_BROWSER_STAND_IN_DIR", folder, MAX_PATH)) return 1;
  const std::wstring record = std::wstring(folder) + L"\\browser-" + std::to_wstring(GetCurrentProcessId()) + L".json";

  // The application window's address: --app=http://127.0.0.1:<port><path>
  std::vector<int> statuses;
  std::string title;
  const auto app = command_line.find("--app=http://127.0.0.1:");
  int port = 0;
  std::string path = "/";
  if (app != std::string::npos) {
    const std::string url = command_line.substr(app + 23, command_line.find(' ', app) - app - 23);
    port = std::atoi(url.c_str());
    const auto slash = url.find('/');
    if (slash != std::string::npos) path = url.substr(slash);
  }
  Answer answer = http_get(port, path);
  statuses.push_back(answer.status);
  for (int hops = 0; (answer.status == 303 || answer.status == 302) && answer.location.rfind("/", 0) == 0 && hops < 5;
       ++hops) {
    answer = http_get(port, answer.location);
    statuses.push_back(answer.status);
  }
  const auto title_at = answer.body.find("<title>");
  if (title_at != std::string::npos) {
    title = answer.body.substr(title_at + 7, answer.body.find("</title>", title_at) - title_at - 7);
  }

  // The control port.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 4);
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  auto write_record = [&] {
    std::string statuses_json = "[";
    for (std::size_t i = 0; i < statuses.size(); ++i) statuses_json += (i ? "," : "") + std::to_string(statuses[i]);
    statuses_json += "]";
    const std::string text = "{\"pid\":" + std::to_string(GetCurrentProcessId()) + ",\"command_line\":" +
                             json_string(command_line) + ",\"statuses\":" + statuses_json +
                             ",\"title\":" + json_string(title) + ",\"port\":" + std::to_string(ntohs(address.sin_port)) + "}\n";
    const std::wstring temporary = record + L".part";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(temporary.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING);
  };
  if (answer.status != 200) {
    write_record();
    return 2;
  }

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"MurmiaTestBrowser";
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&window_class);
  // A browser opens its window where it likes; the program places it.
  main_window = CreateWindowExW(0, L"MurmiaTestBrowser", wide(title).c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                                640, 400, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!main_window) return 1;
  std::thread(serve, listener, GetCurrentThreadId()).detach();
  write_record();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  closesocket(listener);
  return 0;
}
