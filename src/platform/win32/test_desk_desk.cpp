// The desktop side of the test desk on Windows, answered from the real desktop: physical keys are SendInput
// records of virtual keys (so the hooks and the hotkey see them as the user's), texts are read with WM_GETTEXT,
// layouts are the system's, and "another program" is the desk thread (see desk_thread.cpp): its windows, its
// focus and its clipboard use. Its windows belong to this process, so their process id is the program's own.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/test_desk.h"
#include "platform/testing/keyboard_probe.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/desktop_faults.h"

namespace murmia::platform::test_desk {
namespace {

using win32::of_hwnd;
using win32::to_hwnd;

constexpr LANGID russian_language = 0x0419;
constexpr std::size_t text_limit = 1 << 20;  // units: a longer text is cut

INPUT physical_key(Vk vk, bool down) {
  INPUT record{};
  record.type = INPUT_KEYBOARD;
  record.ki.wVk = vk;
  record.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  record.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  return record;
}

// Runs `task` on the thread that owns the window: the desk thread, or one of the program's own.
void on_owner_thread(Hwnd window, const std::function<void()>& task) {
  const DWORD owner = GetWindowThreadProcessId(to_hwnd(window), nullptr);
  if (owner == GetCurrentThreadId()) {
    task();
  } else if (!win32::run_on_window_thread(window, task)) {
    win32::run_on_desk_thread(task);
  }
}

// The clipboard's hold, on the desk thread only.
struct ClipboardHold {
  bool held = false;
  std::uint64_t generation = 0;  // a newer hold or a reset outlives the thread of an older one
};
ClipboardHold& hold() {
  static auto* h = new ClipboardHold;  // the threads of a hold may outlive statics
  return *h;
}

// On the desk thread: opens the clipboard for its window, waiting out another user a little.
bool open_on_desk_thread() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (OpenClipboard(win32::desk_thread_window())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// On the desk thread: lets a hold go; false when there was none.
bool end_hold_on_desk_thread() {
  if (!hold().held) return false;
  hold().held = false;
  ++hold().generation;
  CloseClipboard();
  return true;
}

HKL layout_handle(Layout layout) {
  return LoadKeyboardLayoutW(layout == Layout::russian ? L"00000419" : L"00000409", KLF_ACTIVATE);
}

}  // namespace

std::optional<Hotkey> registered_shortcut() { return win32::registered_hotkey(); }

void key(Vk vk, bool down) {
  INPUT record = physical_key(vk, down);
  SendInput(1, &record, sizeof(INPUT));
}

void press(const Hotkey& hotkey) {
  std::vector<Vk> keys;
  if (hotkey.modifiers & modifier_ctrl) keys.push_back(vk_lcontrol);
  if (hotkey.modifiers & modifier_alt) keys.push_back(vk_lmenu);
  if (hotkey.modifiers & modifier_super) keys.push_back(vk_lwin);
  if (hotkey.modifiers & modifier_shift) keys.push_back(vk_lshift);
  if (auto main = hotkey_virtual_key(hotkey.key)) keys.push_back(*main);
  std::vector<INPUT> records;
  for (Vk vk : keys) records.push_back(physical_key(vk, true));
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) records.push_back(physical_key(*it, false));
  SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
}

std::u16string window_text(Hwnd window) {
  if (!is_window(window)) return {};
  // What was typed is read once the window's thread has taken it from its queue.
  if (win32::is_desk_window(window)) win32::settle_desk_input();
  HWND w = to_hwnd(window);
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 10000, &length)) return {};
  std::wstring buffer(std::min<std::size_t>(length, text_limit) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                           10000, &copied)) {
    return {};
  }
  buffer.resize(std::min<std::size_t>(copied, buffer.size() - 1));
  return win32::u16_of(buffer);
}

void set_window_text(Hwnd window, std::u16string text) {
  if (!is_window(window)) return;
  on_owner_thread(window, [window, wide = win32::wide_of(text)] {
    HWND w = to_hwnd(window);
    SetWindowTextW(w, wide.c_str());
    const auto length = static_cast<WPARAM>(GetWindowTextLengthW(w));
    SendMessageW(w, EM_SETSEL, length, static_cast<LPARAM>(length));  // the caret after the text (edit controls)
  });
}

