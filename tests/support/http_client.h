// A small HTTP/1.1 client for the tests, over the system's own sockets: one request on a connection of its own to
// a port on 127.0.0.1, its whole answer read back (by its length, in chunks, or to the connection's end).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing/hang_guard.h"

namespace murmia::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as they came, names in their own case
  std::string body;
  // The first header of that name (without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `method` `target` (the path and query) with the headers and the body (its Content-Length is added, and its
// Content-Type when one is given). None when the connection failed, or closed or stalled for `limit` before the
// whole answer came.
std::optional<HttpResponse> http_request(std::string_view method, int port, std::string_view target,
                                         const HttpHeaders& headers = {}, std::string_view body = {},
                                         std::string_view content_type = {},
                                         std::chrono::milliseconds limit = platform::probes::hang_guard);

inline std::optional<HttpResponse> http_post(int port, std::string_view target, const HttpHeaders& headers,
                                             std::string_view body, std::string_view content_type,
                                             std::chrono::milliseconds limit = platform::probes::hang_guard) {
  return http_request("POST", port, target, headers, body, content_type, limit);
}

namespace loopback {

// The system's socket calls the client makes (one file per system). A socket is a file descriptor or a Winsock
// SOCKET; -1 is none.
using Socket = long long;
// A connection to 127.0.0.1 on `port` whose reads give up after `limit`; -1 when it cannot be made.
Socket connect(int port, std::chrono::milliseconds limit);
bool send_all(Socket socket, std::string_view bytes);
// Up to `size` bytes; 0 at the end, < 0 on an error or once the read's limit has passed.
long long receive(Socket socket, char* data, std::size_t size);
void close(Socket socket);

}  // namespace loopback

}  // namespace murmia::testing
