// What the page host's parts share: the host's state, its windows and one connection (Session). Private to the page
// host; callers use platform/page_host.h. Each part keeps its own code in its own file:
//   server.cpp          the listener, connections and their limits (heads, deadlines, body budget), sending answers,
//                       closing, and PageHost itself (start, windows, stop)
//   routes.cpp          what a request's head decides (Host, Origin, framing, address), the routes, the control
//                       endpoint, command calls and their hop to the main loop, the host's own commands
//   assets.cpp          the pages and the bridge, the content security policy, files of the asset scope and ranges
//   events.cpp          window events: listeners, queues, the event stream, emit
//   window_commands.cpp the title bar's commands on the desktop window
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/fs.h"
#include "platform/ipc.h"
#include "platform/page_host.h"
#include "platform/served_file.h"

namespace murmia::platform::page_host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

inline constexpr std::string_view log_target = "murmia_platform::page_host";

// Shared helpers (server.cpp).
std::string random_bytes(std::size_t n);
std::string json_text(std::string_view text);
// Shared helpers (routes.cpp).
bool all_digits(std::string_view s);
// The answers of the host's own commands (routes.cpp).
IpcAnswer framework_ok(const nlohmann::json& value);
IpcAnswer framework_bad(std::string_view text);

struct Listener {
  std::string event;
  std::string stream;  // the page's stream the listener belongs to; empty: until unlisten
};

struct Frame {
  std::string stream;
  std::string text;
};

class Session;

struct Window {
  std::string label;
  std::string secret;
  std::string page;  // the window's own page ("index.html"), which its bare folder and unknown paths serve
  std::map<std::uint64_t, Listener> listeners;  // event id -> listener
  std::deque<Frame> queue;                      // SSE frames waiting for the stream
  std::size_t queued_bytes = 0;
  std::uint64_t stream_generation = 0;
  std::string stream_id;
  std::weak_ptr<Session> stream;
};

// Lets a command's answer, given on any thread after the host may have stopped, reach the I/O thread safely.
// Work posted while earlier work still waits joins it: the I/O thread is woken once per batch.
struct Gate : std::enable_shared_from_this<Gate> {
  std::mutex mutex;
  net::io_context* io = nullptr;
  std::vector<std::move_only_function<void()>> pending;
  bool scheduled = false;

  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (!io) return;
    pending.emplace_back(std::forward<F>(f));
    if (scheduled) return;
    scheduled = true;
    net::post(*io, [self = shared_from_this()] { self->run_pending(); });
  }
  void close() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }

 private:
  // On the I/O thread.
  void run_pending() {
    std::vector<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(pending);
      scheduled = false;
    }
    for (auto& work : batch) work();
  }
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct HostState {
  // Connections still waiting for an answer go while the I/O loop they use is still there.
  ~HostState() { answering.clear(); }

  PageHostOptions options;
  // Shared with calls still queued on the main loop, which may outlive the host.
  std::shared_ptr<const InvokeHandler> invoke_handler;
  int port = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> body_bytes_in_flight{0};
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Window>> windows;
  std::uint64_t next_event_id = 1;
  // One-time launch tokens not used yet, oldest first: (token, window label).
  std::deque<std::pair<std::string, std::string>> launch_tokens;
  static constexpr std::size_t max_launch_tokens = 8;

  std::thread thread;
  // Connections that have not sent a whole request head yet, oldest first (used on the I/O thread only). A full
  // host makes room by closing the oldest of them, so a page can always be served.
  std::list<std::weak_ptr<Session>> silent;
  // Commands handed to the main loop, in the order handed (every one waits the same time), and the connections
  // waiting for their answers, held until the answer is sent. One timer watches the oldest wait, so a command
  // re-arms no timer of its own. Used on the I/O thread only.
  struct CommandWait {
    net::steady_timer::time_point due;
    std::shared_ptr<std::atomic<int>> phase;  // 0: waiting for the loop, 1: taken by the loop, 2: given up
    std::shared_ptr<detail::AnswerSlot> slot;
    std::string command;
  };
  std::deque<CommandWait> command_waits;
  std::map<const Session*, std::shared_ptr<Session>> answering;
  bool command_timer_armed = false;
  // Last, so they go first: connections still held by the loop end while the state they touch is alive.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer command_timer{io};

  // server.cpp
  void accept();
  // Closes the oldest connection that has not sent a request; false when every connection has.
  bool close_oldest_silent();

  // routes.cpp
  // The folder of the window the launch token names, once: the token is used up by the lookup.
  std::optional<std::string> take_launch_token(std::string_view token);
  std::shared_ptr<Window> window_by_secret(std::string_view secret) const;
  std::shared_ptr<Window> window_by_label(std::string_view label) const;
  bool host_allowed(std::string_view host) const;
  std::optional<IpcAnswer> framework_command(Window& window, std::string_view command, const nlohmann::json& args);
  void watch_command(CommandWait wait);
  void on_command_timer();

  // assets.cpp
  std::string policy_for(std::string_view origin, std::string_view page, const std::vector<std::string>& script_nonces,
                         const std::vector<std::string>& style_nonces) const;
  static std::vector<std::string> replace_placeholders(std::string& html, std::string_view placeholder);
  bool in_scope(const Path& canonical) const;

  // events.cpp
  void drop_stream_listeners(Window& window, const std::string& stream);
  void wake_stream(Window& window);
  std::expected<void, std::string> queue_event(Window& window, std::string_view event, std::string_view payload);
  std::optional<IpcAnswer> event_command(Window& window, std::string_view command, const nlohmann::json& args);

  // window_commands.cpp
  std::optional<IpcAnswer> window_command(Window& window, std::string_view command);
};

