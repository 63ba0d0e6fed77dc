// The client's protocol, the same on both systems: the request as one piece, the answer's status line, headers and
// body (by Content-Length, chunked, or to the end of a connection that the request asked to close).
#include "support/http_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace murmia::testing {
namespace {

// Sizes are compared first, so std::equal never reads past the end of `b`. The casts matter
// because tolower is undefined for the negative values a plain char can hold.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's bytes, so it lives only as long as they do; a blank value
// becomes an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The body of a chunked answer once all of it is in `raw`; none while some is missing or when it is malformed
// (`malformed` tells which).
std::optional<std::string> unchunked(std::string_view raw, bool& malformed) {
  // Every call decodes from the first chunk again, so a partial body is simply dropped when more
  // bytes are needed.
  std::string body;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = raw.substr(0, line_end);
    // Drops a chunk extension: "4;name=value" leaves "4". Without a semicolon find gives npos, and
    // substr keeps the whole line.
    size_text = size_text.substr(0, size_text.find(';'));
    std::size_t size = 0;
    const auto [end, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // The whole text must be hexadecimal: "1A" gives 26, while "zz" fails at once and "1x" stops
    // before its end.
    if (error != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
      malformed = true;
      return std::nullopt;
    }
    raw.remove_prefix(line_end + 2);
    if (size == 0) {
      // Trailers, if any, end with an empty line.
      if (raw.find("\r\n") == std::string_view::npos) return std::nullopt;
      return body;
    }
    if (raw.size() < size + 2) return std::nullopt;
    // With size 2 and "abXY1" waiting, the two bytes after the data are "XY" rather than a line
    // end, so the framing is broken.
    if (raw.substr(size, 2) != "\r\n") {
      malformed = true;  // the chunk is longer than its size says
      return std::nullopt;
    }
    body.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

enum class Parse { incomplete, complete, malformed };

// Reads the answer out of `raw`; `closed` says the connection has ended, so a body without a length is whole.
Parse parse(const std::string& raw, bool closed, HttpResponse& response) {
  // Nothing is read until the blank line has arrived, so a head split across reads is never half
  // parsed.
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return closed ? Parse::malformed : Parse::incomplete;
  std::string_view head(raw.data(), head_end);
  const auto status_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, status_end);
  // Twelve characters are the shortest usable line, "HTTP/1.1 200": the code starts at offset 9
  // and takes three, which this check keeps in range.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return Parse::malformed;
  const std::string_view code = status_line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, response.status).ec != std::errc()) return Parse::malformed;
  // The same response is parsed again after each read, so headers from the previous attempt must
  // go or they would be listed twice.
  response.headers.clear();
  // The head excludes its closing blank line, so an answer without headers has no line end here
  // and leaves nothing to loop over.
  std::string_view rest = status_end == std::string_view::npos ? std::string_view{} : head.substr(status_end + 2);
  while (!rest.empty()) {
    const auto line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return Parse::malformed;
    response.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                  std::string(trimmed(line.substr(colon + 1))));
  }
  // Skips the four bytes of the blank line; what follows may be empty, part of the body, or more
  // than the body.
  const std::string_view after(raw.data() + head_end + 4, raw.size() - head_end - 4);
  // These statuses end at the head, so stray bytes or a stated length after it are ignored.
  const bool no_body = response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (no_body) {
    response.body.clear();
    return Parse::complete;
  }
  // Checked before Content-Length, so chunked framing wins when an answer carries both.
  if (const auto coding = response.header("Transfer-Encoding"); coding && same_name(*coding, "chunked")) {
    bool malformed = false;
    auto body = unchunked(after, malformed);
    if (malformed) return Parse::malformed;
    if (!body) return closed ? Parse::malformed : Parse::incomplete;
    response.body = std::move(*body);
    return Parse::complete;
  }
  if (const auto length = response.header("Content-Length")) {
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), size);
    if (error != std::errc() || end != length->data() + length->size()) return Parse::malformed;
    // Once the connection has ended a short body can't be completed, so it is malformed rather
    // than incomplete. Extra bytes are cut off: length 11 turns "hello worldTRAILING" into "hello
    // world".
    if (after.size() < size) return closed ? Parse::malformed : Parse::incomplete;
    response.body.assign(after.substr(0, size));
    return Parse::complete;
  }
  // Without either kind of framing only the end of the connection marks the end of the body.
  if (!closed) return Parse::incomplete;
  response.body.assign(after);
  return Parse::complete;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<HttpResponse> http_request(std::string_view method, int port, std::string_view target,
                                         const HttpHeaders& headers, std::string_view body,
                                         std::string_view content_type, std::chrono::milliseconds limit) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  // Makes the server end the connection after its answer, which a body without a length relies on
  // to be seen as whole.
  request.append("Connection: close\r\n");
  for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
  if (!content_type.empty()) request.append("Content-Type: ").append(content_type).append("\r\n");
  // An empty POST or PUT still states a length of 0, while a GET without a body sends no length at
  // all.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  request.append("\r\n").append(body);

  const loopback::Socket socket = loopback::connect(port, limit);
  if (socket < 0) return std::nullopt;
  std::optional<HttpResponse> answer;
  if (loopback::send_all(socket, request)) {
    std::string raw;
    HttpResponse response;
    char buffer[16384];
    for (;;) {
      // The limit applies to each read, not to the whole exchange, so an answer that keeps
      // trickling in may take longer in total.
      const long long n = loopback::receive(socket, buffer, sizeof buffer);
      if (n < 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
      // A read of 0 bytes is passed on as the end of the connection. In that case parse answers
      // only complete or malformed, so the loop can't spin on a closed socket.
      const Parse state = parse(raw, n == 0, response);
      if (state == Parse::complete) answer = std::move(response);
      if (state != Parse::incomplete) break;
    }
  }
  // Reached after a failed send or read as well, so a connected socket is closed on each path.
  loopback::close(socket);
  return answer;
}

}  // namespace murmia::testing
