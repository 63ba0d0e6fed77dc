#include "platform/page_host.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/glob.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/os.h"
#include "platform/panic.h"

namespace murmia::platform {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view log_target = "murmia_platform::page_host";
constexpr std::string_view script_nonce_placeholder = "__MURMIA_SCRIPT_NONCE__";
constexpr std::string_view style_nonce_placeholder = "__MURMIA_STYLE_NONCE__";
// A quiet stream still sends a comment now and then, so a vanished page is noticed.
constexpr auto stream_keepalive = std::chrono::seconds(15);
// Answers from the scope leave in pieces of this size, so a large file never sits in memory.
constexpr std::size_t file_piece_bytes = 64 * 1024;
// The host's own commands take small arguments.
constexpr std::size_t max_framework_body_bytes = 64 * 1024;
constexpr std::size_t max_json_depth = 128;

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto filled = fill_random(std::as_writable_bytes(std::span(out.data(), out.size())));
  if (!filled) panic(fmt::format("the system's random source failed: {}", filled.error().text));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

// Types of the embedded front end.
std::string_view page_mime_type(std::string_view path) {
  std::string_view ext = extension(path);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// Only recordings are played from the scope; anything else there is handed over as an inert download.
std::optional<std::string_view> scope_audio_type(std::string_view path) {
  if (extension(path) == ".wav") return "audio/wav";
  return std::nullopt;
}

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Nesting and syntax of a JSON text, without building a tree: deep input is refused before any parser recurses.
std::expected<void, std::string> check_json_shape(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_json_depth) return std::unexpected("invalid args: the body nests too deeply");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (!nlohmann::json::accept(text)) return std::unexpected("invalid args: the body is not JSON");
  return {};
}

std::optional<std::string> percent_decode(std::string_view in) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = digit(in[i + 1]), lo = digit(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool is_stream_id(std::string_view id) {
  if (id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The one range an answer from the scope carries. A list of ranges gets its first: an answer never grows with
// the number of ranges asked for.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0, last = 0;
};

ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  if (!header.starts_with("bytes=")) return whole;
  std::string_view range_spec = header.substr(6);
  range_spec = range_spec.substr(0, range_spec.find(','));
  while (!range_spec.empty() && (range_spec.front() == ' ' || range_spec.front() == '\t')) range_spec.remove_prefix(1);
  while (!range_spec.empty() && (range_spec.back() == ' ' || range_spec.back() == '\t')) range_spec.remove_suffix(1);
  auto dash = range_spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = range_spec.substr(0, dash), b = range_spec.substr(dash + 1);
  ByteRange out{ByteRange::Kind::part};
  if (a.empty()) {
    if (!all_digits(b)) return whole;
    std::uint64_t n = std::stoull(std::string(b));
    if (n == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    out.first = n >= size ? 0 : size - n;
    out.last = size - 1;
    return out;
  }
  if (!all_digits(a) || (!b.empty() && !all_digits(b))) return whole;
  out.first = std::stoull(std::string(a));
  std::uint64_t last = b.empty() ? UINT64_MAX : std::stoull(std::string(b));
  if (last < out.first) return whole;
  if (out.first >= size) return {ByteRange::Kind::unsatisfiable};
  out.last = std::min(last, size - 1);
  return out;
}

struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f = -1) : fd(f) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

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

  void accept();
  void watch_command(CommandWait wait);
  void on_command_timer();
  // Closes the oldest connection that has not sent a request; false when every connection has.
  bool close_oldest_silent();

  std::shared_ptr<Window> window_by_secret(std::string_view secret) const {
    std::lock_guard lock(mutex);
    std::shared_ptr<Window> found;
    for (const auto& w : windows) {
      // Every window is compared, in constant time, so the time taken tells nothing about a secret.
      bool same =
          w->secret.size() == secret.size() && sodium_memcmp(w->secret.data(), secret.data(), secret.size()) == 0;
      if (same) found = w;
    }
    return found;
  }

  std::shared_ptr<Window> window_by_label(std::string_view label) const {
    for (const auto& w : windows) {
      if (w->label == label) return w;
    }
    return nullptr;
  }

  bool host_allowed(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  std::string policy_for(std::string_view origin, std::string_view page, const std::vector<std::string>& script_nonces,
                         const std::vector<std::string>& style_nonces) const {
    std::string out;
    for (const auto& [name, sources] : options.csp) {
      if (!out.empty()) out += "; ";
      out += name;
      for (const std::string& s : sources) {
        out += ' ';
        out += (s == options.ipc_http_origin || s == options.asset_http_origin) ? std::string(origin) : s;
      }
      if (name == "script-src") {
        for (const std::string& h : options.script_hashes) out += " " + h;
        if (options.inline_script_hashes) {
          for (const std::string& h : options.inline_script_hashes(page)) out += " " + h;
        }
        for (const std::string& n : script_nonces) out += " 'nonce-" + n + "'";
      }
      if (name == "style-src") {
        for (const std::string& n : style_nonces) out += " 'nonce-" + n + "'";
      }
    }
    return out;
  }

  static std::vector<std::string> replace_placeholders(std::string& html, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t pos = 0;
    while ((pos = html.find(placeholder, pos)) != std::string::npos) {
      std::string nonce = base64(random_bytes(16));
      html.replace(pos, placeholder.size(), nonce);
      pos += nonce.size();
      nonces.push_back(std::move(nonce));
    }
    return nonces;
  }

  bool in_scope(const Path& canonical) const {
    std::string text = canonical.generic_string();
    for (const std::string& glob : options.asset_scope) {
      // The literal folders before the first wildcard are resolved too, so a scope root reached through a
      // symbolic link still matches its canonical files.
      std::size_t wild = glob.find_first_of("*?");
      std::string prefix = glob.substr(0, wild == std::string::npos ? glob.size() : glob.rfind('/', wild));
      std::string rest = glob.substr(prefix.size());
      auto root = sys_fs().canonicalize(prefix);
      if (!root) continue;
      if (glob_match(root->generic_string() + rest, text)) return true;
    }
    return false;
  }

  // Window events: a page's listeners end with its stream (when the page goes) or an explicit unlisten.
  void drop_stream_listeners(Window& window, const std::string& stream) {
    std::erase_if(window.listeners, [&](const auto& entry) { return entry.second.stream == stream; });
    std::erase_if(window.queue, [&](const Frame& f) {
      bool gone = f.stream == stream;
      if (gone) window.queued_bytes -= f.text.size();
      return gone;
    });
  }

  void wake_stream(Window& window);

  std::expected<void, std::string> queue_event(Window& window, std::string_view event, std::string_view payload) {
    {
      std::lock_guard lock(mutex);
      std::set<std::string> streams;
      for (const auto& [id, listener] : window.listeners) {
        if (listener.event == event) streams.insert(listener.stream);
      }
      if (streams.empty()) return {};
      std::string text = fmt::format("data: {{\"event\":{},\"payload\":{},\"id\":{}}}\n\n", json_text(event), payload,
                                     next_event_id++);
      if (text.size() * streams.size() > options.max_queued_event_bytes) {
        log::warn(log_target, "event {} for window {} is larger than its queue; not sent", event, window.label);
        return std::unexpected(fmt::format("event {} is too large for the window's event queue", event));
      }
      if (window.queue.size() + streams.size() > options.max_queued_events ||
          window.queued_bytes + text.size() * streams.size() > options.max_queued_event_bytes) {
        // The page has stopped reading: its stream is dropped and the bridge reconnects; what was queued is lost.
        log::warn(log_target, "event queue of window {} is full ({} events, {} bytes); its stream was dropped",
                  window.label, window.queue.size(), window.queued_bytes);
        window.queue.clear();
        window.queued_bytes = 0;
        ++window.stream_generation;
        wake_stream(window);
        return std::unexpected(fmt::format(
            "the event queue of window {} is full: its stream was dropped and {} was not sent", window.label, event));
      }
      for (const std::string& stream : streams) {
        window.queued_bytes += text.size();
        window.queue.push_back(Frame{stream, text});
      }
      wake_stream(window);
    }
    return {};
  }

  // Commands the host answers itself, as the framework would. Answers none when no handler takes the name.
  std::optional<IpcAnswer> framework_command(Window& window, std::string_view command, const nlohmann::json& args) {
    auto ok = [](const nlohmann::json& v) { return IpcAnswer{200, "application/json", v.dump()}; };
    auto bad = [](std::string_view text) { return IpcAnswer{400, "application/json", json_text(text)}; };
    if (command == "plugin:event|listen") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return bad("invalid args");
      std::string event = args["event"].get<std::string>();
      if (!is_valid_event_name(event)) return bad("invalid event name");
      std::string stream;
      if (args.contains("stream")) {
        if (!args["stream"].is_string() || !is_stream_id(args["stream"].get<std::string>())) {
          return bad("invalid stream");
        }
        stream = args["stream"].get<std::string>();
      }
      std::lock_guard lock(mutex);
      std::uint64_t id = next_event_id++;
      window.listeners[id] = Listener{std::move(event), std::move(stream)};
      return ok(id);
    }
    if (command == "plugin:event|unlisten") {
      if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
        return bad("invalid args");
      }
      std::lock_guard lock(mutex);
      window.listeners.erase(args["eventId"].get<std::uint64_t>());
      return ok(nullptr);
    }
    if (command == "plugin:app|version") return ok(options.package_version);
    // The title bar works on the one window model the program's own window code uses, so a page's Close travels
    // as the desktop delivers it: WM_CLOSE through the window's subclass chain to its close request.
    const std::optional<Hwnd> desktop_window = options.window_of ? options.window_of(window.label) : std::nullopt;
    if (command == "plugin:window|is_maximized") return ok(desktop_window && is_zoomed(*desktop_window));
    if (command == "plugin:window|minimize") {
      if (desktop_window) show_window(*desktop_window, ShowCommand::minimize);
      return ok(nullptr);
    }
    if (command == "plugin:window|toggle_maximize" || command == "plugin:window|internal_toggle_maximize") {
      bool maximized = false;
      if (desktop_window) {
        show_window(*desktop_window, is_zoomed(*desktop_window) ? ShowCommand::restore : ShowCommand::maximize);
        maximized = is_zoomed(*desktop_window);
      }
      (void)queue_event(window, "window://resized", maximized ? R"({"maximized":true})" : R"({"maximized":false})");
      return ok(nullptr);
    }
    if (command == "plugin:window|close") {
      if (desktop_window) (void)post_message(*desktop_window, wm::close, 0, 0);
      return ok(nullptr);
    }
    if (command == "plugin:window|start_dragging") return ok(nullptr);
    return std::nullopt;
  }
};

