// The desktop on Windows: the program's windows are real windows of classes it registers (one procedure for all,
// which runs the procedure set with set_window_proc), subclass chains are comctl32's, properties, focus, identity
// and integrity are the system's. Messages posted or sent to the program's own windows from another thread go
// through the loop of the window (set_window_loop), as the face says; messages to other windows go to the system.
#include <windows.h>
#include <commctrl.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/desktop.h"
#include "platform/detail/desktop_controls.h"
#include "platform/detail/thread_slot.h"
#include "platform/global_shortcut.h"
#include "platform/main_loop.h"
#include "platform/thread.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/desktop_faults.h"
#include "platform/win32/window_attribute_log.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

using win32::of_hwnd;
using win32::to_hwnd;

// own_window hands out copies of this entry, so a caller works on a snapshot taken under the lock.
// The shared pointer keeps a copied procedure alive even when the entry is replaced or erased
// meanwhile.
struct OwnWindow {
  std::shared_ptr<WindowProc> proc;  // none: def_window_proc
  // Not owned: the loop has to outlive the window's entry, since posts and sends go through this
  // pointer.
  MainLoop* loop = nullptr;          // none: MainLoop::instance()
  std::uint64_t owner_number = 0;    // the creating thread's platform number
  // The system's id for the same thread as owner_number. Checks against GetCurrentThreadId use
  // this one; get_window_thread_process_id answers the other.
  DWORD owner_thread = 0;
};

// One installed subclass: comctl32 holds the record's address as its id and reference data.
struct SubclassRecord {
  SubclassProc proc;
  std::uintptr_t id;
  std::uintptr_t ref;
};

// One mutex guards the three containers. It is not recursive, and window procedures come back to
// own_window, so it must not be held while a window procedure runs.
struct Desk {
  std::mutex mutex;
  std::map<HWND, OwnWindow> own;
  std::set<std::wstring> classes;
  // The key is the caller's view of a subclass: window, procedure, id. The records are held by
  // pointer because comctl32 keeps their addresses, which must not move as the map changes.
  std::map<std::tuple<HWND, SubclassProc, std::uintptr_t>, std::unique_ptr<SubclassRecord>> subclasses;
};

Desk& desk() {
  static auto* d = new Desk;  // windows may still get messages while statics go away
  return *d;
}

// The ISMEX_ bits of the messages this thread handles for another thread through a window's loop (in a slot: a
// vector must not be a thread_local, detail/thread_slot.h).
std::vector<std::uint32_t>& routed_send_flags() {
  static auto* slot = new detail::ThreadSlot<std::vector<std::uint32_t>>;
  return slot->get();
}
// Subclass procedures running on this thread (a def_subclass_proc outside them goes to the window's procedure).
thread_local int subclass_depth = 0;

// Answers nothing for another program's window, a desk thread window, a window past WM_NCDESTROY,
// and one still inside CreateWindowExW, as make_window adds the entry afterwards.
std::optional<OwnWindow> own_window(HWND window) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().own.find(window);
  if (it == desk().own.end()) return std::nullopt;
  return it->second;
}

LRESULT CALLBACK own_window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<WindowProc> proc;
  {
    std::lock_guard lock(desk().mutex);
    if (auto it = desk().own.find(window); it != desk().own.end()) proc = it->second.proc;
  }
  // Runs without the lock and on a local copy of the pointer, so the procedure may call this face
  // again or replace itself through set_window_proc while it runs.
  const LRESULT result =
      proc ? (*proc)(of_hwnd(window), msg, wparam, lparam) : DefWindowProcW(window, msg, wparam, lparam);
  // The last message a window gets. Clearing up after the procedure has run lets it still find its
  // entry, and it must happen here: the system may give the same handle to a later window, which
  // would inherit stale entries.
  if (msg == WM_NCDESTROY) {
    win32::forget_window_attributes(of_hwnd(window));
    std::lock_guard lock(desk().mutex);
    desk().own.erase(window);
    for (auto it = desk().subclasses.begin(); it != desk().subclasses.end();) {
      it = std::get<0>(it->first) == window ? desk().subclasses.erase(it) : std::next(it);
    }
  }
  return result;
}

