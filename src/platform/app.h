// The framework application handle the program passes around: managed state (one shared object per type), events
// to the pages' windows and to the program's own listeners, the main thread, and the labelled windows. A handle is
// cheap to copy and usable on every thread; all copies share one application.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/panic.h"

namespace murmia::platform {

class PageHost;
struct Invoke;

// Which emits a native listener hears: every event of its name, or only those sent to one window label.
struct EventTarget {
  std::optional<std::string> label;  // none: any target
  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {std::move(label)}; }
};

struct EventPayload {
  std::string name;
  std::string payload_json;
  std::optional<std::string> target;  // the window label of emit_to, none for emit
};

using EventHandler = std::function<void(const EventPayload&)>;
using ListenerId = std::uint64_t;

class AppHandle {
 public:
  // A new application whose main thread is `loop`'s thread.
  static AppHandle create(MainLoop& loop = MainLoop::instance());

  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // Fatal when nothing of that type is managed.
  template <class T>
  std::shared_ptr<T> state() const {
    auto found = try_state<T>();
    if (!found) panic(fmt::format("state() called before manage() for {}", typeid(T).name()));
    return found;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_any(std::type_index(typeid(T))));
  }

  // Events carry pre-serialised JSON, never re-quoted. Both queue and never block. emit reaches every window and
  // every native listener of the name; emit_to only the window labelled so (a label without a window delivers
  // nothing and is no error) and the listeners of that target. A name outside the event-name rules is refused.
  std::expected<void, std::string> emit(std::string_view name, std::string_view payload_json) const;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view name,
                                           std::string_view payload_json) const;
  // Native listeners run on the application's dispatcher thread, never inline.
  ListenerId listen(std::string name, EventTarget target, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  std::expected<void, std::string> run_on_main_thread(MainLoop::Task task) const;
  MainLoop& main_loop() const;

  // Asks the event loop to end with `code`, after what is queued before the request. When the loop cannot be
  // reached any more the process ends here with `code` (exit_process); the loop's error is answered then.
  std::expected<void, std::string> request_exit(std::int32_t code) const;
  // An exit request without a code (the desktop's own quit, a Linux signal): the run-event handler sees it with
  // none, and when it passes the loop ends with 0.
  std::expected<void, std::string> request_exit_without_code() const;
  // An exit request with restart_exit_code whose end relaunches the program (the shell calls restart_process once
  // the loop has ended and restart_requested() holds). When the loop cannot be reached the process restarts here.
  std::expected<void, std::string> request_restart() const;
  bool restart_requested() const;

  // The pages' streams; without a host, events still reach the native listeners.
  void set_page_host(std::shared_ptr<PageHost> host) const;

  // The desktop window behind a labelled window.
  void set_window(std::string label, Hwnd window) const;
  std::optional<Hwnd> window(std::string_view label) const;

  struct Core;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_any(std::type_index type) const;

  std::shared_ptr<Core> core_;
};

// The program's package name, under which the autostart service keeps the logon entry.
inline constexpr std::string_view package_name = "Murmia";

// The exit code of an exit request that is a restart; the run-event handler never holds it back.
inline constexpr std::int32_t restart_exit_code = 2147483647;

// Work that must reach the disk before the process ends (journal, logs); run by exit_process and restart_process.
void add_exit_flush(std::function<void()> flush);
// Runs the exit flushes and ends the process with `code` at once; detached threads are not waited for.
void exit_process(int code);
// Runs the exit flushes and replaces the process with a new run of the same program and arguments.
void restart_process();

// Where exit_process and restart_process go instead of ending the process, for tests.
class RestartSink {
 public:
  virtual ~RestartSink() = default;
  virtual void exited(int code) = 0;
  virtual void restarted() = 0;
};

// The builder half of the framework: the start-up script lines the pages get, the services in their order, the
// set-up hook and the pages' command handler. build() runs the hook on the calling (main) thread; its error fails
// the build. App::run delivers the run events over the main loop.
struct RunEvent {
  enum class Kind : std::uint8_t { ready, exit_requested, exit };
  Kind kind = Kind::ready;
  std::optional<std::int32_t> code;  // exit_requested only; none when the request carried no code

  // Keeps the loop running; a request with restart_exit_code is never held back.
  void prevent_exit() {
    if (code != restart_exit_code) prevented = true;
  }
  bool prevented = false;
};

// What the build hands the set-up: the built-in context's facts the layer reads itself.
struct StartupContext {
  std::string identifier;
  std::string package_version;
  // The framework's own permission manifests for what it registers; the program's pages add none of their own.
  std::vector<std::string> manifests = {"__app-acl__"};
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

class App {
 public:
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  const AppHandle& handle() const { return handle_; }
  // Runs the loop on the calling thread: Ready first, ExitRequested for every exit request, Exit when the loop
  // ends; answers the code of the request that ended it (0 without one).
  int run(RunEventHandler handler);

 private:
  AppHandle handle_;
};

class AppBuilder {
 public:
  AppBuilder& append_startup_script(std::string line);
  // A framework service, by name, in registration order.
  AppBuilder& plugin(std::string name);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(std::function<bool(Invoke&)> handler);
  std::expected<App, std::string> build(StartupContext context, MainLoop& loop = MainLoop::instance());

  const std::vector<std::string>& startup_scripts() const { return scripts_; }
  const std::vector<std::string>& plugins() const { return plugins_; }
  const std::function<bool(Invoke&)>& handler() const { return handler_; }

 private:
  std::vector<std::string> scripts_;
  std::vector<std::string> plugins_;
  SetupHook setup_;
  std::function<bool(Invoke&)> handler_;
};

namespace detail {
// Sees every accepted emit, synchronously and in emit order (the event log of the tests).
void set_event_tap(const AppHandle& app, std::function<void(const EventPayload&)> tap);
}  // namespace detail

}  // namespace murmia::platform
