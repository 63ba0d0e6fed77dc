#include "platform/desktop.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "platform/testing/desktop_probe.h"
#include "platform/thread.h"

namespace murmia::platform {
namespace {

struct Subclass {
  SubclassProc proc;
  std::uintptr_t id;
  std::uintptr_t ref;
};

struct SimWindow {
  sim::WindowSpec window_spec;
  sim::WindowState state;
  std::map<std::u16string, std::uintptr_t, std::less<>> props;
  std::uint64_t owner_thread = 0;
  MainLoop* loop = nullptr;
  std::shared_ptr<WindowProc> proc;  // none: def_window_proc
  std::vector<Subclass> subclasses;  // installation order; the last runs first
};

struct SimDesktop {
  std::mutex mutex;
  std::map<Hwnd, SimWindow> windows;
  Hwnd next = 0x10010;
  Hwnd foreground = 0;
};

SimDesktop& desk() {
  static SimDesktop d;
  return d;
}

// One message being handled on this thread: the chain as it stood when the message arrived, and how far it got.
struct Frame {
  Hwnd window;
  std::vector<Subclass> chain;
  std::size_t next;  // index into chain of the next procedure to call, counting down; 0: the window's procedure
  std::shared_ptr<WindowProc> proc;
  std::uint32_t send_flags;
};
thread_local std::vector<Frame*> frames;

template <class F>
auto with_window(Hwnd window, F&& f, decltype(f(std::declval<SimWindow&>())) missing) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return missing;
  return f(it->second);
}

LResult call_next(Frame& frame, Msg msg, WParam wparam, LParam lparam) {
  if (frame.next > 0) {
    const Subclass s = frame.chain[--frame.next];
    return s.proc(frame.window, msg, wparam, lparam, s.id, s.ref);
  }
  if (frame.proc) return (*frame.proc)(frame.window, msg, wparam, lparam);
  return def_window_proc(frame.window, msg, wparam, lparam);
}

LResult dispatch(Hwnd window, Msg msg, WParam wparam, LParam lparam, std::uint32_t send_flags) {
  Frame frame{window, {}, 0, nullptr, send_flags};
  {
    std::lock_guard lock(desk().mutex);
    auto it = desk().windows.find(window);
    if (it == desk().windows.end()) return 0;
    frame.chain = it->second.subclasses;
    frame.next = frame.chain.size();
    frame.proc = it->second.proc;
  }
  frames.push_back(&frame);
  struct Pop {
    ~Pop() { frames.pop_back(); }
  } pop;
  return call_next(frame, msg, wparam, lparam);
}

MainLoop& loop_of(SimWindow& w) { return w.loop ? *w.loop : MainLoop::instance(); }

}  // namespace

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

bool show_window(Hwnd window, ShowCommand command) {
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return false;
  auto& s = it->second.state;
  const bool was = s.visible;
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
    case ShowCommand::restore:
      s.visible = true;
      if (s.minimized) {
        s.minimized = false;
      } else {
        s.maximized = false;
      }
      break;
  }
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
  std::lock_guard lock(desk().mutex);
  auto it = desk().windows.find(window);
  if (it == desk().windows.end()) return false;
  for (auto& [h, w] : desk().windows) w.state.focused = h == window;
  desk().foreground = window;
  return true;
}

std::uint64_t get_window_thread_process_id(Hwnd window) {
  return with_window(
      window, [](SimWindow& w) { return w.owner_thread; }, std::uint64_t{0});
}

bool set_prop(Hwnd window, std::u16string_view name, std::uintptr_t value) {
  return with_window(
      window,
      [&](SimWindow& w) {
        w.props[std::u16string(name)] = value;
        return true;
      },
      false);
}

std::uintptr_t get_prop(Hwnd window, std::u16string_view name) {
  return with_window(
      window,
      [&](SimWindow& w) -> std::uintptr_t {
        auto p = w.props.find(name);
        return p == w.props.end() ? 0 : p->second;
      },
      std::uintptr_t{0});
}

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

LResult def_window_proc(Hwnd window, Msg msg, WParam wparam, LParam) {
  switch (msg) {
    case wm::close:
      destroy_window(window);
      return 0;
    case wm::sys_command:
      if ((wparam & 0xFFF0) == sc::close) send_message(window, wm::close, 0, 0);
      return 0;
    case wm::query_end_session:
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

bool set_window_subclass(Hwnd window, SubclassProc proc, std::uintptr_t id, std::uintptr_t ref_data) {
  if (proc == nullptr) return false;
  const auto me = current_thread_number();
  return with_window(
      window,
      [&](SimWindow& w) {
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

LResult def_subclass_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if ((*it)->window == window) return call_next(**it, msg, wparam, lparam);
  }
  // Called outside a message of this window: the window's own procedure.
  std::shared_ptr<WindowProc> proc = with_window(
      window, [](SimWindow& w) { return w.proc; }, nullptr);
  return proc ? (*proc)(window, msg, wparam, lparam) : def_window_proc(window, msg, wparam, lparam);
}

std::uint32_t in_send_message_ex() { return frames.empty() ? 0 : frames.back()->send_flags; }

bool post_message(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  MainLoop* loop = with_window(
      window, [](SimWindow& w) { return &loop_of(w); }, nullptr);
  if (loop == nullptr) return false;
  return loop->post([=] { (void)dispatch(window, msg, wparam, lparam, 0); }).has_value();
}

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

bool destroy_window(Hwnd window) {
  if (!is_window(window)) return false;
  (void)dispatch(window, wm::destroy, 0, 0, in_send_message_ex());
  (void)dispatch(window, wm::nc_destroy, 0, 0, in_send_message_ex());
  std::lock_guard lock(desk().mutex);
  desk().windows.erase(window);
  if (desk().foreground == window) desk().foreground = 0;
  return true;
}

namespace sim {

Hwnd Desktop::create_window(WindowSpec window_spec) {
  const auto me = current_thread_number();
  std::lock_guard lock(desk().mutex);
  const Hwnd h = desk().next;
  desk().next += 0x10;
  SimWindow w;
  w.state.visible = window_spec.visible;
  w.window_spec = std::move(window_spec);
  w.owner_thread = me;
  desk().windows[h] = std::move(w);
  return h;
}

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
  with_window(
      window,
      [&](SimWindow& w) {
        w.state = state;
        return true;
      },
      false);
}

void Desktop::set_foreground(Hwnd window) {
  std::lock_guard lock(desk().mutex);
  for (auto& [h, w] : desk().windows) w.state.focused = h == window;
  desk().foreground = window;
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

LResult Desktop::send_from_other_thread(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  MainLoop* loop = with_window(
      window, [](SimWindow& w) { return &loop_of(w); }, nullptr);
  if (loop == nullptr) return 0;
  auto result = std::async(std::launch::async, [=] { return send_message(window, msg, wparam, lparam); });
  // The window's thread is the caller: it keeps its loop turning until the sender has its answer.
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    loop->pump_until([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                     sys_clock().now() + std::chrono::milliseconds(50));
  }
  return result.get();
}

void Desktop::reset() {
  std::lock_guard lock(desk().mutex);
  desk().windows.clear();
  desk().next = 0x10010;
  desk().foreground = 0;
}

}  // namespace sim
}  // namespace murmia::platform