// One connection: requests one at a time, each head under a deadline and checked before any body byte is read.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HostState& host, tcp::socket socket) : host_(host), stream_(std::move(socket)), buffer_(1 << 20) {
    ++host_.connections;
  }
  ~Session() {
    release_body_budget();
    spoke();
    --host_.connections;
    if (auto w = stream_window_.lock()) {
      std::lock_guard lock(host_.mutex);
      // A page that went away takes its listeners with it; a stream the host dropped is reconnected.
      if (client_gone_ && !stream_id_.empty() && w->stream_generation == stream_generation_)
        host_.drop_stream_listeners(*w, stream_id_);
    }
  }

  // A new connection has the head deadline from its acceptance to the end of its first request's head: one that
  // sends nothing is not held for the idle time.
  void start() {
    silent_at_ = host_.silent.insert(host_.silent.end(), weak_from_this());
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(host_.options.max_head_bytes));
    parser_->body_limit(boost::none);
    read_head();
  }

  // Closes the connection at once (it sent no request, and the host needs the room).
  void drop() {
    spoke();
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Called on the I/O thread when the stream's window has news.
  void pump() {
    if (writing_ || closed_) return;
    auto window = stream_window_.lock();
    if (!window) return close();
    std::string out;
    {
      std::lock_guard lock(host_.mutex);
      if (host_.stopping || window->stream_generation != stream_generation_) return close();
      std::erase_if(window->queue, [&](Frame& f) {
        if (f.stream != stream_id_ && !f.stream.empty()) return false;
        out += f.text;
        window->queued_bytes -= f.text.size();
        return true;
      });
    }
    if (out.empty()) return;
    write_stream(std::move(out));
  }

 private:
  void wait_for_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(host_.options.max_head_bytes));
    parser_->body_limit(boost::none);
    if (buffer_.size() > 0) return read_head();
    // Waiting for the next request is the idle time; its head then has its own deadline from the first byte.
    stream_.expires_after(host_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    stream_.expires_after(host_.options.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  // The connection has sent a whole head (or is going): no longer one that room can be made from.
  void spoke() {
    if (!silent_at_) return;
    host_.silent.erase(*silent_at_);
    silent_at_.reset();
  }

  void on_head(beast::error_code ec) {
    if (!ec) spoke();
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return close();
    }
    if (ec == http::error::header_limit) return refuse(431, "request head too large", false);
    if (ec == http::error::body_limit) return refuse(413, "payload too large", false);
    if (ec) return refuse(400, fmt::format("malformed request: {}", ec.message()), false);
    check_head();
  }

  static std::size_t count(const Request& req, http::field f) {
    auto [a, b] = req.equal_range(f);
    return static_cast<std::size_t>(std::distance(a, b));
  }

  // Everything the head decides, before any body byte is read.
  void check_head() {
    const Request& req = parser_->get();
    head_only_ = req.method() == http::verb::head;
    if (count(req, http::field::host) != 1) return refuse(400, "exactly one Host header is required", false);
    std::string host(req[http::field::host]);
    if (!host_.host_allowed(host)) return refuse(403, "foreign host", false);
    origin_ = "http://" + host;
    auto verb = req.method();
    if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post) {
      return refuse(405, "method not allowed", false);
    }
    std::size_t origins = count(req, http::field::origin);
    if (origins > 1) return refuse(400, "repeated Origin header", false);
    bool has_origin = origins == 1;
    if (has_origin && req[http::field::origin] != origin_) return refuse(403, "foreign origin", false);

    // Framing: one plain decimal length, or chunked alone.
    std::size_t lengths = count(req, http::field::content_length);
    std::size_t encodings = count(req, http::field::transfer_encoding);
    if (lengths > 1) return refuse(400, "repeated Content-Length", false);
    if (lengths == 1 && encodings > 0) return refuse(400, "Content-Length together with Transfer-Encoding", false);
    if (encodings > 1 || (encodings == 1 && !beast::iequals(req[http::field::transfer_encoding], "chunked"))) {
      return refuse(400, "unsupported Transfer-Encoding", false);
    }
    std::uint64_t length = 0;
    if (lengths == 1) {
      std::string_view text = req[http::field::content_length];
      if (!all_digits(text)) return refuse(400, "malformed Content-Length", false);
      length = std::stoull(std::string(text));
    }
    bool chunked = encodings == 1;
    bool has_body = chunked || length > 0;

    std::string_view target = req.target();
    if (target.empty() || target.front() != '/') return refuse(400, "malformed address", false);
    auto q = target.find('?');
    query_ = std::string(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
    auto decoded = percent_decode(target.substr(0, q));
    if (!decoded) return refuse(400, "malformed address", false);
    path_ = std::move(*decoded);

    if (verb != http::verb::post) {
      if (has_body) return refuse(400, "a GET or HEAD request carries no body", false);
      return handle_get();
    }
    if (is_control_path()) {
      std::size_t cap = host_.options.max_body_bytes;
      if (length > cap) return refuse(413, "payload too large", false);
      if (!reserve_body_budget(chunked ? cap : static_cast<std::size_t>(length))) {
        return refuse(503, "the host is busy: try again", false);
      }
      parser_->body_limit(cap);
      stream_.expires_after(host_.options.body_timeout);
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->handle_control();
      });
      return;
    }
    // POST: only a window's command address, with the page's own origin, and a body within bounds.
    if (!path_.starts_with("/w/")) return refuse(404, "not found", false);
    auto slash = path_.find('/', 3);
    if (slash == std::string::npos) return refuse(404, "not found", false);
    window_ = host_.window_by_secret(std::string_view(path_).substr(3, slash - 3));
    if (!window_) return refuse(403, "unknown window", false);
    std::string_view rest = std::string_view(path_).substr(slash);
    if (!rest.starts_with("/ipc/") || rest.size() == 5) return refuse(404, "not found", false);
    if (!has_origin) return refuse(403, "foreign origin", false);
    command_ = std::string(rest.substr(5));
    std::size_t cap = command_.starts_with("plugin:") ? max_framework_body_bytes : host_.options.max_body_bytes;
    if (length > cap) return refuse(413, "payload too large", false);
    std::size_t reserve = chunked ? cap : static_cast<std::size_t>(length);
    if (!reserve_body_budget(reserve)) return refuse(503, "the host is busy: try again", false);
    parser_->body_limit(cap);
    stream_.expires_after(host_.options.body_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A body that was not taken whole is given back at once.
      if (ec) std::string().swap(self->parser_->get().body());
      if (ec == http::error::body_limit) return self->refuse(413, "payload too large", false);
      if (ec == beast::error::timeout || ec == net::error::eof || ec == http::error::end_of_stream ||
          ec == http::error::partial_message) {
        return self->close();
      }
      if (ec) return self->refuse(400, fmt::format("malformed request: {}", ec.message()), false);
      self->handle_ipc();
    });
  }

  bool reserve_body_budget(std::size_t n) {
    std::size_t current = host_.body_bytes_in_flight.load();
    do {
      if (current + n > host_.options.max_body_bytes_in_flight) return false;
    } while (!host_.body_bytes_in_flight.compare_exchange_weak(current, current + n));
    reserved_ = n;
    return true;
  }

  void release_body_budget() {
    host_.body_bytes_in_flight -= reserved_;
    reserved_ = 0;
  }

  Response response(http::status status, std::string body, std::string_view type) {
    Response res{status, parser_->get().version()};
    res.set(http::field::content_type, type);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
  }

  void refuse(int status, std::string_view text, bool keep_alive) {
    send(response(static_cast<http::status>(status), json_text(text), "application/json"), keep_alive);
  }

  // Sends a whole answer; the connection stays only when the request was read completely and asks for it.
  void send(Response res, bool keep_alive) {
    release_body_budget();
    keep_alive = keep_alive && parser_ && parser_->is_done() && parser_->get().keep_alive() && !host_.stopping;
    res.keep_alive(keep_alive);
    std::size_t size = res.body().size();
    res.content_length(size);
    if (head_only_) res.body().clear();
    auto shared = std::make_shared<Response>(std::move(res));
    stream_.expires_after(host_.options.write_timeout);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared, keep_alive](beast::error_code ec, std::size_t) {
                        if (ec || !keep_alive) return self->close();
                        self->wait_for_request();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (parser_ && !parser_->is_done() && !lingered_) {
      // A refusal before the body: what the client still sends is read and dropped for a moment, so the closing
      // socket does not reset the connection before the client has read the answer.
      lingered_ = true;
      stream_.expires_after(std::chrono::seconds(2));
      return linger(0);
    }
    stream_.close();
  }

  void linger(std::size_t drained) {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                              if (ec || drained + n > (16u << 20)) return self->stream_.close();
                              self->linger(drained + n);
                            });
  }

  void handle_get() {
    if (path_ == "/favicon.ico") {
      // Browsers ask for it at the root by themselves, without the window prefix; there is nothing to give.
      return send(response(http::status::no_content, "", "text/plain"), true);
    }
    if (!path_.starts_with("/w/")) return refuse(403, "unknown window", true);
    auto slash = path_.find('/', 3);
    std::string secret = path_.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
    window_ = host_.window_by_secret(secret);
    if (!window_) return refuse(403, "unknown window", true);
    std::string rest = slash == std::string::npos ? std::string("/") : path_.substr(slash);
    if (rest == "/__murmia/bridge.js") return serve_bridge();
    if (rest == "/events") return serve_events();
    if (rest.starts_with("/asset/")) return serve_asset(rest.substr(7));
    serve_page(rest);
  }

  void serve_bridge() {
    std::string script;
    for (const std::string& line : host_.options.startup_scripts) script += line + "\n";
    script += bridge_script();
    send(response(http::status::ok, std::move(script), "text/javascript; charset=utf-8"), true);
  }

  void serve_page(std::string path) {
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    std::optional<std::string> content;
    std::string served = path;
    const std::string candidates[] = {path, path + ".html", (path.ends_with('/') ? path : path + "/") + "index.html",
                                      "/index.html"};
    for (const std::string& c : candidates) {
      if (!host_.options.asset_lookup) break;
      content = host_.options.asset_lookup(c);
      if (content) {
        served = c;
        break;
      }
    }
    if (!content) return refuse(404, "not found", true);
    if (!served.ends_with(".html")) {
      return send(response(http::status::ok, std::move(*content), page_mime_type(served)), true);
    }
    std::string html = std::move(*content);
    auto script_nonces = HostState::replace_placeholders(html, script_nonce_placeholder);
    auto style_nonces = HostState::replace_placeholders(html, style_nonce_placeholder);
    // The base keeps relative addresses under the window's prefix also for fallback paths like "/a/b".
    std::string inject =
        fmt::format("<base href=\"/w/{}/\"><script src=\"./__murmia/bridge.js\"></script>", window_->secret);
    if (auto head = html.find("<head>"); head != std::string::npos) {
      html.insert(head + 6, inject);
    } else {
      html.insert(0, inject);
    }
    // A page answer leaves the window's listeners alone: they belong to the page's stream.
    Response res = response(http::status::ok, std::move(html), "text/html; charset=utf-8");
    res.set("Content-Security-Policy", host_.policy_for(origin_, served, script_nonces, style_nonces));
    send(std::move(res), true);
  }

  // A file of the scope: resolved, opened once without following a final link, and then judged by what was
  // opened, so a file swapped in after the check is never served. It leaves in pieces from that descriptor.
  void serve_asset(const std::string& requested) {
    Path path(requested);
    if (!path.is_absolute()) return refuse(403, "path outside the asset scope", true);
    auto canonical = sys_fs().canonicalize(path);
    if (!canonical) {
      // Whether a file outside the scope exists is not the page's business.
      bool inside = host_.in_scope(path.lexically_normal());
      return inside ? refuse(404, "not found", true) : refuse(403, "path outside the asset scope", true);
    }
    if (!host_.in_scope(*canonical)) return refuse(403, "path outside the asset scope", true);
    auto file = std::make_shared<FileHandle>(
        ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file->fd < 0) return refuse(404, "not found", true);
    struct stat st {};
    if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(404, "not found", true);
    std::error_code ec;
    Path opened = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", file->fd), ec);
    if (ec || opened != *canonical || !host_.in_scope(opened)) {
      return refuse(403, "path outside the asset scope", true);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const Request& req = parser_->get();
    ByteRange range;
    std::size_t ranges = count(req, http::field::range);
    if (ranges > 1) return refuse(400, "repeated Range header", true);
    // The answers carry no validator (no ETag, no Last-Modified), so no If-Range can match: the whole file goes.
    if (ranges == 1 && count(req, http::field::if_range) == 0) range = parse_range(req[http::field::range], size);

    http::response<http::empty_body> head{http::status::ok, req.version()};
    head.set("X-Content-Type-Options", "nosniff");
    head.set("Referrer-Policy", "no-referrer");
    head.set(http::field::cache_control, "no-store");
    head.set(http::field::accept_ranges, "bytes");
    head.set("Content-Security-Policy", "sandbox");
    if (auto audio = scope_audio_type(canonical->generic_string())) {
      head.set(http::field::content_type, *audio);
    } else {
      head.set(http::field::content_type, "application/octet-stream");
      head.set(http::field::content_disposition, "attachment");
    }
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      Response res =
          response(http::status::range_not_satisfiable, json_text("range not satisfiable"), "application/json");
      res.set(http::field::content_range, fmt::format("bytes */{}", size));
      return send(std::move(res), true);
    }
    std::uint64_t first = 0, length = size;
    if (range.kind == ByteRange::Kind::part) {
      head.result(http::status::partial_content);
      head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      first = range.first;
      length = range.last - range.first + 1;
    }
    bool keep_alive = parser_->get().keep_alive() && !host_.stopping;
    head.keep_alive(keep_alive);
    head.content_length(length);
    auto shared = std::make_shared<http::response<http::empty_body>>(std::move(head));
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*shared);
    stream_.expires_after(host_.options.write_timeout);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), shared, serializer, file, first, length, keep_alive](
                                 beast::error_code ec, std::size_t) {
                               if (ec) return self->close();
                               if (self->head_only_) return self->after_answer(keep_alive);
                               self->send_piece(file, first, length, keep_alive);
                             });
  }

  void after_answer(bool keep_alive) {
    if (!keep_alive) return close();
    wait_for_request();
  }

  void send_piece(std::shared_ptr<FileHandle> file, std::uint64_t offset, std::uint64_t remaining, bool keep_alive) {
    if (remaining == 0) return after_answer(keep_alive);
    auto piece = std::make_shared<std::string>(std::min<std::uint64_t>(remaining, file_piece_bytes), '\0');
    ssize_t n = ::pread(file->fd, piece->data(), piece->size(), static_cast<off_t>(offset));
    // The length is already promised: a file that shrank ends the connection.
    if (n <= 0) return close();
    piece->resize(static_cast<std::size_t>(n));
    stream_.expires_after(host_.options.write_timeout);
    net::async_write(stream_, net::buffer(*piece),
                     [self = shared_from_this(), file, piece, offset, remaining, keep_alive](beast::error_code ec,
                                                                                             std::size_t sent) {
                       if (ec) return self->close();
                       self->send_piece(file, offset + sent, remaining - sent, keep_alive);
                     });
  }

  void serve_events() {
    std::string id = query_value(query_, "stream");
    if (!is_stream_id(id)) return refuse(400, "invalid stream", true);
    stream_id_ = id;
    stream_window_ = window_;
    std::shared_ptr<Session> previous;
    {
      std::lock_guard lock(host_.mutex);
      stream_generation_ = ++window_->stream_generation;
      previous = window_->stream.lock();
      // One stream per window: listeners of an earlier page, which had another stream, end here.
      if (window_->stream_id != id) {
        std::erase_if(window_->listeners,
                      [&](const auto& entry) { return !entry.second.stream.empty() && entry.second.stream != id; });
        std::erase_if(window_->queue, [&](const Frame& f) {
          bool gone = !f.stream.empty() && f.stream != id;
          if (gone) window_->queued_bytes -= f.text.size();
          return gone;
        });
      }
      window_->stream_id = id;
      window_->stream = weak_from_this();
    }
    if (previous) previous->pump();
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
    stream_.expires_never();
    if (head_only_) {
      write_raw(std::move(head), true);
      return;
    }
    write_stream(std::move(head));
    watch_stream_client();
  }

  // The page never sends on its stream; the end of its side is the page going away.
  void watch_stream_client() {
    auto scratch = std::make_shared<std::array<char, 512>>();
    stream_.socket().async_read_some(net::buffer(*scratch),
                                     [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                                       if (!ec) return self->watch_stream_client();
                                       if (ec != net::error::operation_aborted) self->client_gone_ = true;
                                       self->close();
                                       self->keepalive_.reset();
                                     });
  }

  void write_raw(std::string text, bool then_close) {
    auto shared = std::make_shared<std::string>(std::move(text));
    net::async_write(stream_, net::buffer(*shared),
                     [self = shared_from_this(), shared, then_close](beast::error_code ec, std::size_t) {
                       if (ec || then_close) self->close();
                     });
  }

  void write_stream(std::string text) {
    writing_ = true;
    auto shared = std::make_shared<std::string>(std::move(text));
    net::async_write(stream_.socket(), net::buffer(*shared),
                     [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->close();
                       self->arm_keepalive();
                       self->pump();
                     });
  }

  void arm_keepalive() {
    if (closed_) return;
    if (!keepalive_) keepalive_.emplace(stream_.get_executor());
    keepalive_->expires_after(stream_keepalive);
    keepalive_->async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->writing_ || self->closed_) return;
      self->write_stream(": keep-alive\n\n");
    });
  }

  bool is_control_path() const {
    const std::string& secret = host_.options.control_secret;
    if (secret.empty() || !host_.options.control_handler) return false;
    const std::string prefix = "/control/" + secret + "/";
    if (path_.size() <= prefix.size()) return false;
    // Compared in full whatever the first difference, so the answer's timing tells nothing about the secret.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      diff |= static_cast<unsigned char>(path_[i] ^ prefix[i]);
    }
    return diff == 0;
  }

  void handle_control() {
    release_body_budget();
    Resolver resolver;
    // Nothing else keeps the connection alive while the answer is prepared, so the answer holds it.
    resolver.slot()->notify([gate = host_.gate, self = shared_from_this()](const IpcAnswer& answer) {
      gate->post([self, answer] {
        self->send(self->response(static_cast<http::status>(answer.status), answer.body, answer.content_type), true);
      });
    });
    const std::string prefix_len_path =
        path_.substr(std::string("/control/").size() + host_.options.control_secret.size() + 1);
    host_.options.control_handler(prefix_len_path, std::move(parser_->get().body()), resolver);
  }

  // A command call: access, then the body's shape, then the host's own commands at once, or the program's on the
  // main loop, which must take it within the bounded wait.
  void handle_ipc() {
    Window& window = *window_;
    const Request& req = parser_->get();
    const std::string& body = req.body();
    bool access = host_.options.check_access && host_.options.check_access(command_, window.label);
    if (!access) {
      std::string text = host_.options.refusal_text ? host_.options.refusal_text(command_) : "not allowed";
      return refuse(400, text, true);
    }
    bool bytes = std::string_view(req[http::field::content_type]).starts_with("application/octet-stream");
    if (!bytes && !body.empty()) {
      auto shape = host_.options.check_json_body ? host_.options.check_json_body(body) : check_json_shape(body);
      if (!shape) return refuse(400, shape.error(), true);
    }
    if (command_.starts_with("plugin:")) {
      nlohmann::json args = nlohmann::json::object();
      if (!bytes && !body.empty()) {
        args = nlohmann::json::parse(body, nullptr, false);
        if (args.is_discarded()) return refuse(400, "invalid args: the body is not JSON", true);
      }
      auto framework = host_.framework_command(window, command_, args);
      IpcAnswer answer =
          framework ? *framework
                    : IpcAnswer{400, "application/json", json_text(fmt::format("Command {} not found", command_))};
      return send(response(static_cast<http::status>(answer.status), std::move(answer.body), answer.content_type),
                  true);
    }
    Invoke invoke;
    invoke.command = command_;
    invoke.args = std::move(parser_->get().body());
    invoke.args_are_bytes = bytes;
    invoke.window_label = window.label;
    release_body_budget();
    auto slot = invoke.resolver.slot();
    auto phase = std::make_shared<std::atomic<int>>(0);
    // The host holds the connection (on the I/O thread, so never past the host) until the answer is sent.
    host_.answering.emplace(this, shared_from_this());
    slot->notify([gate = host_.gate, weak = weak_from_this()](const IpcAnswer& answer) {
      gate->post([weak, answer] {
        auto self = weak.lock();
        if (!self) return;
        self->host_.answering.erase(self.get());
        self->send(self->response(static_cast<http::status>(answer.status), answer.body, answer.content_type), true);
      });
    });
    host_.watch_command({net::steady_timer::clock_type::now() + host_.options.main_loop_wait, phase, slot, command_});
    // Kept so that a loop that has ended answers with its own text rather than "command dropped".
    Resolver resolver = invoke.resolver;
    auto posted = MainLoop::instance().run_on_main_thread(
        [handler = host_.invoke_handler, phase, invoke = std::move(invoke)]() mutable {
          int waiting = 0;
          if (!phase->compare_exchange_strong(waiting, 1)) return;
          bool taken = *handler && (*handler)(invoke);
          if (!taken) invoke.resolver.reject_text(fmt::format("Command {} not found", invoke.command));
        });
    if (!posted) slot->set({503, "application/json", json_text(posted.error())});
  }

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