LRESULT CALLBACK subclass_trampoline(HWND window, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  const auto* record = reinterpret_cast<const SubclassRecord*>(data);
  // Everything needed is copied out before the call. During WM_NCDESTROY the procedure passes the
  // message down to own_window_proc, which frees the record while this frame is still active.
  const SubclassProc proc = record->proc;
  const std::uintptr_t id = record->id;
  const std::uintptr_t ref = record->ref;
  // A count and not a flag, because a subclass procedure can send a message that enters another
  // one on the same thread. The guard lowers it again even when the procedure throws.
  ++subclass_depth;
  struct Leave {
    ~Leave() { --subclass_depth; }
  } leave;
  return proc(of_hwnd(window), msg, wparam, lparam, id, ref);
}

HWND make_window(const std::wstring& class_name, std::string_view title, DWORD style, DWORD ex_style, HWND parent) {
  if (!win32::ensure_window_class(class_name)) return nullptr;
  HWND window = CreateWindowExW(ex_style, class_name.c_str(), win32::to_wide(title).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, parent, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return nullptr;
  std::lock_guard lock(desk().mutex);
  // Added only after creation has returned, so the messages sent during CreateWindowExW
  // (WM_NCCREATE, WM_CREATE) get the default handling. The calling thread becomes the owner that
  // later sends and posts are compared with.
  desk().own[window] = OwnWindow{nullptr, nullptr, current_thread_number(), GetCurrentThreadId()};
  return window;
}

MainLoop& loop_of(const OwnWindow& w) { return w.loop ? *w.loop : MainLoop::instance(); }

// Handles the message on this thread (the window's own) as if it came with these ISMEX_ bits.
LResult dispatch_here(HWND window, Msg msg, WParam wparam, LParam lparam, std::uint32_t flags) {
  // SendMessageW to a window of the same thread looks like no send to the system, so
  // in_send_message_ex reads the origin from this stack. Nested messages push on top, and the
  // guard restores the outer bits.
  routed_send_flags().push_back(flags);
  struct Pop {
    ~Pop() { routed_send_flags().pop_back(); }
  } pop;
  return SendMessageW(window, msg, wparam, lparam);
}

}  // namespace

