// The tests' own HTTP client against a stand-in server on 127.0.0.1 that answers one connection with the bytes a
// case gives it: the request it sends, and the answers it reads by their length, in chunks, to the connection's
// end, or not at all when the connection ends before the answer does.
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/stand_in/stand_in_socket.h"

namespace murmia::testing {
namespace {

namespace sockets = stand_in_socket;

// The value of the header in a request head, without regard to the name's case; empty without it.
std::string header_of(const std::string& head, std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = head.find_first_not_of(' ', at + 3 + name.size());
  return head.substr(start, head.find("\r\n", start) - start);
}

// Takes one connection, reads the whole request (its head and the body its Content-Length gives), then sends the
// answer's pieces, one send each, and ends the connection.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<std::string> pieces) : listener_(sockets::listen_loopback(port_)) {
    thread_ = std::thread([this, pieces = std::move(pieces)] { serve(pieces); });
  }
  ~LoopbackServer() {
    // Ends the accept of a case whose client never came.
    sockets::close_listener(listener_, port_);
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // The request as it came: head, blank line and body.
  std::string request() { return request_.get_future().get(); }

 private:
  void serve(const std::vector<std::string>& pieces) {
    const sockets::Socket connection = sockets::accept_connection(listener_);
    if (connection == sockets::no_socket) {
      request_.set_value({});
      return;
    }
    std::string raw;
    char buffer[4096];
    for (;;) {
      const auto head_end = raw.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string length = header_of(raw.substr(0, head_end + 2), "Content-Length");
        if (raw.size() >= head_end + 4 + (length.empty() ? 0 : std::stoul(length))) break;
      }
      const int n = sockets::receive(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    request_.set_value(raw);
    for (const auto& piece : pieces) {
      if (!loopback::send_all(static_cast<loopback::Socket>(connection), piece)) break;
    }
    sockets::close_socket(connection);
  }

  int port_ = 0;
  sockets::Socket listener_;
  std::promise<std::string> request_;
  std::thread thread_;
};

TEST(TestsHttpClient, TheRequestCarriesItsHeadersAndItsBodyWithItsLength) {
  LoopbackServer server({"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"});
  const auto answer = http_post(server.port(), "/v1/items?x=1", {{"X-Token", "secret"}}, "{\"a\":1}",
                                "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "");
  const std::string request = server.request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /v1/items?x=1 HTTP/1.1");
  EXPECT_EQ(header_of(request, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(header_of(request, "Connection"), "close");
  EXPECT_EQ(header_of(request, "X-Token"), "secret");
  EXPECT_EQ(header_of(request, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(request, "Content-Length"), "7");
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "{\"a\":1}");
}

TEST(TestsHttpClient, AnAnswerIsReadByItsLengthInChunksOrToTheConnectionsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"by its length, the head split across sends, bytes past the length left aside",
       {"HTTP/1.1 200 OK\r\nConte", "nt-Length: 11\r\nX-Seen: yes\r\n", "\r\nhello", " worldTRAILING"},
       200,
       "hello world"},
      {"in chunks with an extension, a size line split across sends and a trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", "4;name=value\r\nWiki\r\n", "5\r\npedia\r\n",
        "E", "\r\n in\r\n\r\nchunks.\r\n", "0\r\nX-Trailer: 1\r\n\r\n"},
       200,
       "Wikipedia in\r\n\r\nchunks."},
      {"in one chunk that holds the whole body, its size in capitals",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
       200,
       "abcdefghijklmnopqrstuvwxyz"},
      {"without a length, to the connection's end",
       {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such ", "page"},
       404,
       "no such page"},
      {"no body for 204, whatever follows",
       {"HTTP/1.1 204 No Content\r\n\r\nstray"},
       204,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.pieces);
    const auto answer = http_request("GET", server.port(), "/page");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(server.request().substr(0, 20), "GET /page HTTP/1.1\r\n");
  }
}

TEST(TestsHttpClient, HeadersKeepTheirCaseAndAreFoundWithoutRegardToIt) {
  LoopbackServer server({"HTTP/1.1 200 OK\r\nX-Request-ID:  abc \r\nContent-Length: 2\r\nx-request-id: second\r\n"
                         "\r\nok"});
  const auto answer = http_request("GET", server.port(), "/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->headers, (HttpHeaders{{"X-Request-ID", "abc"}, {"Content-Length", "2"},
                                          {"x-request-id", "second"}}));
  EXPECT_EQ(answer->header("x-REQUEST-id"), "abc");
  EXPECT_EQ(answer->header("Missing"), std::nullopt);
}

// A connection that ends before the answer does, or an answer the client cannot read, is no answer: the client
// says so as soon as it knows, rather than waiting for bytes that never come or taking a part for the whole.
TEST(TestsHttpClient, AConnectionThatEndsEarlyOrAMalformedAnswerIsNoAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"closed in the body its length gives", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "only ten.."}},
      {"closed in a chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nsixteen", " bytes"}},
      {"closed before the last chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}},
      {"closed in the head", {"HTTP/1.1 200 OK\r\nContent-Le"}},
      {"closed before anything", {}},
      {"a chunk size that is no number", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}},
      {"a chunk longer than its size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY1\r\nc\r\n0\r\n\r\n"}},
      {"a length that is no number", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nab"}},
      {"no status line", {"SSH-2.0-OpenSSH\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.pieces);
    EXPECT_EQ(http_request("GET", server.port(), "/"), std::nullopt);
  }
}

TEST(TestsHttpClient, APortNobodyListensOnIsNoAnswer) {
  EXPECT_EQ(http_request("GET", sockets::unused_port(), "/"), std::nullopt);
}

}  // namespace
}  // namespace murmia::testing