// One connection: requests one at a time, each head under a deadline and checked before any body byte is read.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HostState& host, tcp::socket socket);
  ~Session();

  // A new connection has the head deadline from its acceptance to the end of its first request's head: one that
  // sends nothing is not held for the idle time.
  void start();

  // Closes the connection at once (it sent no request, and the host needs the room).
  void drop();

  // Called on the I/O thread when the stream's window has news (events.cpp).
  void pump();

 private:
  // server.cpp: reading requests, limits, answers, closing.
  void wait_for_request();
  void read_head();
  // The connection has sent a whole head (or is going): no longer one that room can be made from.
  void spoke();
  void on_head(beast::error_code ec);
  static std::size_t count(const Request& req, http::field f);
  bool reserve_body_budget(std::size_t n);
  void release_body_budget();
  Response response(http::status status, std::string body, std::string_view type);
  void refuse(int status, std::string_view text, bool keep_alive);
  void send(Response res, bool keep_alive);
  void close();
  void linger(std::size_t drained);

  // routes.cpp: the head's checks and the routes.
  void check_head();
  void handle_get();
  bool is_control_path() const;
  void handle_control();
  void handle_ipc();

  // assets.cpp: pages, the bridge, files of the scope.
  void serve_bridge();
  void serve_page(std::string path);
  void serve_asset(const std::string& requested);
  void after_answer(bool keep_alive);
  void send_piece(std::shared_ptr<platform::ServedFile> file, std::uint64_t offset, std::uint64_t remaining, bool keep_alive);

  // events.cpp: the event stream.
  void serve_events();
  void watch_stream_client();
  void write_raw(std::string text, bool then_close);
  void write_stream(std::string text);
  void arm_keepalive();

  HostState& host_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Window> window_;
  std::string origin_, path_, query_, command_;
  bool head_only_ = false;
  std::size_t reserved_ = 0;
  bool closed_ = false;
  bool lingered_ = false;
  std::optional<std::list<std::weak_ptr<Session>>::iterator> silent_at_;

  // Event stream state.
  bool writing_ = false;
  bool client_gone_ = false;
  std::string stream_id_;
  std::weak_ptr<Window> stream_window_;
  std::uint64_t stream_generation_ = 0;
  std::optional<net::steady_timer> keepalive_;
};

}  // namespace murmia::platform::page_host

namespace murmia::platform {
struct PageHost::Impl : page_host::HostState {};
}  // namespace murmia::platform
