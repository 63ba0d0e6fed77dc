/*
 * Simulates a desktop in memory: windows, focus, messages, properties, process integrity and
 * thread attachment. The platform functions and the sim::Desktop controls work on one shared state
 * behind one mutex. A posted message goes to the window's loop; dispatch then runs the subclasses
 * from newest to oldest, then the window's procedure or the default one. The mutex is not
 * recursive, so it is released before window procedures, visitors or posts run, since these may
 * come back into the desktop. Scripted faults are taken before the lock for the same reason.
 */
#include "platform/desktop.h"
#include "platform/global_shortcut.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/desktop_controls.h"
#include "platform/main_loop.h"
#include "platform/os.h"
#include "platform/sim/desktop_probe.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/window_size_message.h"

namespace murmia::platform {
namespace {

// The pair of proc and id identifies a subclass; ref is only data handed back to proc and can be
// replaced.
struct Subclass {
  SubclassProc proc;
  std::uintptr_t id;
  std::uintptr_t ref;
};

// A window as the desktop table holds it. References to it are valid only under the desktop mutex,
// because another thread may erase the entry.
struct SimWindow {
  sim::WindowSpec window_spec;
  sim::WindowState state;
  std::map<std::u16string, std::uintptr_t, std::less<>> props;
  // The thread named in the spec, or else the creating one. It decides whether send_message calls
  // directly or goes through the loop, and who may install subclasses.
  std::uint64_t owner_thread = 0;
  // Not owned; null stands for MainLoop::instance(). A loop set here must live as long as messages
  // may be sent to the window.
  MainLoop* loop = nullptr;
  // Shared so that a message in progress keeps its procedure alive when the handler replaces it or
  // destroys the window.
  std::shared_ptr<WindowProc> proc;  // none: def_window_proc
  std::vector<Subclass> subclasses;  // installation order; the last runs first
  Hwnd focus = 0;                    // a root's focused control; 0: the root itself
};

struct SimDesktop {
  std::mutex mutex;
  std::map<Hwnd, SimWindow> windows;
  Hwnd next = 0x10010;
  Hwnd foreground = 0;
  // Keeps the foreground window but reports no focus at all, until a window is next made
  // foreground.
  bool no_focus = false;
  struct Integrity {
    std::uint32_t level = 0;
    bool readable = true;
  };
  // Holds only the processes a test has set; a process without an entry counts as medium.
  std::map<std::uint32_t, Integrity> integrity;
  // Ordered pairs of from and to: attaching 5 to 7 is a different entry from 7 to 5.
  std::set<std::pair<std::uint32_t, std::uint32_t>> attached;
  std::vector<sim::Desktop::Attach> attach_log;
  // The error code and how many calls are still to fail. A count of zero or less does not run out.
  std::map<sim::Desktop::Call, std::pair<std::uint32_t, int>> faults;
};

SimDesktop& desk() {
  // Never destroyed: a delivery thread may still type while the process ends.
  static auto* d = new SimDesktop;
  return *d;
}

// One message being handled on this thread: the chain as it stood when the message arrived, and how far it got.
struct Frame {
  Hwnd window;
  std::vector<Subclass> chain;
  std::size_t next;  // index into chain of the next procedure to call, counting down; 0: the window's procedure
  std::shared_ptr<WindowProc> proc;
  std::uint32_t send_flags;
};
// The messages in progress on this thread, innermost last. The pointers lead to locals of
// dispatch, which removes each one before its frame goes away.
thread_local std::vector<Frame*> frames;

// Runs f on the window under the desktop mutex, or returns `missing` when there is no such window.
// f must not call anything that locks the desktop again, or the thread would deadlock.
template <class F>
auto with_window(Hwnd window, F&& f, decltype(f(std::declval<SimWindow&>())) missing) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return missing;
  return f(it->second);
}

// Advances the frame by one step for each call. With subclasses A and B installed in that order,
// next starts at 2: B runs with next at 1, its def_subclass_proc call reaches A with next at 0,
// and A's call reaches the window's procedure. A subclass that does not pass the message on ends
// it there.
LResult call_next(Frame& frame, Msg msg, WParam wparam, LParam lparam) {
  if (frame.next > 0) {
    // The index goes down before the call, so that a nested def_subclass_proc finds the next
    // procedure and not this one again.
    const Subclass s = frame.chain[--frame.next];
    return s.proc(frame.window, msg, wparam, lparam, s.id, s.ref);
  }
  if (frame.proc) return (*frame.proc)(frame.window, msg, wparam, lparam);
  return def_window_proc(frame.window, msg, wparam, lparam);
}

// Handles one message on the calling thread, whichever that is; choosing the right thread is up to
// post_message and send_message. A window that is gone by now answers 0.
LResult dispatch(Hwnd window, Msg msg, WParam wparam, LParam lparam, std::uint32_t send_flags) {
  Frame frame{window, {}, 0, nullptr, send_flags};
  {
    std::lock_guard lock(desk().mutex);
    auto it = desk().windows.find(window);
    if (it == desk().windows.end()) return 0;
    // The chain is copied, so subclasses added or removed by a handler take effect from the next
    // message, and the running walk keeps valid indexes.
    frame.chain = it->second.subclasses;
    frame.next = frame.chain.size();
    frame.proc = it->second.proc;
  }
  frames.push_back(&frame);
  // Removes the frame even when a procedure throws; otherwise a dangling pointer would stay on the
  // stack of frames.
  struct Pop {
    ~Pop() { frames.pop_back(); }
  } pop;
  return call_next(frame, msg, wparam, lparam);
}

MainLoop& loop_of(SimWindow& w) { return w.loop ? *w.loop : MainLoop::instance(); }

thread_local std::uint32_t thread_last_error = 0;

// Under the desktop mutex.
Hwnd root_locked(Hwnd window) {
  // The limit of 64 steps ends the walk even if parents form a circle.
  for (int depth = 0; depth < 64; ++depth) {
    auto it = desk().windows.find(window);
    if (it == desk().windows.end()) return 0;
    // A parent that no longer exists is ignored, which makes an orphaned child its own root.
    if (it->second.window_spec.parent == 0 || !desk().windows.contains(it->second.window_spec.parent)) return window;
    window = it->second.window_spec.parent;
  }
  return window;
}

std::uint32_t thread_of_locked(Hwnd window) {
  auto it = desk().windows.find(window);
  return it == desk().windows.end() ? 0 : static_cast<std::uint32_t>(it->second.owner_thread);
}

// The control with the focus inside the foreground window. If that control has been destroyed, the
// foreground window itself counts as focused.
Hwnd focus_locked() {
  if (desk().foreground == 0 || desk().no_focus) return 0;
  auto it = desk().windows.find(desk().foreground);
  if (it == desk().windows.end()) return 0;
  const Hwnd focus = it->second.focus;
  return focus != 0 && desk().windows.contains(focus) ? focus : desk().foreground;
}

// Keeps at most one window marked as focused and cancels an earlier clear_focus. The handle is not
// checked: 0 or an unknown one leaves no window marked.
void make_foreground_locked(Hwnd window) {
  for (auto& [h, w] : desk().windows) w.state.focused = h == window;
  desk().foreground = window;
  desk().no_focus = false;
}

// The WM_SIZE kind of a window state.
WParam size_kind_of(const sim::WindowState& s) {
  // Minimized comes first, since a window can carry both flags: one minimized while maximized
  // reports minimized.
  return s.minimized ? size_kind::minimized : s.maximized ? size_kind::maximized : size_kind::restored;
}

}  // namespace