void HostState::wake_stream(Window& window) {
  // Called under the lock; the stream itself is touched only on the I/O thread.
  std::weak_ptr<Session> stream = window.stream;
  gate->post([stream] {
    if (auto s = stream.lock()) s->pump();
  });
}

void HostState::watch_command(CommandWait wait) {
  // Waits the loop has already taken are at the front: they need no watching any more.
  while (!command_waits.empty() && command_waits.front().phase->load() != 0) command_waits.pop_front();
  command_waits.push_back(std::move(wait));
  if (command_timer_armed) return;
  command_timer_armed = true;
  command_timer.expires_at(command_waits.front().due);
  command_timer.async_wait([this](beast::error_code ec) {
    if (!ec) on_command_timer();
  });
}

void HostState::on_command_timer() {
  command_timer_armed = false;
  const auto now = net::steady_timer::clock_type::now();
  while (!command_waits.empty()) {
    CommandWait& wait = command_waits.front();
    if (wait.phase->load() == 0 && wait.due > now) break;
    int waiting = 0;
    if (wait.phase->compare_exchange_strong(waiting, 2)) {
      log::warn(log_target, "command {} was not taken by the main loop in time; answered busy", wait.command);
      wait.slot->set({503, "application/json",
                      json_text(fmt::format("the program is busy: command {} did not start in time", wait.command))});
    }
    command_waits.pop_front();
  }
  if (command_waits.empty()) return;
  command_timer_armed = true;
  command_timer.expires_at(command_waits.front().due);
  command_timer.async_wait([this](beast::error_code ec) {
    if (!ec) on_command_timer();
  });
}