std::vector<std::u16string> window_property_names(Hwnd window) {
  std::vector<std::u16string> out;
  if (!is_window(window)) return out;
  EnumPropsExW(
      to_hwnd(window),
      [](HWND, LPWSTR name, HANDLE, ULONG_PTR param) -> BOOL {
        auto* names = reinterpret_cast<std::vector<std::u16string>*>(param);
        if (IS_INTRESOURCE(name)) {
          // A property named by an atom: its number as the name.
          const auto atom = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(name));
          names->push_back(u"#" + win32::u16_of(std::to_wstring(atom)));
        } else {
          names->push_back(win32::u16_of(name));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

Layout keyboard_layout() {
  HWND front = GetForegroundWindow();
  const DWORD thread = front ? GetWindowThreadProcessId(front, nullptr) : GetCurrentThreadId();
  const auto language = static_cast<LANGID>(reinterpret_cast<std::uintptr_t>(GetKeyboardLayout(thread)) & 0xFFFF);
  return language == russian_language ? Layout::russian : Layout::us;
}

// Layouts are the threads' own: the one asked for is given to this thread, the desk thread and the foreground
// window's.
void set_keyboard_layout(Layout layout) {
  HKL handle = layout_handle(layout);
  if (handle == nullptr) return;
  ActivateKeyboardLayout(handle, 0);
  win32::run_on_desk_thread([layout] { ActivateKeyboardLayout(layout_handle(layout), 0); });
  if (HWND front = GetForegroundWindow()) {
    const Hwnd window = of_hwnd(front);
    on_owner_thread(window, [layout] { ActivateKeyboardLayout(layout_handle(layout), 0); });
  }
}

Hwnd focus_window() {
  HWND front = GetForegroundWindow();
  if (front == nullptr) return 0;
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(front, nullptr), &info)) return 0;
  return of_hwnd(info.hwndFocus);
}

void set_focus(Hwnd window) {
  if (!is_window(window)) return;
  on_owner_thread(window, [window] {
    HWND w = to_hwnd(window);
    SetForegroundWindow(GetAncestor(w, GA_ROOT));
    SetFocus(w);
  });
}

void reset_desktop() {
  probes::KeyboardScript::reset();
  win32::reset_faults();
  win32::destroy_desk_windows();
  win32::run_on_desk_thread([] {
    (void)end_hold_on_desk_thread();
    if (!open_on_desk_thread()) return;
    EmptyClipboard();
    CloseClipboard();
  });
}

Hwnd create_foreign_window(const std::string& title, const std::string& class_name, std::uint32_t,
                           std::uint32_t) {
  return win32::create_desk_window(title, class_name);
}

Hwnd create_foreign_control(Hwnd parent, const std::string& class_name) {
  return win32::create_desk_control(parent, class_name);
}

Hwnd create_foreign_control(Hwnd parent, const std::u16string& class_units) {
  return win32::create_desk_control(parent, win32::wide_of(class_units));
}

// The system gives every new window a handle of its own.
Hwnd reuse_window_handle(Hwnd, const std::string&, const std::string&, std::uint32_t, std::uint32_t) { return 0; }

// The desk thread holds the clipboard open for "another program", so the readers here, which run on it too, still
// read it during the hold; a thread of the hold lets it go once the installed clock reaches `until`.
void hold_clipboard_until(Instant until) {
  std::uint64_t generation = 0;
  win32::run_on_desk_thread([&] {
    if (!hold().held && !open_on_desk_thread()) return;
    hold().held = true;
    generation = ++hold().generation;
  });
  if (generation == 0) return;
  // The thread only looks at the clock: a sleeper on it would be one more deadline for a test's clock to step to,
  // where another program's hold is none. Clocks are kept until the process ends, so the reference stays good.
  Clock& clock = sys_clock();
  std::thread([&clock, generation, until] {
    while (clock.now() < until) {
      bool current = true;
      win32::run_on_desk_thread([&] { current = hold().generation == generation; });
      if (!current) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    win32::run_on_desk_thread([generation] {
      if (hold().generation == generation) (void)end_hold_on_desk_thread();
    });
  }).detach();
}

std::optional<std::u16string> clipboard_text() {
  std::optional<std::u16string> text;
  win32::run_on_desk_thread([&] {
    const bool held = hold().held;
    if (!held && !open_on_desk_thread()) return;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* units = static_cast<const wchar_t*>(GlobalLock(data))) {
        const std::size_t capacity = GlobalSize(data) / sizeof(wchar_t);
        std::size_t n = 0;
        while (n < capacity && units[n] != L'\0') ++n;
        text = win32::u16_of(std::wstring_view(units, n));
        GlobalUnlock(data);
      }
    }
    if (!held) CloseClipboard();
  });
  return text;
}

bool copy_clipboard_formats(std::map<std::uint32_t, std::vector<std::uint8_t>> formats) {
  bool copied = false;
  win32::run_on_desk_thread([&] {
    if (hold().held || !OpenClipboard(win32::desk_thread_window())) return;
    EmptyClipboard();
    for (const auto& [format, bytes] : formats) {
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
      if (block == nullptr) continue;
      if (void* p = GlobalLock(block)) {
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        GlobalUnlock(block);
      }
      if (SetClipboardData(format, block) == nullptr) GlobalFree(block);
    }
    CloseClipboard();
    copied = true;
  });
  return copied;
}

// Every format the clipboard lists, also those the system makes from another (CF_TEXT from CF_UNICODETEXT, …).
std::map<std::uint32_t, std::vector<std::uint8_t>> clipboard_formats() {
  std::map<std::uint32_t, std::vector<std::uint8_t>> out;
  win32::run_on_desk_thread([&] {
    const bool held = hold().held;
    if (!held && !open_on_desk_thread()) return;
    for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
      HANDLE data = GetClipboardData(format);
      std::vector<std::uint8_t> bytes;
      if (data != nullptr) {
        if (const auto* p = static_cast<const std::uint8_t*>(GlobalLock(data))) {
          bytes.assign(p, p + GlobalSize(data));
          GlobalUnlock(data);
        }
      }
      out[format] = std::move(bytes);
    }
    if (!held) CloseClipboard();
  });
  return out;
}

// No process can be started at another integrity level here: the call answers whether the window's process
// already runs as asked.
bool set_process_elevated(Hwnd window, bool elevated) {
  if (!is_window(window)) return false;
  const auto level = read_process_integrity(get_window_thread_and_process_id(window).process_id);
  if (!level) return false;
  constexpr std::uint32_t high = 0x3000;
  return (*level >= high) == elevated;
}

}  // namespace murmia::platform::test_desk