Hwnd open_simulated_editor() {
  // Any process and thread other than this program's own: the simulated desktop only tells them apart.
  const std::uint32_t editor_pid = static_cast<std::uint32_t>(process_id()) + 1;
  constexpr std::uint32_t editor_thread = 0x7FFF0001;
  const Hwnd editor = sim::Desktop::create_window({"Simulated Editor", "Edit", true, editor_pid, editor_thread});
  // Makes the editor the foreground window as well, so that typing aimed at the foreground finds
  // it.
  sim::Desktop::set_focus(editor);
  return editor;
}

Hwnd create_window(std::string_view title, std::string_view class_name, bool visible) {
  return sim::Desktop::create_window({std::string(title), std::string(class_name), visible});
}

bool is_window(Hwnd window) {
  return with_window(
      window, [](SimWindow&) { return true; }, false);
}
bool is_window_visible(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.state.visible; }, false);
}
bool is_iconic(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.state.minimized; }, false);
}
bool is_zoomed(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.state.maximized; }, false);
}

// Returns whether the window was visible before, not whether the command worked. Showing,
// maximizing or restoring does not change the foreground; hiding and minimizing give it up if this
// window had it.
bool show_window(Hwnd window, ShowCommand command) {
  bool was = false;
  std::optional<WParam> resized;
  {
    std::lock_guard lock(desk().mutex);
    auto it = desk().windows.find(window);
    if (it == desk().windows.end()) return false;
    auto& s = it->second.state;
    was = s.visible;
    const sim::WindowState before = s;
    switch (command) {
      case ShowCommand::hide:
        s.visible = false;
        s.focused = false;
        if (desk().foreground == window) desk().foreground = 0;
        break;
      case ShowCommand::show_no_activate:
      case ShowCommand::show:
        s.visible = true;
        break;
      case ShowCommand::minimize:
        s.visible = true;
        s.minimized = true;
        s.focused = false;
        if (desk().foreground == window) desk().foreground = 0;
        break;
      case ShowCommand::maximize:
        s.visible = true;
        s.minimized = false;
        s.maximized = true;
        break;
      // Undoes one step at a time. A window minimized while maximized first comes back maximized,
      // and a second restore clears maximized too.
      case ShowCommand::restore:
        s.visible = true;
        if (s.minimized) {
          s.minimized = false;
        } else {
          s.maximized = false;
        }
        break;
    }
    // Only a change of these two flags produces a size message; maximizing an already maximized
    // window sends none.
    if (before.minimized != s.minimized || before.maximized != s.maximized) resized = size_kind_of(s);
  }
  // Posted after the lock is released, since post_message locks the desktop itself. The handler
  // runs when the window's loop takes it. The size argument is 0, so only the kind carries
  // information.
  if (resized) (void)post_message(window, wm::size, *resized, 0);
  return was;
}

