// The desk thread: a user-interface thread of its own, pumping its messages all the time, that stands for another
// program's. Its windows take typed input and answer WM_GETTEXT while the program's threads do something else, its
// clipboard use is another owner's, and its keyboard layout is its own.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/desk_internal.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform::win32 {
namespace {

constexpr UINT run_task = WM_APP + 0x21;
const wchar_t* const desk_class = L"MurmiaDeskThread";

LRESULT CALLBACK desk_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == run_task) {
    (*reinterpret_cast<const std::function<void()>*>(lparam))();
    return 0;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}

struct DeskThread {
  std::mutex mutex;
  std::condition_variable ready;
  HWND window = nullptr;
  std::vector<HWND> made;  // the windows create_desk_window made, on the desk thread only
  DWORD thread_id = 0;
  bool started = false;
};

DeskThread& desk_thread() {
  static auto* d = new DeskThread;  // the thread runs until the process ends
  return *d;
}

HWND started_window() {
  auto& d = desk_thread();
  std::unique_lock lock(d.mutex);
  if (!d.started) {
    d.started = true;
    std::thread([] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &desk_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = desk_class;
      RegisterClassExW(&wc);
      HWND window = CreateWindowExW(0, desk_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
      {
        auto& d = desk_thread();
        std::lock_guard lock(d.mutex);
        d.window = window;
        d.thread_id = GetCurrentThreadId();
      }
      desk_thread().ready.notify_all();
      MSG m{};
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }).detach();
  }
  d.ready.wait(lock, [&] { return d.thread_id != 0; });
  return d.window;
}

// A window of another class takes the characters typed into it into its text, as a page's field would.
LRESULT CALLBACK typed_text_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_CHAR) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
    text.push_back(static_cast<wchar_t>(wparam));
    SetWindowTextW(window, text.c_str());
    return 0;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}

// Registers the class of that name for the desk's windows once; answers its name.
std::wstring register_desk_class(std::wstring wide_class) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &typed_text_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = wide_class.c_str();
  RegisterClassExW(&wc);  // already registered by an earlier window of the class: the same class serves
  return wide_class;
}
std::wstring register_desk_class(const std::string& class_name) { return register_desk_class(to_wide(class_name)); }

bool is_edit_class(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "edit" || lower.starts_with("richedit");
}

}  // namespace

HWND desk_thread_window() { return started_window(); }

void run_on_desk_thread(const std::function<void()>& task) {
  HWND window = started_window();
  SendMessageW(window, run_task, 0, reinterpret_cast<LPARAM>(&task));
}

Hwnd create_desk_control(Hwnd parent, const std::string& class_name) {
  HWND created = nullptr;
  run_on_desk_thread([&] {
    const std::wstring wide_class = is_edit_class(class_name) ? std::wstring(L"EDIT") : register_desk_class(class_name);
    const DWORD style = WS_CHILD | WS_VISIBLE | (is_edit_class(class_name) ? ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN : 0);
    created = CreateWindowExW(0, wide_class.c_str(), L"", style, 0, 0, 240, 160, to_hwnd(parent), nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  });
  return of_hwnd(created);
}

Hwnd create_desk_control(Hwnd parent, const std::wstring& class_units) {
  HWND created = nullptr;
  run_on_desk_thread([&] {
    const std::wstring wide_class = register_desk_class(class_units);
    created = CreateWindowExW(0, wide_class.c_str(), L"", WS_CHILD | WS_VISIBLE, 0, 0, 240, 160, to_hwnd(parent),
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  });
  return of_hwnd(created);
}

Hwnd create_desk_window(const std::string& title, const std::string& class_name) {
  HWND created = nullptr;
  run_on_desk_thread([&] {
    if (is_edit_class(class_name)) {
      // An edit control made top-level holds its text as its window text: it starts empty, as an editor's
      // new document does; the title is not its to show.
      created = CreateWindowExW(0, L"EDIT", L"",
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                                CW_USEDEFAULT, CW_USEDEFAULT, 480, 320, nullptr, nullptr, GetModuleHandleW(nullptr),
                                nullptr);
      return;
    }
    const std::wstring wide_class = register_desk_class(class_name);
    created = CreateWindowExW(0, wide_class.c_str(), to_wide(title).c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                              CW_USEDEFAULT, CW_USEDEFAULT, 480, 320, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
  });
  if (created != nullptr) run_on_desk_thread([&] { desk_thread().made.push_back(created); });
  return of_hwnd(created);
}

bool is_desk_window(Hwnd window) {
  const DWORD owner = GetWindowThreadProcessId(to_hwnd(window), nullptr);
  if (owner == 0) return false;
  started_window();
  auto& d = desk_thread();
  std::lock_guard lock(d.mutex);
  return owner == d.thread_id;
}

void settle_desk_input() {
  run_on_desk_thread([] {
    MSG m{};
    // Bounded, so a window that keeps posting to itself cannot hold the caller for good.
    for (int handled = 0; handled < (1 << 20) && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT | PM_QS_POSTMESSAGE);
         ++handled) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));
        return;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  });
}

void destroy_desk_windows() {
  run_on_desk_thread([] {
    for (HWND made : std::exchange(desk_thread().made, {})) {
      if (IsWindow(made)) DestroyWindow(made);
    }
  });
}

}  // namespace murmia::platform::win32
