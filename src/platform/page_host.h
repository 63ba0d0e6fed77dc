// The stand-in for the desktop framework's web views: a loopback HTTP server (event-driven, one thread) that serves the
// embedded pages to a real browser, carries command calls (POST) and events (one Server-Sent-Events stream per window),
// and enforces what the framework would: 127.0.0.1 only, a per-window secret in every URL that alone names the window,
// Host and Origin checks, no CORS, body limits, the command access check, the content security policy and the
// audio-file scope.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/ipc.h"

namespace murmia::platform {

struct PageHostOptions {
  // The embedded front end: exact-path lookups ("/index.html") that answer the plain bytes.
  std::function<std::optional<std::string>(std::string_view path)> asset_lookup;
  std::vector<std::string> script_hashes;
  std::function<std::vector<std::string>(std::string_view page)> inline_script_hashes;
  // The policy's directives in order; the two http origins below are replaced by the page's own origin.
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;
  std::string ipc_http_origin = "http://ipc.localhost";
  std::string asset_http_origin = "http://asset.localhost";
  // Globs of files the asset route may serve (absolute, "$"-variables already resolved).
  std::vector<std::string> asset_scope;
  // Lines that run in every page before its own scripts.
  std::vector<std::string> startup_scripts;
  std::string package_version;
  // The access check of a call from the window labelled so, by the program's own pages.
  std::function<bool(std::string_view command, std::string_view window_label)> check_access;
  // The text of a refused call.
  std::function<std::string(std::string_view command)> refusal_text;
  // The program's command dispatcher; runs on the main-thread loop.
  InvokeHandler invoke_handler;
  // Reads a JSON command body under the program's nesting limit without keeping a tree; answers the fault. When
  // unset, the host checks nesting and syntax itself.
  std::function<std::expected<void, std::string>(std::string_view body)> check_json_body;
  // The desktop window behind a label, for the title bar's commands (maximize state, minimize, close); without
  // one, a page's title bar changes nothing.
  std::function<std::optional<Hwnd>(std::string_view label)> window_of;
  // The test switch's control endpoint: POST "/control/<secret>/<path>" with a JSON body, under the same Host and
  // Origin checks as the pages. An empty secret means no endpoint (such paths answer 404). The handler runs on the
  // host's thread and must not block: it answers through the resolver, from any thread.
  std::string control_secret;
  std::function<void(std::string path, std::string body, Resolver resolver)> control_handler;

  // Limits that keep slow, busy or hostile local clients from locking the host out or filling its memory.
  std::size_t max_body_bytes = 8 * 1024 * 1024;             // any framing; more answers 413
  std::size_t max_head_bytes = 16 * 1024;                   // request line and header fields; more answers 431
  std::size_t max_body_bytes_in_flight = 64 * 1024 * 1024;  // all connections together; more answers 503
  std::size_t max_connections = 1024;                       // further connections are closed at once
  std::chrono::milliseconds head_timeout{10'000};           // from a request's first byte to the end of its head
  std::chrono::milliseconds idle_timeout{60'000};           // a kept-alive connection waiting for its next request
  std::chrono::milliseconds body_timeout{60'000};           // to receive a body
  std::chrono::milliseconds write_timeout{60'000};          // for each piece of an answer to leave
  // How long a command call waits for the main loop to take it; then 503, and the call never runs.
  std::chrono::milliseconds main_loop_wait{10'000};
  std::size_t max_queued_events = 4096;
  std::size_t max_queued_event_bytes = 16 * 1024 * 1024;
};

class PageHost {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  static std::expected<std::unique_ptr<PageHost>, std::string> start(PageHostOptions options);
  ~PageHost();

  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Creates the window's secret; answers its page address ("http://127.0.0.1:<port>/w/<secret>/<page>"). The
  // window's folder, and any path of it that names no page or asset, serves that page.
  std::string add_window(std::string label, std::string_view page);
  // The window's folder ("http://127.0.0.1:<port>/w/<secret>/").
  std::optional<std::string> window_url(std::string_view label) const;
  // A one-time address of the window's page ("http://127.0.0.1:<port>/launch/<token>") for a command line, where
  // other processes of the user can read it: its first request is redirected to the window's folder, and any later
  // use is refused (403). At most a few such addresses wait at once; a newer one retires the oldest.
  std::optional<std::string> launch_url(std::string_view label);
  std::uint16_t port() const;

  // Queues an event for the window's page listeners; never blocks. A label without a window delivers nothing. A
  // full queue drops the window's stream (the page reconnects) and answers the loss.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json);
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json);

  void stop();

 private:
  struct Impl;
  explicit PageHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The bridge script every page gets (embedded from bridge.js at build time).
std::string_view bridge_script();

}  // namespace murmia::platform