bool set_skip_taskbar(Hwnd window, bool skip) {
  return with_window(
      window,
      [&](SimWindow& w) {
        w.state.skip_taskbar = skip;
        return true;
      },
      false);
}
bool skips_taskbar(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.state.skip_taskbar; }, false);
}

Hwnd get_foreground_window() {
  std::lock_guard lock(desk().mutex);
  return desk().foreground;
}

bool set_foreground_window(Hwnd window) {
  if (sim::Desktop::take_fault(sim::Desktop::Call::set_foreground_window)) return false;
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return false;
  make_foreground_locked(window);
  return true;
}

// Gives the full owner thread number, without a process; get_window_thread_and_process_id returns
// both, with the thread cut to 32 bits.
std::uint64_t get_window_thread_process_id(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.owner_thread; }, std::uint64_t{0});
}

bool set_prop(Hwnd window, std::u16string_view name, std::uintptr_t value) {
  if (sim::Desktop::take_fault(sim::Desktop::Call::set_prop)) return false;
  // Checked apart from the write so that an invalid handle also sets the thread's last error. The
  // lookup below still copes with a window destroyed in between.
  if (!is_window(window)) {
    set_last_error(error_invalid_window_handle);
    return false;
  }
  return with_window(
      window,
      [&](SimWindow& w) {
        w.props[std::u16string(name)] = value;
        return true;
      },
      false);
}

