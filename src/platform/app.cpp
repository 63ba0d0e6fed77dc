#include "platform/app.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ipc.h"
#include "platform/page_host.h"
#include "platform/detail/desktop_messages.h"
#include "platform/detail/process_end.h"
#include "platform/detail/webview_backend.h"
#include "platform/webview_window.h"

namespace murmia::platform {

// The state's helper types are nested in it, not in an anonymous namespace: in a unity batch this file is an
// included one, and GCC warns about a type defined there whose members are of internal-linkage types.
struct AppHandle::Core {
  struct Listener {
    std::string name;
    EventTarget target;
    EventHandler handler;
  };

  // The dispatcher of native listeners: one detached thread that runs the queued deliveries in order. It ends when
  // the application is gone and the queue is empty.
  struct Dispatcher {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool closed = false;
    bool started = false;

    static void run(std::shared_ptr<Dispatcher> self) {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(self->mutex);
          self->cv.wait(lock, [&] { return self->closed || !self->queue.empty(); });
          if (self->queue.empty()) return;
          job = std::move(self->queue.front());
          self->queue.pop_front();
        }
        try {
          job();
        } catch (...) {
          // A listener's failure is its own; the next delivery still runs.
        }
      }
    }
  };

  explicit Core(MainLoop& l) : loop(l), dispatcher(std::make_shared<Dispatcher>()) {}
  ~Core() {
    {
      std::lock_guard lock(dispatcher->mutex);
      dispatcher->closed = true;
    }
    dispatcher->cv.notify_all();
  }

  MainLoop& loop;
  std::mutex mutex;
  // Hashed, not ordered: with the Windows toolchain, type_index's order compares the names of types of an
  // anonymous namespace by address and all others by their text, which is no order, so a std::map of them loses
  // entries once such a type is managed beside others.
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;
  std::shared_ptr<PageHost> host;
  std::function<void(const EventPayload&)> tap;
  std::map<std::string, Hwnd, std::less<>> windows;
  std::shared_ptr<Dispatcher> dispatcher;
  std::atomic<bool> restart_requested{false};
  // Set by App::run for as long as it runs; exit requests go through it.
  RunEventHandler run_handler;

  std::expected<void, std::string> deliver(EventPayload event) {
    if (!is_valid_event_name(event.name)) {
      return std::unexpected(fmt::format("invalid event name \"{}\"", event.name));
    }
    std::shared_ptr<PageHost> page_host;
    std::vector<EventHandler> handlers;
    {
      std::lock_guard lock(mutex);
      if (tap) tap(event);
      page_host = host;
      for (const auto& [id, l] : listeners) {
        if (l.name != event.name) continue;
        if (l.target.label && event.target && *l.target.label != *event.target) continue;
        handlers.push_back(l.handler);
      }
    }
    std::expected<void, std::string> sent;
    if (page_host) {
      sent = event.target ? page_host->emit_to(*event.target, event.name, event.payload_json)
                          : page_host->emit(event.name, event.payload_json);
    }
    if (!handlers.empty()) {
      auto shared = std::make_shared<EventPayload>(std::move(event));
      std::unique_lock lock(dispatcher->mutex);
      for (auto& h : handlers) dispatcher->queue.push_back([h, shared] { h(*shared); });
      if (!dispatcher->started) {
        dispatcher->started = true;
        std::thread(Dispatcher::run, dispatcher).detach();
      }
      lock.unlock();
      dispatcher->cv.notify_all();
    }
    return sent;
  }
};

AppHandle AppHandle::create(MainLoop& loop) { return AppHandle(std::make_shared<Core>(loop)); }

void AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mutex);
  core_->managed.emplace(type, std::move(value));  // the first managed value of a type stays
}

std::shared_ptr<void> AppHandle::find_any(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->managed.find(type);
  return it == core_->managed.end() ? nullptr : it->second;
}

std::expected<void, std::string> AppHandle::emit(std::string_view name, std::string_view payload_json) const {
  return core_->deliver({std::string(name), std::string(payload_json), std::nullopt});
}

std::expected<void, std::string> AppHandle::emit_to(std::string_view label, std::string_view name,
                                                    std::string_view payload_json) const {
  return core_->deliver({std::string(name), std::string(payload_json), std::string(label)});
}

ListenerId AppHandle::listen(std::string name, EventTarget target, EventHandler handler) const {
  std::lock_guard lock(core_->mutex);
  const ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, Core::Listener{std::move(name), std::move(target), std::move(handler)});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  core_->listeners.erase(id);
}

std::expected<void, std::string> AppHandle::run_on_main_thread(MainLoop::Task task) const {
  return core_->loop.run_on_main_thread(std::move(task));
}

MainLoop& AppHandle::main_loop() const { return core_->loop; }

