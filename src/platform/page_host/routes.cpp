// The page host's routes and access: what a request's head decides before any body byte is read (one Host of this
// host, the page's own Origin, plain framing, a well-formed address), the routes of GET and POST, the test switch's
// control endpoint, and command calls: the access check, the body's shape, then the host's own commands at once or
// the program's on the main loop within the bounded wait.
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/outside_json.h"
#include "platform/page_host/host.h"

namespace murmia::platform::page_host {
namespace {

// The host's own commands take small arguments.
constexpr std::size_t max_framework_body_bytes = 64 * 1024;
constexpr std::size_t max_json_depth = 128;

// Nesting and syntax of a JSON text, without building a tree: deep input is refused before any parser recurses.
std::expected<void, std::string> check_json_shape(std::string_view text) {
  if (!json_depth_within(text, max_json_depth)) return std::unexpected("invalid args: the body nests too deeply");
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

}  // namespace

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::shared_ptr<Window> HostState::window_by_secret(std::string_view secret) const {
  std::lock_guard lock(mutex);
  std::shared_ptr<Window> found;
  for (const auto& w : windows) {
    // Every window is compared, in constant time, so the time taken tells nothing about a secret.
    bool same = w->secret.size() == secret.size() && sodium_memcmp(w->secret.data(), secret.data(), secret.size()) == 0;
    if (same) found = w;
  }
  return found;
}

std::shared_ptr<Window> HostState::window_by_label(std::string_view label) const {
  for (const auto& w : windows) {
    if (w->label == label) return w;
  }
  return nullptr;
}

std::optional<std::string> HostState::take_launch_token(std::string_view token) {
  std::lock_guard lock(mutex);
  for (auto it = launch_tokens.begin(); it != launch_tokens.end(); ++it) {
    // Compared in constant time, as the secrets are.
    if (it->first.size() != token.size() ||
        sodium_memcmp(it->first.data(), token.data(), token.size()) != 0) {
      continue;
    }
    std::string label = std::move(it->second);
    launch_tokens.erase(it);
    auto w = window_by_label(label);
    if (!w) return std::nullopt;
    return "/w/" + w->secret + "/";
  }
  return std::nullopt;
}

bool HostState::host_allowed(std::string_view host) const {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

IpcAnswer framework_ok(const nlohmann::json& value) { return IpcAnswer{200, "application/json", value.dump()}; }

IpcAnswer framework_bad(std::string_view text) { return IpcAnswer{400, "application/json", json_text(text)}; }

// Commands the host answers itself, as the framework would. Answers none when no handler takes the name.
std::optional<IpcAnswer> HostState::framework_command(Window& window, std::string_view command,
                                                      const nlohmann::json& args) {
  if (auto answer = event_command(window, command, args)) return answer;
  if (command == "plugin:app|version") return framework_ok(options.package_version);
  return window_command(window, command);
}

// Everything the head decides, before any body byte is read.
void Session::check_head() {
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

void Session::handle_get() {
  if (path_ == "/favicon.ico") {
    // Browsers ask for it at the root by themselves, without the window prefix; there is nothing to give.
    return send(response(http::status::no_content, "", "text/plain"), true);
  }
  if (path_.starts_with("/launch/")) {
    auto folder = host_.take_launch_token(std::string_view(path_).substr(8));
    if (!folder) return refuse(403, "unknown launch", true);
    auto res = response(http::status::see_other, "", "text/plain");
    res.set(http::field::location, *folder);
    return send(std::move(res), true);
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

bool Session::is_control_path() const {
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

void Session::handle_control() {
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
void Session::handle_ipc() {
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
    return send(response(static_cast<http::status>(answer.status), std::move(answer.body), answer.content_type), true);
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

}  // namespace murmia::platform::page_host