// Answers 0 for a missing window, a missing property and a stored 0 alike.
std::uintptr_t get_prop(Hwnd window, std::u16string_view name) {
  return with_window(
      window,
      [&](SimWindow& w) -> std::uintptr_t {
        auto p = w.props.find(name);
        return p == w.props.end() ? 0 : p->second;
      },
      std::uintptr_t{0});
}

// Returns the value it took out, so an owner that keeps a pointer in the property can release it.
std::uintptr_t remove_prop(Hwnd window, std::u16string_view name) {
  return with_window(
      window,
      [&](SimWindow& w) -> std::uintptr_t {
        auto p = w.props.find(name);
        if (p == w.props.end()) return 0;
        const std::uintptr_t value = p->second;
        w.props.erase(p);
        return value;
      },
      std::uintptr_t{0});
}

void set_window_proc(Hwnd window, WindowProc proc) {
  auto shared = std::make_shared<WindowProc>(std::move(proc));
  with_window(
      window,
      [&](SimWindow& w) {
        w.proc = std::move(shared);
        return true;
      },
      false);
}

// What happens to a message that neither subclass nor window procedure kept for itself.
LResult def_window_proc(Hwnd window, Msg msg, WParam wparam, LParam) {
  switch (msg) {
    case wm::close:
      destroy_window(window);
      return 0;
    case wm::sys_command:
      // The low four bits are masked off before comparing, so 0xF063 is treated as 0xF060. The
      // close is sent as a message of its own, which lets subclasses and the window's procedure
      // see it and keep the window open.
      if ((wparam & 0xFFF0) == sc::close) send_message(window, wm::close, 0, 0);
      return 0;
    case wm::query_end_session:
      // A nonzero answer agrees to the end of the session; a window objects by answering 0 itself.
      return 1;
    default:
      return 0;
  }
}

void set_window_loop(Hwnd window, MainLoop& loop) {
  with_window(
      window,
      [&](SimWindow& w) {
        w.loop = &loop;
        return true;
      },
      false);
}

// Installing the same proc and id again only changes ref and keeps the place in the chain. A new
// pair goes to the end and so runs first.
bool set_window_subclass(Hwnd window, SubclassProc proc, std::uintptr_t id, std::uintptr_t ref_data) {
  if (proc == nullptr) return false;
  const auto me = current_thread_number();
  return with_window(
      window,
      [&](SimWindow& w) {
        // Only the window's own thread may install a subclass; a call from another one fails and
        // changes nothing.
        if (w.owner_thread != me) return false;
        for (auto& s : w.subclasses) {
          if (s.proc == proc && s.id == id) {
            s.ref = ref_data;
            return true;
          }
        }
        w.subclasses.push_back({proc, id, ref_data});
        return true;
      },
      false);
}

// A message already being handled walks its own copy of the chain, so the removed procedure may
// still be called for that message.
bool remove_window_subclass(Hwnd window, SubclassProc proc, std::uintptr_t id) {
  return with_window(
      window,
      [&](SimWindow& w) {
        for (auto it = w.subclasses.begin(); it != w.subclasses.end(); ++it) {
          if (it->proc == proc && it->id == id) {
            w.subclasses.erase(it);
            return true;
          }
        }
        return false;
      },
      false);
}

// Meant to be called from inside a subclass procedure to hand the message on.
LResult def_subclass_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  // Searched from the innermost frame, because handlers nest: a procedure may send to another
  // window, or to its own again, and the latest message for this window is the one to continue.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if ((*it)->window == window) return call_next(**it, msg, wparam, lparam);
  }
  // Called outside a message of this window: the window's own procedure.
  std::shared_ptr<WindowProc> proc = with_window(
      window, [](SimWindow& w) { return w.proc; }, nullptr);
  return proc ? (*proc)(window, msg, wparam, lparam) : def_window_proc(window, msg, wparam, lparam);
}

