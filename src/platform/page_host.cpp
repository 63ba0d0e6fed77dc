#include "platform/page_host.h"

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/fs.h"
#include "platform/glob.h"
#include "platform/main_loop.h"
#include "platform/os.h"
#include "platform/panic.h"

namespace murmia::platform {
namespace {

constexpr std::string_view log_target = "murmia_platform::page_host";
constexpr std::string_view script_nonce_placeholder = "__MURMIA_SCRIPT_NONCE__";
constexpr std::string_view style_nonce_placeholder = "__MURMIA_STYLE_NONCE__";
// A quiet stream still sends a comment now and then, so a vanished page is noticed and its thread freed.
constexpr auto stream_keepalive = std::chrono::seconds(15);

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

std::string_view mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

struct Window {
  std::string label;
  std::string secret;
  std::map<std::uint64_t, std::string> listeners;  // event id -> event name
  std::deque<std::string> queue;                   // SSE frames waiting for the stream
  std::uint64_t stream_generation = 0;
  bool maximized = false;
  bool minimized = false;
};

}  // namespace

struct PageHost::Impl {
  PageHostOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Window>> windows;
  std::uint64_t next_event_id = 1;
  bool stopping = false;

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

  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  std::string own_origin(const httplib::Request& req) const { return "http://" + req.get_header_value("Host"); }

  static void refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(json_text(text), "application/json");
  }