bool HostState::close_oldest_silent() {
  while (!silent.empty()) {
    auto oldest = silent.front().lock();
    if (!oldest) {
      silent.pop_front();
      continue;
    }
    oldest->drop();  // takes itself off the list
    return true;
  }
  return false;
}

void HostState::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || stopping) return;
      // Out of descriptors or the like: try again shortly rather than spin.
      auto timer = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    if (connections >= options.max_connections && !close_oldest_silent()) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept();
  });
}

}  // namespace

struct PageHost::Impl : HostState {};

PageHost::PageHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageHost::~PageHost() { stop(); }

std::expected<std::unique_ptr<PageHost>, std::string> PageHost::start(PageHostOptions options) {
  if (sodium_init() < 0) return std::unexpected("libsodium failed to start");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->invoke_handler = std::make_shared<const InvokeHandler>(impl->options.invoke_handler);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("the page host could not bind 127.0.0.1: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->gate->io = &impl->io;
  impl->accept();
  Impl* self = impl.get();
  impl->thread = std::thread([self] { self->io.run(); });
  log::info(log_target, "page host listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<PageHost>(new PageHost(std::move(impl)));
}

std::string PageHost::add_window(std::string label, std::string_view page) {
  auto window = std::make_shared<Window>();
  window->label = std::move(label);
  window->secret = hex(random_bytes(32));
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->windows, [&](const auto& w) { return w->label == window->label; });
  impl_->windows.push_back(window);
  return fmt::format("http://127.0.0.1:{}/w/{}/{}", impl_->port, window->secret, page);
}

std::optional<std::string> PageHost::window_url(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto w = impl_->window_by_label(label);
  if (!w) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/w/{}/", impl_->port, w->secret);
}

std::uint16_t PageHost::port() const { return static_cast<std::uint16_t>(impl_->port); }

namespace {

// One SSE data line cannot hold a line break; outside strings JSON needs none, and inside them they are escaped.
std::expected<std::string, std::string> stream_payload(std::string_view event, std::string_view payload_json) {
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name {:?}", event));
  if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON");
  std::string out(payload_json);
  std::erase_if(out, [](char c) { return c == '\n' || c == '\r'; });
  return out;
}

}  // namespace

std::expected<void, std::string> PageHost::emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) {
  auto payload = stream_payload(event, payload_json);
  if (!payload) return std::unexpected(payload.error());
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(impl_->mutex);
    window = impl_->window_by_label(label);
  }
  if (!window) return {};
  return impl_->queue_event(*window, event, *payload);
}

std::expected<void, std::string> PageHost::emit(std::string_view event, std::string_view payload_json) {
  auto payload = stream_payload(event, payload_json);
  if (!payload) return std::unexpected(payload.error());
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(impl_->mutex);
    windows = impl_->windows;
  }
  std::expected<void, std::string> result;
  for (const auto& w : windows) {
    auto queued = impl_->queue_event(*w, event, *payload);
    if (!queued && result) result = std::move(queued);
  }
  return result;
}

void PageHost::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->gate->close();
  // The loop is stopped from its own thread: nothing races the acceptor, and a stop right after start cannot hang.
  net::post(impl_->io, [self = impl_.get()] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
    self->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace murmia::platform