// Describes the innermost message on this thread: ismex::send when it came from another thread
// through send_message, 0 for a posted or direct one and outside messages.
std::uint32_t in_send_message_ex() { return frames.empty() ? 0 : frames.back()->send_flags; }

// True means that the loop accepted the message, not that it was handled. The window is looked up
// again on delivery, so one destroyed meanwhile drops the message quietly.
bool post_message(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  MainLoop* loop = with_window(
      window, [](SimWindow& w) { return &loop_of(w); }, nullptr);
  if (loop == nullptr) return false;
  return loop->post([=] { (void)dispatch(window, msg, wparam, lparam, 0); }).has_value();
}

// On the window's own thread the procedure runs at once, ahead of messages already posted. From
// another thread the message is queued on the window's loop and the caller blocks for the answer,
// so that loop must be turning.
LResult send_message(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  std::uint64_t owner = 0;
  MainLoop* loop = with_window(
      window,
      [&](SimWindow& w) {
        owner = w.owner_thread;
        return &loop_of(w);
      },
      nullptr);
  if (loop == nullptr) return 0;
  if (owner == current_thread_number()) return dispatch(window, msg, wparam, lparam, 0);
  auto answer = std::make_shared<std::promise<LResult>>();
  auto future = answer->get_future();
  auto posted = loop->post([=] { answer->set_value(dispatch(window, msg, wparam, lparam, ismex::send)); });
  if (!posted) return 0;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return 0;  // the loop ended before it took the message
  }
}

// Both messages are delivered while the window is still in the table, so handlers can read its
// properties and remove their subclasses. Only then is it erased. Children are not destroyed along
// with it.
bool destroy_window(Hwnd window) {
  if (!is_window(window)) return false;
  (void)dispatch(window, wm::destroy, 0, 0, in_send_message_ex());
  (void)dispatch(window, wm::nc_destroy, 0, 0, in_send_message_ex());
  std::lock_guard lock(desk().mutex);
  desk().windows.erase(window);
  if (desk().foreground == window) desk().foreground = 0;
  return true;
}

WindowThreadProcess get_window_thread_and_process_id(Hwnd window) {
  return with_window(
      window,
      [](SimWindow& w) {
        // A process id of 0 in the spec stands for this program.
        const std::uint32_t pid = w.window_spec.process_id != 0 ? w.window_spec.process_id : process_id();
        return WindowThreadProcess{static_cast<std::uint32_t>(w.owner_thread), pid};
      },
      WindowThreadProcess{});
}

Hwnd get_ancestor_root(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  return root_locked(window);
}

std::u16string get_class_name(Hwnd window, std::size_t capacity) {
  std::u16string name = sim::Desktop::class_name(window);
  if (capacity == 0) return {};
  // The capacity includes room for a closing zero, as in the system call: with capacity 5,
  // "Button" becomes "Butt".
  if (name.size() > capacity - 1) name.resize(capacity - 1);
  if (name.empty()) set_last_error(error_invalid_window_handle);
  return name;
}

// Declared with the global-shortcut service, which finds its message window this way.
bool enum_thread_windows(std::uint32_t thread_id, const std::function<bool(Hwnd)>& visit) {
  std::vector<Hwnd> found;
  {
    std::lock_guard lock(desk().mutex);
    for (const auto& [hwnd, w] : desk().windows) {
      if (static_cast<std::uint32_t>(w.owner_thread) == thread_id) found.push_back(hwnd);
    }
  }
  // The handles were collected under the lock and are visited without it, so the visitor may call
  // window functions. A window destroyed by an earlier visit can therefore still be passed on.
  for (Hwnd hwnd : found) {
    if (!visit(hwnd)) break;
  }
  // Tells whether the thread has windows at all; a visitor that stops early does not change it.
  return !found.empty();
}