  std::string policy_for(const httplib::Request& req, std::string_view page,
                         const std::vector<std::string>& script_nonces,
                         const std::vector<std::string>& style_nonces) const {
    std::string origin = own_origin(req);
    std::string out;
    for (const auto& [name, sources] : options.csp) {
      if (!out.empty()) out += "; ";
      out += name;
      for (const std::string& s : sources) {
        out += ' ';
        out += (s == options.ipc_http_origin || s == options.asset_http_origin) ? origin : s;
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

  void serve_page(const httplib::Request& req, httplib::Response& res, Window& window, std::string path) {
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    std::optional<std::string> content;
    std::string served = path;
    const std::string candidates[] = {path, path + ".html", (path.ends_with('/') ? path : path + "/") + "index.html",
                                      "/index.html"};
    for (const std::string& c : candidates) {
      if (!options.asset_lookup) break;
      content = options.asset_lookup(c);
      if (content) {
        served = c;
        break;
      }
    }
    if (!content) return refuse(res, 404, "not found");
    res.set_header("Cache-Control", "no-store");
    if (!served.ends_with(".html")) {
      res.set_content(std::move(*content), std::string(mime_type(served)));
      return;
    }
    std::string html = std::move(*content);
    auto script_nonces = replace_placeholders(html, script_nonce_placeholder);
    auto style_nonces = replace_placeholders(html, style_nonce_placeholder);
    // The base keeps relative addresses under the window's prefix also for fallback paths like "/a/b".
    std::string inject =
        fmt::format("<base href=\"/w/{}/\"><script src=\"./__murmia/bridge.js\"></script>", window.secret);
    if (auto head = html.find("<head>"); head != std::string::npos) {
      html.insert(head + 6, inject);
    } else {
      html.insert(0, inject);
    }
    {
      // A new page in the window starts without the previous page's listeners.
      std::lock_guard lock(mutex);
      window.listeners.clear();
      window.queue.clear();
    }
    res.set_header("Content-Security-Policy", policy_for(req, served, script_nonces, style_nonces));
    res.set_content(std::move(html), "text/html; charset=utf-8");
  }

  bool in_scope(const Path& canonical) {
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

  void serve_asset(httplib::Response& res, const std::string& requested) {
    Path path(requested);
    if (!path.is_absolute()) return refuse(res, 403, "path outside the asset scope");
    auto canonical = sys_fs().canonicalize(path);
    if (!canonical) {
      // Whether a file outside the scope exists is not the page's business.
      bool inside = in_scope(path.lexically_normal());
      return inside ? refuse(res, 404, "not found") : refuse(res, 403, "path outside the asset scope");
    }
    if (!in_scope(*canonical)) return refuse(res, 403, "path outside the asset scope");
    auto meta = sys_fs().metadata(*canonical, Follow::no);
    if (!meta || meta->type != FileType::regular) return refuse(res, 404, "not found");
    auto bytes = sys_fs().read_to_string(*canonical);
    if (!bytes) return refuse(res, 404, "not found");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*bytes), std::string(mime_type(canonical->generic_string())));
  }

  void serve_bridge(httplib::Response& res) {
    std::string script;
    for (const std::string& line : options.startup_scripts) script += line + "\n";
    script += bridge_script();
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(script), "text/javascript; charset=utf-8");
  }

  void serve_events(httplib::Response& res, std::shared_ptr<Window> window) {
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex);
      generation = ++window->stream_generation;
    }
    cv.notify_all();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [this, window, generation](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex);
          bool woke = cv.wait_for(lock, stream_keepalive, [&] {
            return stopping || window->stream_generation != generation || !window->queue.empty();
          });
          if (stopping || window->stream_generation != generation) return false;
          std::string frames;
          if (!woke) frames = ": keep-alive\n\n";
          while (!window->queue.empty()) {
            frames += window->queue.front();
            window->queue.pop_front();
          }
          lock.unlock();
          if (!sink.is_writable()) return false;
          return sink.write(frames.data(), frames.size());
        });
  }

  // Commands the host answers itself, as the framework would. Answers none when no handler takes the name.
  std::optional<IpcAnswer> framework_command(Window& window, std::string_view command, const nlohmann::json& args) {
    auto ok = [](const nlohmann::json& v) { return IpcAnswer{200, "application/json", v.dump()}; };
    auto bad = [](std::string_view text) { return IpcAnswer{400, "application/json", json_text(text)}; };
    if (command == "plugin:event|listen") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return bad("invalid args");
      std::string event = args["event"].get<std::string>();
      if (!is_valid_event_name(event)) return bad("invalid event name");
      std::lock_guard lock(mutex);
      std::uint64_t id = next_event_id++;
      window.listeners[id] = event;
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
    if (command == "plugin:window|is_maximized") {
      std::lock_guard lock(mutex);
      return ok(window.maximized);
    }
    if (command == "plugin:window|minimize") {
      std::lock_guard lock(mutex);
      window.minimized = true;
      return ok(nullptr);
    }
    if (command == "plugin:window|toggle_maximize" || command == "plugin:window|internal_toggle_maximize") {
      bool maximized;
      {
        std::lock_guard lock(mutex);
        maximized = window.maximized = !window.maximized;
      }
      queue_event(window, "window://resized", maximized ? R"({"maximized":true})" : R"({"maximized":false})");
      return ok(nullptr);
    }
    if (command == "plugin:window|close" || command == "plugin:window|start_dragging") return ok(nullptr);
    return std::nullopt;
  }

  void queue_event(Window& window, std::string_view event, std::string_view payload) {
    {
      std::lock_guard lock(mutex);
      bool listened = false;
      for (const auto& [id, name] : window.listeners) listened |= name == event;
      if (!listened) return;
      if (window.queue.size() >= options.max_queued_events) {
        // The page has stopped reading: drop the stream; the bridge reconnects.
        window.queue.clear();
        ++window.stream_generation;
      } else {
        window.queue.push_back(fmt::format("data: {{\"event\":{},\"payload\":{},\"id\":{}}}\n\n", json_text(event),
                                           payload, next_event_id++));
      }
    }
    cv.notify_all();
  }

  void handle_ipc(const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (origin != own_origin(req)) return refuse(res, 403, "foreign origin");
    auto window = window_by_secret(req.matches[1].str());
    if (!window) return refuse(res, 403, "unknown window");
    std::string command = req.matches[2].str();
    bool access = options.check_access && options.check_access(command, window->label);
    if (!access) {
      std::string text = options.refusal_text ? options.refusal_text(command) : "not allowed";
      return refuse(res, 400, text);
    }
    bool bytes = req.get_header_value("Content-Type").starts_with("application/octet-stream");
    IpcAnswer answer;
    if (command.starts_with("plugin:")) {
      nlohmann::json args = nlohmann::json::object();
      if (!bytes && !req.body.empty()) {
        args = nlohmann::json::parse(req.body, nullptr, false);
        if (args.is_discarded()) return refuse(res, 400, "invalid args: the body is not JSON");
      }
      auto framework = framework_command(*window, command, args);
      answer = framework ? *framework
                         : IpcAnswer{400, "application/json", json_text(fmt::format("Command {} not found", command))};
    } else {
      if (!bytes && !req.body.empty() && !nlohmann::json::accept(req.body)) {
        return refuse(res, 400, "invalid args: the body is not JSON");
      }
      Invoke invoke;
      invoke.command = command;
      invoke.args = req.body;
      invoke.args_are_bytes = bytes;
      invoke.window_label = window->label;
      auto slot = invoke.resolver.slot();
      auto posted = MainLoop::instance().run_on_main_thread([this, invoke = std::move(invoke)]() mutable {
        bool taken = options.invoke_handler && options.invoke_handler(invoke);
        if (!taken) invoke.resolver.reject_text(fmt::format("Command {} not found", invoke.command));
      });
      if (!posted) return refuse(res, 503, posted.error());
      answer = slot->wait();
    }
    res.status = answer.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(answer.body), answer.content_type);
  }

  void handle_get(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    if (path == "/favicon.ico") {
      // Browsers ask for it at the root by themselves, without the window prefix; there is nothing to give.
      res.status = 204;
      return;
    }
    if (!path.starts_with("/w/")) return refuse(res, 403, "unknown window");
    auto slash = path.find('/', 3);
    std::string secret = path.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
    auto window = window_by_secret(secret);
    if (!window) return refuse(res, 403, "unknown window");
    std::string rest = slash == std::string::npos ? std::string("/") : path.substr(slash);
    if (rest == "/__murmia/bridge.js") return serve_bridge(res);
    if (rest == "/events") return serve_events(res, window);
    if (rest.starts_with("/asset/")) return serve_asset(res, rest.substr(7));
    serve_page(req, res, *window, rest);
  }
};

