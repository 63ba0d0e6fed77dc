// The program's one HTTPS client over libcurl. Every outgoing request of the program goes through it, so
// connections are reused between requests. A request is driven on the calling thread through a curl multi handle
// that a cancel signal can wake, so a cancelled dictation never waits for a slow server. The answer head comes back
// before the body, which the caller then pulls frame by frame.
//
// libcurl's own error texts do not carry the phrases the classifiers look for, so every failure is mapped here,
// once, to a fixed chain of texts (see `HttpError`), keeping libcurl's text as the last cause.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace murmia::http {

using platform::Duration;

struct HttpClientOptions {
  Duration connect_timeout = std::chrono::seconds(8);
  // Test-only: trust this CA bundle (PEM file) instead of the system store. Verification stays on.
  std::optional<std::string> ca_file;
};

// A failure of the client. `chain` is the display text followed by its causes, outermost first.
struct HttpError {
  std::vector<std::string> chain;
  bool timeout = false;    // the request's own timer fired, or the system reported a time-out
  bool connect = false;    // the failure happened while the connection was being established
  bool builder = false;    // the request could not be built; nothing was sent
  bool cancelled = false;  // the caller's cancel signal fired
  bool body = false;       // the failure happened while reading the answer body
  bool redirect = false;   // a redirect was refused: not https, or one too many

  const std::string& text() const;
};

// The display text, then ": " and each cause in order.
std::string error_chain_text(const HttpError& error);

// A POST body that goes out of a file as it is sent, so a large upload is never held in memory: `before`, then
// the file's bytes, then `after`, with the exact length of the three. The file is opened when the request starts
// and must keep the size it had then; one that cannot be opened or read fails the request with the file system's
// text.
struct HttpFileBody {
  std::string before;
  std::filesystem::path path;
  std::string after;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;              // sent with its exact length
  std::optional<HttpFileBody> file_body;        // a POST's body from a file, in place of `body`
  Duration timeout = std::chrono::seconds(30);  // the whole request: connect, send, head and body
  // Redirects. At 0 (the default) none is followed: a 3xx answer is handed back like any other. Above 0, up to
  // that many are followed, and the request and every redirect must then use https: a redirect to any other
  // scheme, or one more than allowed, fails the request (`HttpError::redirect`).
  int follow_https_redirects = 0;
};

class HttpClient;
struct HttpTransfer;

// An answer whose head has arrived whole (up to its blank line). Dropping it before the body ends abandons the transfer
// (and its connection).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The head's fields (trailers of a chunked body are skipped). Names are lower-cased; values keep their bytes,
  // trimmed of surrounding white space.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  std::optional<std::string> header(std::string_view lower_name) const;
  // The announced exact body length, when the answer gave one.
  std::optional<std::uint64_t> size_hint() const;
  // The next piece of the body; an empty optional at the end of the body.
  std::expected<std::optional<std::string>, HttpError> next_frame();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
  std::unique_ptr<HttpTransfer> transfer_;
};

// A reference-counted handle; copies share one connection pool. A request keeps its client's pool alive until
// it ends, so replacing the shared client never disturbs a request that is running.
class HttpClient {
 public:
  // Fails with the builder's text when libcurl cannot be set up.
  static std::expected<HttpClient, HttpError> build(HttpClientOptions options);

  // Sends the request and waits for the answer head. `cancel` aborts it at once, in any phase.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              const platform::CancelSignal* cancel = nullptr) const;

  Duration connect_timeout() const;
  // Whether two handles share one pool.
  bool same_client(const HttpClient& other) const { return impl_ == other.impl_; }

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Either a client error, or "too large".
struct BodyReadError {
  std::optional<HttpError> error;  // none means the body was over the limit
  bool too_large() const { return !error.has_value(); }
};

// Reads the whole body, refusing more than `limit` bytes; an exact size hint over the limit is refused unread.
std::expected<std::string, BodyReadError> read_limited_body(HttpResponse& response, std::uint64_t limit);

// `build_http_client` in the program's words: ConnectionFailed with the builder's text on failure.
Result<HttpClient> build_http_client(Duration connect_timeout);
Result<HttpClient> build_http_client(HttpClientOptions options);

// The slot of the context that holds the program's one client and the connect time-out it was built with.
// Handing out a client for an unchanged time-out gives the same pool; a changed one builds a new client, while
// requests still running on the old one finish there.
class SharedHttpClient {
 public:
  explicit SharedHttpClient(HttpClientOptions base_options = {}) : base_options_(std::move(base_options)) {}
  // The caller reads the setting (and releases the settings lock) before calling.
  Result<HttpClient> get(Duration connect_timeout);

  // Test seams: how many clients were built, and a failure every later build reports (none: builds work again).
  std::uint64_t builds();
  void fail_builds_for_test(std::optional<std::string> text);

 private:
  std::mutex mutex_;
  std::uint64_t builds_ = 0;
  std::optional<std::string> build_failure_;
  HttpClientOptions base_options_;
  std::optional<HttpClient> client_;
  Duration client_timeout_{};
};

}  // namespace murmia::http