bool get_gui_thread_info(std::uint32_t thread_id, GuiThreadInfo& info) {
  if (sim::Desktop::take_fault(sim::Desktop::Call::get_gui_thread_info)) return false;
  // The caller must fill in cb_size before the call; another value is refused with
  // error_invalid_parameter.
  if (info.cb_size != 72) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  std::lock_guard lock(desk().mutex);
  info.hwnd_focus = 0;
  const Hwnd focus = focus_locked();
  // The thread compared is that of the foreground window. For other threads the call still
  // succeeds, with a focus of 0.
  if (focus != 0 && thread_of_locked(desk().foreground) == thread_id) info.hwnd_focus = focus;
  return true;
}

std::uint32_t get_current_thread_id() { return static_cast<std::uint32_t>(current_thread_number()); }

// Attaching the same pair twice succeeds and is logged twice, but the set holds it once: one
// detach ends it and a second one fails. Detaching needs the same order of threads.
bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) {
  if (sim::Desktop::take_fault(sim::Desktop::Call::attach_thread_input)) return false;
  if (from_thread == 0 || to_thread == 0 || from_thread == to_thread) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  std::lock_guard lock(desk().mutex);
  if (attach) {
    desk().attached.insert({from_thread, to_thread});
  } else if (desk().attached.erase({from_thread, to_thread}) == 0) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  desk().attach_log.push_back({from_thread, to_thread, attach});
  return true;
}

// No value means that the level could not be read, which differs from an unknown process: that one
// reads as medium.
std::optional<std::uint32_t> read_process_integrity(std::uint32_t pid) {
  if (sim::Desktop::take_fault(sim::Desktop::Call::read_process_integrity)) return std::nullopt;
  std::lock_guard lock(desk().mutex);
  auto it = desk().integrity.find(pid);
  if (it == desk().integrity.end()) return sim::integrity_medium;
  if (!it->second.readable) return std::nullopt;
  return it->second.level;
}

Hwnd create_message_window(std::string_view class_name, std::string_view title) {
  if (sim::Desktop::take_fault(sim::Desktop::Call::create_message_window)) return 0;
  return sim::Desktop::create_window({std::string(title), std::string(class_name), false});
}

std::uint32_t last_error() { return thread_last_error; }
void set_last_error(std::uint32_t code) { thread_last_error = code; }

namespace sim {

// Puts the window in the table without sending it a message. A wanted handle is used only if no
// window has it now; otherwise the next number is taken, in steps of 0x10.
Hwnd Desktop::create_window(WindowSpec window_spec) {
  const auto me = current_thread_number();
  std::lock_guard lock(desk().mutex);
  Hwnd h = window_spec.reuse;
  if (h == 0 || desk().windows.contains(h)) {
    h = desk().next;
    desk().next += 0x10;
  }
  SimWindow w;
  w.state.visible = window_spec.visible;
  w.owner_thread = window_spec.thread_id != 0 ? window_spec.thread_id : me;
  w.window_spec = std::move(window_spec);
  desk().windows[h] = std::move(w);
  return h;
}

// Removes the window without any message, unlike the platform function of the same name, as if it
// had vanished.
void Desktop::destroy_window(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  desk().windows.erase(window);
  if (desk().foreground == window) desk().foreground = 0;
}

WindowState Desktop::state(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.state; }, WindowState{});
}

void Desktop::set_state(Hwnd window, WindowState state) {
  // A change of minimized or maximized is the system's own: the window hears of it as of any other.
  const bool resized = with_window(
      window,
      [&](SimWindow& w) {
        const bool changed = w.state.minimized != state.minimized || w.state.maximized != state.maximized;
        // The whole state is replaced, including focused as given; the desktop's foreground is
        // left as it is.
        w.state = state;
        return changed;
      },
      false);
  if (resized) (void)post_message(window, wm::size, size_kind_of(state), 0);
}

void Desktop::set_foreground(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  make_foreground_locked(window);
}

// For a control C inside root R, R remembers C and becomes the foreground window, so
// focus_window() answers C. For R itself 0 is stored. An unknown window changes nothing.
void Desktop::set_focus(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  const Hwnd root = root_locked(window);
  if (root == 0) return;
  desk().windows[root].focus = window == root ? 0 : window;
  make_foreground_locked(root);
}