namespace win32 {

bool ensure_window_class(const std::wstring& class_name) {
  // Held over the check, the registration and the insertion, so two threads asking for the same
  // class cannot both find it absent.
  std::lock_guard lock(desk().mutex);
  if (desk().classes.contains(class_name)) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &own_window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // A class takes a system colour in place of a brush as its index plus one: COLOR_WINDOW is 5, so
  // 6 is passed.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = class_name.c_str();
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  desk().classes.insert(class_name);
  return true;
}

bool run_on_window_thread(Hwnd window, const std::function<void()>& task) {
  auto own = own_window(to_hwnd(window));
  if (!own) return false;
  // Posting to the own loop and then waiting would block the very thread that has to run the task.
  if (own->owner_thread == GetCurrentThreadId()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The task is captured by reference, which holds only because this call waits for it below. The
  // caller must hold no lock that the task or the window's thread needs.
  if (!loop_of(*own).post([done, &task] {
        task();
        done->set_value();
      })) {
    return false;
  }
  try {
    future.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the loop ended before it ran the task
  }
}

}  // namespace win32

// The window is made hidden and then shown without activation, so it does not take the focus. That
// happens before the caller has a handle for set_window_proc, so the first show messages get the
// default handling.
Hwnd create_window(std::string_view title, std::string_view class_name, bool visible) {
  HWND window = make_window(win32::to_wide(class_name), title, WS_OVERLAPPEDWINDOW, 0, nullptr);
  if (window != nullptr && visible) ShowWindow(window, SW_SHOWNOACTIVATE);
  return of_hwnd(window);
}

Hwnd create_message_window(std::string_view class_name, std::string_view title) {
  // Asked before any system call, so an armed failure leaves nothing behind; take_fault has
  // already set its code as the thread's last error.
  if (win32::take_fault(win32::DesktopCall::create_message_window)) return 0;
  return of_hwnd(make_window(win32::to_wide(class_name), title, 0, 0, HWND_MESSAGE));
}

bool is_window(Hwnd window) { return window != 0 && IsWindow(to_hwnd(window)) != FALSE; }
bool is_window_visible(Hwnd window) { return is_window(window) && IsWindowVisible(to_hwnd(window)) != FALSE; }
bool is_iconic(Hwnd window) { return is_window(window) && IsIconic(to_hwnd(window)) != FALSE; }
bool is_zoomed(Hwnd window) { return is_window(window) && IsZoomed(to_hwnd(window)) != FALSE; }

// The answer is ShowWindow's own: whether the window was visible before, not whether the command
// worked. Showing a hidden window gives false, hiding a visible one gives true.
bool show_window(Hwnd window, ShowCommand command) {
  if (!is_window(window)) return false;
  int show = SW_SHOW;
  switch (command) {
    case ShowCommand::hide:
      show = SW_HIDE;
      break;
    case ShowCommand::show_no_activate:
      show = SW_SHOWNOACTIVATE;
      break;
    case ShowCommand::show:
      show = SW_SHOW;
      break;
    case ShowCommand::minimize:
      show = SW_MINIMIZE;
      break;
    case ShowCommand::maximize:
      show = SW_SHOWMAXIMIZED;
      break;
    case ShowCommand::restore:
      show = SW_RESTORE;
      break;
  }
  return ShowWindow(to_hwnd(window), show) != FALSE;
}

// A window without a taskbar button is a tool window that is not an application window.
bool set_skip_taskbar(Hwnd window, bool skip) {
  if (!is_window(window)) return false;
  HWND w = to_hwnd(window);
  LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  // The two bits are exchanged and the others kept. With WS_EX_APPWINDOW 0x40000 and
  // WS_EX_TOOLWINDOW 0x80, a style of 0x40000 becomes 0x80 on skip and 0x40000 again afterwards. A
  // style of 0 also ends as 0x40000 after both calls.
  ex = skip ? ((ex | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW))
            : ((ex & ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW)) | WS_EX_APPWINDOW);
  SetWindowLongPtrW(w, GWL_EXSTYLE, ex);
  // The system caches frame data, so the new style takes effect only with SWP_FRAMECHANGED. The
  // other flags keep place, size, order and activation as they are.
  SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return true;
}