namespace {
// On the loop's thread: the run-event handler may hold the request back; without one it passes.
void deliver_exit_request(const AppHandle& app, std::optional<std::int32_t> code) {
  MainLoop& loop = app.main_loop();
  if (loop.has_ended()) return;
  if (const RunEventHandler& handler = app.core()->run_handler) {
    RunEvent event{RunEvent::Kind::exit_requested, code};
    handler(app, event);
    if (event.prevented && code != restart_exit_code) return;
  }
  loop.quit(code.value_or(0));
}
}  // namespace

std::expected<void, std::string> AppHandle::request_exit(std::int32_t code) const {
  auto posted = core_->loop.post([app = *this, code] { deliver_exit_request(app, code); });
  if (posted) return {};
  exit_process(code);
  return posted;
}

std::expected<void, std::string> AppHandle::request_exit_without_code() const {
  auto posted = core_->loop.post([app = *this] { deliver_exit_request(app, std::nullopt); });
  if (posted) return {};
  exit_process(0);
  return posted;
}

std::expected<void, std::string> AppHandle::request_restart() const {
  core_->restart_requested.store(true);
  auto posted = core_->loop.post([app = *this] { deliver_exit_request(app, restart_exit_code); });
  if (posted) return {};
  restart_process();
  return posted;
}

int App::run(RunEventHandler handler) {
  handle_.core()->run_handler = handler;
  MainLoop& loop = handle_.main_loop();
  (void)loop.post([app = handle_, handler] {
    RunEvent ready{RunEvent::Kind::ready};
    if (handler) handler(app, ready);
  });
  // A quit message from the desktop is the desktop's own exit request.
  detail::set_desktop_quit_handler(loop, [app = handle_] { (void)app.request_exit_without_code(); });
  const int code = loop.run();
  detail::set_desktop_quit_handler(loop, nullptr);
  RunEvent exit{RunEvent::Kind::exit, code};
  if (handler) handler(handle_, exit);
  handle_.core()->run_handler = nullptr;
  return code;
}

AppBuilder& AppBuilder::append_startup_script(std::string line) {
  scripts_.push_back(std::move(line));
  return *this;
}
AppBuilder& AppBuilder::plugin(std::string name) {
  plugins_.push_back(std::move(name));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(std::function<bool(Invoke&)> handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<App, std::string> AppBuilder::build(StartupContext context, MainLoop& loop) {
  AppHandle handle = AppHandle::create(loop);
  handle.manage(std::make_shared<StartupContext>(std::move(context)));
  if (setup_) {
    auto done = setup_(handle);
    if (!done) return std::unexpected(done.error());
  }
  return App(std::move(handle));
}

bool AppHandle::restart_requested() const { return core_->restart_requested.load(); }

namespace {

struct ProcessEnd {
  std::mutex mutex;
  std::vector<std::function<void()>> flushes;
  std::shared_ptr<RestartSink> sink;
};

ProcessEnd& process_end() {
  static ProcessEnd* end = new ProcessEnd();  // used by detached threads up to the very end
  return *end;
}

// The flushes, and the test sink when one is installed.
std::shared_ptr<RestartSink> run_exit_flushes() {
  std::vector<std::function<void()>> flushes;
  std::shared_ptr<RestartSink> sink;
  {
    std::lock_guard lock(process_end().mutex);
    flushes = process_end().flushes;
    sink = process_end().sink;
  }
  for (auto& flush : flushes) {
    try {
      flush();
    } catch (...) {
      // The process ends either way.
    }
  }
  std::fflush(nullptr);
  return sink;
}

}  // namespace

void add_exit_flush(std::function<void()> flush) {
  std::lock_guard lock(process_end().mutex);
  process_end().flushes.push_back(std::move(flush));
}

void exit_process(int code) {
  if (auto sink = run_exit_flushes()) {
    sink->exited(code);
    return;
  }
  std::_Exit(code);
}

void restart_process() {
  if (auto sink = run_exit_flushes()) {
    sink->restarted();
    return;
  }
  detail::replace_process();
  // The new run could not be started; this one still ends, as the restart asked.
  std::_Exit(1);
}

namespace detail {
void install_restart_sink(std::shared_ptr<RestartSink> sink) {
  std::lock_guard lock(process_end().mutex);
  process_end().sink = std::move(sink);
}
}  // namespace detail

void AppHandle::set_page_host(std::shared_ptr<PageHost> host) const {
  std::lock_guard lock(core_->mutex);
  core_->host = std::move(host);
}

namespace detail {
std::shared_ptr<PageHost> page_host_of(const AppHandle& app) {
  std::lock_guard lock(app.core()->mutex);
  return app.core()->host;
}
}  // namespace detail

void AppHandle::set_window(std::string label, Hwnd window) const {
  detail::adopt_webview_window(*this, label, window);
  std::lock_guard lock(core_->mutex);
  core_->windows[std::move(label)] = window;
}

std::optional<Hwnd> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return it->second;
}

namespace detail {
void set_event_tap(const AppHandle& app, std::function<void(const EventPayload&)> tap) {
  std::lock_guard lock(app.core()->mutex);
  app.core()->tap = std::move(tap);
}
}  // namespace detail

}  // namespace murmia::platform