void Desktop::clear_focus() {
  std::lock_guard lock(desk().mutex);
  desk().no_focus = true;
}

Hwnd Desktop::focus_window() {
  std::lock_guard lock(desk().mutex);
  return focus_locked();
}

std::u16string Desktop::class_name(Hwnd window) {
  return with_window(
      window,
      [](SimWindow& w) {
        // Given UTF-16 units win over the UTF-8 name and are returned without conversion.
        if (w.window_spec.class_units) return *w.window_spec.class_units;
        const std::string& name = w.window_spec.class_name;
        return utf8_to_utf16(name);
      },
      std::u16string{});
}

// Without a level the process is stored as medium but unreadable: read_process_integrity gives
// none, while actual_integrity answers medium.
void Desktop::set_integrity(std::uint32_t pid, std::optional<std::uint32_t> level, bool readable) {
  std::lock_guard lock(desk().mutex);
  desk().integrity[pid] = {level.value_or(integrity_medium), readable && level.has_value()};
}

std::uint32_t Desktop::actual_integrity(std::uint32_t pid) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().integrity.find(pid);
  return it == desk().integrity.end() ? integrity_medium : it->second.level;
}

std::vector<Desktop::Attach> Desktop::attach_log() {
  std::lock_guard lock(desk().mutex);
  return desk().attach_log;
}

// Replaces an earlier fault for the same call, including what was left of its count.
void Desktop::fail(Call call, std::uint32_t code, int times) {
  std::lock_guard lock(desk().mutex);
  desk().faults[call] = {code, times};
}

std::optional<std::uint32_t> Desktop::take_fault(Call call) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().faults.find(call);
  if (it == desk().faults.end()) return std::nullopt;
  const std::uint32_t code = it->second.first;
  // With times 2, the first call leaves 1 and the second reaches 0 and removes the fault, so the
  // third call works. A count that starts at 0 is never lowered and fails until reset.
  if (it->second.second > 0 && --it->second.second == 0) desk().faults.erase(it);
  // The error is set for the calling thread, as a failing system call would do.
  thread_last_error = code;
  return code;
}

std::map<std::u16string, std::uintptr_t> Desktop::properties(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  std::map<std::u16string, std::uintptr_t> out;
  auto it = desk().windows.find(window);
  if (it != desk().windows.end()) out.insert(it->second.props.begin(), it->second.props.end());
  return out;
}

std::size_t Desktop::subclass_count(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.subclasses.size(); }, std::size_t{0});
}

// Lets a test see a message arrive as if sent by another thread, on a window that the test's own
// thread owns. Sending from here directly would skip the loop and give send flags of 0.
LResult Desktop::send_from_other_thread(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  MainLoop* loop = with_window(
      window, [](SimWindow& w) { return &loop_of(w); }, nullptr);
  if (loop == nullptr) return 0;
  auto result = std::async(std::launch::async, [=] { return send_message(window, msg, wparam, lparam); });
  // The window's thread is the caller: it keeps its loop turning until the sender has its answer.
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Each turn is limited to 50 milliseconds, so an answer that arrives without waking the loop
    // is still noticed soon.
    loop->pump_until([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                     sys_clock().now() + std::chrono::milliseconds(50));
  }
  return result.get();
}

// Drops the windows without messages and starts the handles over, so an old handle kept by a test
// can match a new window. The last error of each thread stays.
void Desktop::reset() {
  std::lock_guard lock(desk().mutex);
  desk().windows.clear();
  desk().next = 0x10010;
  desk().foreground = 0;
  desk().no_focus = false;
  desk().integrity.clear();
  desk().attached.clear();
  desk().attach_log.clear();
  desk().faults.clear();
}

}  // namespace sim

namespace detail {
std::size_t subclass_count(Hwnd window) { return sim::Desktop::subclass_count(window); }
}  // namespace detail
}  // namespace murmia::platform