bool skips_taskbar(Hwnd window) {
  if (!is_window(window)) return false;
  return (GetWindowLongPtrW(to_hwnd(window), GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
}

Hwnd get_foreground_window() { return of_hwnd(GetForegroundWindow()); }

bool set_foreground_window(Hwnd window) {
  if (win32::take_fault(win32::DesktopCall::set_foreground_window)) return false;
  if (!is_window(window)) return false;
  return SetForegroundWindow(to_hwnd(window)) != FALSE;
}

// Two kinds of number come back: the platform number of the creating thread for the program's own
// windows, the system's thread id for others. An own window's answer belongs with
// current_thread_number, not with get_current_thread_id.
std::uint64_t get_window_thread_process_id(Hwnd window) {
  if (auto own = own_window(to_hwnd(window))) return own->owner_number;
  if (!is_window(window)) return 0;
  return GetWindowThreadProcessId(to_hwnd(window), nullptr);
}

bool set_prop(Hwnd window, std::u16string_view name, std::uintptr_t value) {
  if (win32::take_fault(win32::DesktopCall::set_prop)) return false;
  if (!is_window(window)) {
    set_last_error(error_invalid_window_handle);
    return false;
  }
  return SetPropW(to_hwnd(window), win32::wide_of(name).c_str(), reinterpret_cast<HANDLE>(value)) != FALSE;
}

// Zero can mean a dead window, a property that was not set, or a stored zero; the answer does not
// tell them apart.
std::uintptr_t get_prop(Hwnd window, std::u16string_view name) {
  if (!is_window(window)) return 0;
  return reinterpret_cast<std::uintptr_t>(GetPropW(to_hwnd(window), win32::wide_of(name).c_str()));
}

// Answers the value that was stored, so a caller that kept a pointer there can still release what
// it points to.
std::uintptr_t remove_prop(Hwnd window, std::u16string_view name) {
  if (!is_window(window)) return 0;
  return reinterpret_cast<std::uintptr_t>(RemovePropW(to_hwnd(window), win32::wide_of(name).c_str()));
}

// May be called from another thread. A message already being handled finishes with the procedure
// it started with; the next one gets the new one. Windows not in the map are left alone.
void set_window_proc(Hwnd window, WindowProc proc) {
  auto shared = std::make_shared<WindowProc>(std::move(proc));
  std::lock_guard lock(desk().mutex);
  if (auto it = desk().own.find(to_hwnd(window)); it != desk().own.end()) it->second.proc = std::move(shared);
}

LResult def_window_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  return DefWindowProcW(to_hwnd(window), msg, wparam, lparam);
}

// The loop should run on the thread that created the window. On another thread a posted message is
// passed on to the system's queue, and a sent one is answered with 0.
void set_window_loop(Hwnd window, MainLoop& loop) {
  std::lock_guard lock(desk().mutex);
  if (auto it = desk().own.find(to_hwnd(window)); it != desk().own.end()) it->second.loop = &loop;
}

bool set_window_subclass(Hwnd window, SubclassProc proc, std::uintptr_t id, std::uintptr_t ref_data) {
  if (proc == nullptr || !is_window(window)) return false;
  HWND w = to_hwnd(window);
  // comctl32 cannot subclass a window across threads, so only the owning thread gets further.
  if (GetWindowThreadProcessId(w, nullptr) != GetCurrentThreadId()) return false;
  SubclassRecord* record = nullptr;
  bool added = false;
  {
    std::lock_guard lock(desk().mutex);
    auto& slot = desk().subclasses[{w, proc, id}];
    if (!slot) {
      slot = std::make_unique<SubclassRecord>(SubclassRecord{proc, id, ref_data});
      added = true;
    }
    // Setting the same window, procedure and id again only changes the reference value, as
    // comctl32 does. The trampoline reads it from the record at the next message.
    slot->ref = ref_data;
    record = slot.get();
  }
  const auto data = reinterpret_cast<DWORD_PTR>(record);
  // The record's address is the id for comctl32, since all subclasses share one trampoline and two
  // with the same caller's id would otherwise collide. The lock is already released here.
  if (SetWindowSubclass(w, &subclass_trampoline, reinterpret_cast<UINT_PTR>(record), data) != FALSE) return true;
  // Only a record made by this call is taken back; an older one is still referred to by the
  // installed subclass.
  if (added) {
    std::lock_guard lock(desk().mutex);
    desk().subclasses.erase({w, proc, id});
  }
  return false;
}

bool remove_window_subclass(Hwnd window, SubclassProc proc, std::uintptr_t id) {
  HWND w = to_hwnd(window);
  std::unique_ptr<SubclassRecord> record;
  {
    std::lock_guard lock(desk().mutex);
    auto it = desk().subclasses.find({w, proc, id});
    if (it == desk().subclasses.end()) return false;
    record = std::move(it->second);
    // Out of the map first, so subclass_count no longer counts it and a second removal answers
    // false.
    desk().subclasses.erase(it);
  }
  const bool removed = RemoveWindowSubclass(w, &subclass_trampoline, reinterpret_cast<UINT_PTR>(record.get())) != FALSE;
  // A procedure may remove itself while it runs; its record stays readable until the process ends.
  (void)record.release();
  return removed;
}

LResult def_subclass_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  // Inside a subclass procedure the message goes on to the next one in comctl32's chain.
  if (subclass_depth > 0) return DefSubclassProc(to_hwnd(window), msg, wparam, lparam);
  // Called outside a message of a subclass: the window's own procedure.
  if (auto own = own_window(to_hwnd(window)); own && own->proc) return (*own->proc)(window, msg, wparam, lparam);
  return DefWindowProcW(to_hwnd(window), msg, wparam, lparam);
}