PageHost::PageHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageHost::~PageHost() { stop(); }

std::expected<std::unique_ptr<PageHost>, std::string> PageHost::start(PageHostOptions options) {
  if (sodium_init() < 0) return std::unexpected("libsodium failed to start");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl* self = impl.get();
  httplib::Server& server = impl->server;
  int threads = std::max(impl->options.worker_threads, 4);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server.set_payload_max_length(impl->options.max_body_bytes);
  // Pages keep one connection for many calls; the default would close it after five.
  server.set_keep_alive_max_count(100000);
  // An answer goes out as headers and body in two writes; without this each keep-alive call waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (!self->host_allowed(req)) {
      Impl::refuse(res, 403, "foreign host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Content-Length") &&
        std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > self->options.max_body_bytes) {
      Impl::refuse(res, 413, "payload too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      Impl::refuse(res, 405, "method not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != self->own_origin(req)) {
      Impl::refuse(res, 403, "foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(R"(/w/([^/]+)/ipc/(.+))",
              [self](const httplib::Request& req, httplib::Response& res) { self->handle_ipc(req, res); });
  server.Post(R"(.*)", [](const httplib::Request&, httplib::Response& res) { Impl::refuse(res, 404, "not found"); });
  server.Get(R"(.*)", [self](const httplib::Request& req, httplib::Response& res) { self->handle_get(req, res); });

  impl->port = server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return std::unexpected("the page host could not bind 127.0.0.1");
  impl->thread = std::thread([self] { self->server.listen_after_bind(); });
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
  if (window) impl_->queue_event(*window, event, *payload);
  return {};
}

std::expected<void, std::string> PageHost::emit(std::string_view event, std::string_view payload_json) {
  auto payload = stream_payload(event, payload_json);
  if (!payload) return std::unexpected(payload.error());
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(impl_->mutex);
    windows = impl_->windows;
  }
  for (const auto& w : windows) impl_->queue_event(*w, event, *payload);
  return {};
}

bool PageHost::is_maximized(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto w = impl_->window_by_label(label);
  return w && w->maximized;
}

void PageHost::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace murmia::platform