std::uint32_t in_send_message_ex() {
  if (!routed_send_flags().empty()) return routed_send_flags().back();
  const DWORD flags = InSendMessageEx(nullptr);
  // The four ISMEX_ bits are 1, 2, 4 and 8, hence the mask 0xF: a sent message already replied to
  // gives 1 + 8 = 9.
  return flags == ISMEX_NOSEND ? 0 : static_cast<std::uint32_t>(flags & 0xF);
}

// True means the loop accepted the message, not that it was handled. Even on the window's own
// thread it waits its turn, so whatever lparam points to must live until then.
bool post_message(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  HWND w = to_hwnd(window);
  if (auto own = own_window(w)) {
    const DWORD owner = own->owner_thread;
    return loop_of(*own)
        .post([=] {
          // The window may have been destroyed between the post and this moment.
          if (!IsWindow(w)) return;
          if (GetCurrentThreadId() == owner) {
            (void)dispatch_here(w, msg, wparam, lparam, 0);
          } else {
            (void)PostMessageW(w, msg, wparam, lparam);
          }
        })
        .has_value();
  }
  // PostMessageW with a null window would put the message into the calling thread's own queue and
  // report success.
  return window != 0 && PostMessageW(w, msg, wparam, lparam) != FALSE;
}

LResult send_message(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  HWND w = to_hwnd(window);
  if (auto own = own_window(w)) {
    // Handled directly, as waiting here for the own loop would never end.
    if (own->owner_thread == GetCurrentThreadId()) return dispatch_here(w, msg, wparam, lparam, 0);
    auto answer = std::make_shared<std::promise<LResult>>();
    auto future = answer->get_future();
    const DWORD owner = own->owner_thread;
    auto posted = loop_of(*own).post([=] {
      if (GetCurrentThreadId() != owner || !IsWindow(w)) {
        answer->set_value(0);
        return;
      }
      answer->set_value(dispatch_here(w, msg, wparam, lparam, ismex::send));
    });
    if (!posted) return 0;
    try {
      // The calling thread serves no messages while it waits, so the receiving procedure must not
      // send back to a window of this thread.
      return future.get();
    } catch (const std::future_error&) {
      return 0;  // the loop ended before it took the message
    }
  }
  if (!is_window(window)) return 0;
  // Another program's window: a hung one is given up on rather than waited for without end.
  DWORD_PTR result = 0;
  // The wait is limited to 10000 ms. A return of 0 is a failure or timeout; the window's answer
  // comes separately in result, so a caller sees 0 for both a failure and a real answer of 0.
  if (SendMessageTimeoutW(w, msg, wparam, lparam, SMTO_ABORTIFHUNG, 10000, &result) == 0) return 0;
  return static_cast<LResult>(result);
}

bool destroy_window(Hwnd window) {
  if (!is_window(window)) return false;
  HWND w = to_hwnd(window);
  // Windows lets only the creating thread destroy a window. Other threads go through the window's
  // loop, which works for the program's own windows only; others answer false.
  if (GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId()) return DestroyWindow(w) != FALSE;
  bool destroyed = false;
  if (!win32::run_on_window_thread(window, [&] { destroyed = DestroyWindow(w) != FALSE; })) return false;
  return destroyed;
}

WindowThreadProcess get_window_thread_and_process_id(Hwnd window) {
  if (!is_window(window)) return {};
  DWORD pid = 0;
  const DWORD tid = GetWindowThreadProcessId(to_hwnd(window), &pid);
  return {static_cast<std::uint32_t>(tid), static_cast<std::uint32_t>(pid)};
}

Hwnd get_ancestor_root(Hwnd window) {
  if (!is_window(window)) return 0;
  return of_hwnd(GetAncestor(to_hwnd(window), GA_ROOT));
}

std::u16string get_class_name(Hwnd window, std::size_t capacity) {
  if (capacity == 0) return {};
  // The capacity includes the terminating null, as for GetClassNameW: 5 gives "Butt" for "Button".
  // The bound keeps the buffer small and the conversion to int in range.
  const std::size_t bounded = std::min<std::size_t>(capacity, 1024);
  std::wstring buffer(bounded, L'\0');
  const int n = GetClassNameW(to_hwnd(window), buffer.data(), static_cast<int>(bounded));
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return win32::u16_of(buffer);
}

// All handles are collected before the first visit, so a visit may create or destroy windows
// without disturbing the enumeration. The result says whether the thread had any window, even when
// a visit stopped early.
bool enum_thread_windows(std::uint32_t thread_id, const std::function<bool(Hwnd)>& visit) {
  std::vector<HWND> found;
  EnumThreadWindows(
      thread_id,
      [](HWND hwnd, LPARAM out) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  // Message-only windows are no top-level windows for the system; the thread's own are found among them.
  for (HWND next = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); next != nullptr;
       next = FindWindowExW(HWND_MESSAGE, next, nullptr, nullptr)) {
    if (GetWindowThreadProcessId(next, nullptr) == thread_id) found.push_back(next);
  }
  for (HWND hwnd : found) {
    if (!visit(of_hwnd(hwnd))) break;
  }
  return !found.empty();
}

bool get_gui_thread_info(std::uint32_t thread_id, GuiThreadInfo& info) {
  if (win32::take_fault(win32::DesktopCall::get_gui_thread_info)) return false;
  GUITHREADINFO gui{};
  gui.cbSize = info.cb_size;
  // The caller must have filled in the structure's size, as the system's call demands. On each
  // failure info stays unchanged.
  if (info.cb_size != sizeof(GUITHREADINFO)) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  if (GetGUIThreadInfo(thread_id, &gui) == FALSE) return false;
  info.hwnd_focus = of_hwnd(gui.hwndFocus);
  return true;
}

std::uint32_t get_current_thread_id() { return GetCurrentThreadId(); }

bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) {
  if (win32::take_fault(win32::DesktopCall::attach_thread_input)) return false;
  if (AttachThreadInput(from_thread, to_thread, attach ? TRUE : FALSE) == FALSE) return false;
  // Logged only after the system agreed, so refused calls do not appear in the log.
  win32::log_attachment(from_thread, to_thread, attach);
  return true;
}

std::optional<std::uint32_t> read_process_integrity(std::uint32_t process_id) {
  if (win32::take_fault(win32::DesktopCall::read_process_integrity)) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  CloseHandle(process);
  if (!opened) return std::nullopt;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  std::optional<std::uint32_t> level;
  if (size >= sizeof(TOKEN_MANDATORY_LABEL) && size <= 4096) {
    std::vector<unsigned char> buffer(size);
    if (GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
      auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data());
      PSID sid = label->Label.Sid;
      if (sid != nullptr && IsValidSid(sid)) {
        const UCHAR count = *GetSidSubAuthorityCount(sid);
        // The level is the last part of the label's SID: S-1-16-8192 has one sub-authority, read
        // at index 0, giving 8192. The SID lies inside the buffer, so it is read before that goes
        // away.
        if (count > 0) level = static_cast<std::uint32_t>(*GetSidSubAuthority(sid, count - 1));
      }
    }
  }
  CloseHandle(token);
  return level;
}

Hwnd open_simulated_editor() {
  const Hwnd editor = win32::create_desk_window("Simulated Editor", "Edit");
  if (editor == 0) return 0;
  // SetFocus works only for windows of the calling thread's queue, so the desk thread has to do
  // it. The editor is returned even if the system refuses the foreground.
  win32::run_on_desk_thread([&] {
    SetForegroundWindow(to_hwnd(editor));
    SetFocus(to_hwnd(editor));
  });
  return editor;
}

std::uint32_t last_error() { return GetLastError(); }
// The code is kept per thread, so it has to be read on the thread whose call failed, before
// another system call replaces it.
void set_last_error(std::uint32_t code) { SetLastError(code); }

namespace detail {

// Counts the records of set_window_subclass, not comctl32's own list, so subclasses installed past
// this face are not included.
std::size_t subclass_count(Hwnd window) {
  const HWND w = to_hwnd(window);
  std::lock_guard lock(desk().mutex);
  std::size_t n = 0;
  for (const auto& [key, record] : desk().subclasses) {
    if (std::get<0>(key) == w) ++n;
  }
  return n;
}

}  // namespace detail
}  // namespace murmia::platform
