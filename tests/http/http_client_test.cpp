// The HTTPS client against the provider stand-in over real TLS with a test CA: the connection pool, the shared
// client's slot, and how an answer head is read.
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "support/fault_fs_scope.h"
#include "support/stand_in/provider_stand_in.h"
#include "support/temp_dir.h"

namespace murmia::http {
namespace {

using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::RecordedRequest;
using testing::StandInConnection;
using testing::StandInResponse;

HttpClient test_client() {
  HttpClientOptions options;
  options.ca_file = testing::TestCertificates::get().ca_file;
  auto client = HttpClient::build(options);
  EXPECT_TRUE(client);
  return *client;
}

TEST(SharedClient, KeepsAtMostTwoIdleConnections) {
  ProviderStandIn server([](const RecordedRequest&, StandInConnection& conn) {
    conn.stall();
    return StandInResponse{200, {}, "ok"};
  });
  auto client = test_client();
  std::vector<std::thread> running;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    running.emplace_back([&] {
      HttpRequest q;
      q.url = server.base_url() + "/x";
      auto response = client.send(q);
      if (response && read_limited_body(*response, 64)) ++ok;
    });
  }
  ASSERT_TRUE(server.wait_for_requests(3));
  EXPECT_EQ(server.connections(), 3u);
  server.release();
  for (auto& t : running) t.join();
  EXPECT_EQ(ok.load(), 3);
  // The third connection is closed by the client once its request is done; two stay open for reuse.
  ASSERT_TRUE(server.wait_for_closed(1));
  EXPECT_EQ(server.closed(), 1u);
  HttpRequest again;
  again.url = server.base_url() + "/y";
  auto response = client.send(again);
  ASSERT_TRUE(response);
  EXPECT_EQ(server.connections(), 3u);  // reused, no new connection
}

TEST(SharedClient, AChangedConnectTimeoutGivesANewClientWhileARunningRequestFinishesOnTheOld) {
  ProviderStandIn server([](const RecordedRequest& q, StandInConnection& conn) {
    if (q.target == "/slow") conn.stall();
    return StandInResponse{200, {}, "done"};
  });
  HttpClientOptions base;
  base.ca_file = testing::TestCertificates::get().ca_file;
  SharedHttpClient shared(base);
  auto first = shared.get(8s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(shared.get(8s)->same_client(*first));

  std::optional<std::expected<std::string, BodyReadError>> slow_body;
  std::uint16_t slow_status = 0;
  std::thread running([&, client = *first] {
    HttpRequest q;
    q.url = server.base_url() + "/slow";
    q.timeout = 30s;
    auto response = client.send(q);
    if (!response) return;
    slow_status = response->status();
    slow_body = read_limited_body(*response, 1024);
  });
  ASSERT_TRUE(server.wait_for_requests(1));

  auto second = shared.get(9s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->same_client(*first));
  EXPECT_EQ(first->connect_timeout(), 8s);
  EXPECT_EQ(second->connect_timeout(), 9s);
  EXPECT_TRUE(shared.get(9s)->same_client(*second));
  first = *second;  // the old client lives on in the running request only

  server.release();
  running.join();
  EXPECT_EQ(slow_status, 200);
  ASSERT_TRUE(slow_body && *slow_body);
  EXPECT_EQ(**slow_body, "done");
}

// A server that stops in the middle of the answer head: the head never ended, so no answer arrived and the
// request failed while it was being sent.
TEST(AnswerHead, AHeadCutBeforeItsBlankLineIsAFailedSend) {
  struct Case {
    const char* name;
    std::string head;
    bool close_notify;
  };
  const std::vector<Case> cases = {
      {"status line, TCP close", "HTTP/1.1 200 OK\r\n", false},
      {"status line, close_notify", "HTTP/1.1 200 OK\r\n", true},
      {"503 with a field, TCP close", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", false},
      {"503 with a field, close_notify", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", true},
      {"half a status line, close_notify", "HTTP/1.1 20", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStandIn server(murmia::testing::cut_head_handler(c.head, c.close_notify));
    HttpRequest request;
    request.url = server.base_url() + "/x";
    const auto response = test_client().send(request);
    ASSERT_FALSE(response) << "status " << response->status();
    const auto& e = response.error();
    ASSERT_GE(e.chain.size(), 2u);
    EXPECT_EQ(e.chain[0], "error sending request");
    EXPECT_EQ(e.chain[1], "connection closed before message completed") << error_chain_text(e);
    EXPECT_FALSE(e.body || e.builder || e.cancelled || e.timeout || e.connect);
  }
}

// Fields sent after a chunked body are not part of the head: they never change what the head said.
TEST(AnswerHead, TrailersOfAChunkedAnswerAreNotHeadFields) {
  ProviderStandIn server([](const RecordedRequest&, StandInConnection& conn) {
    conn.write_raw(
        "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\nTrailer: Retry-After, x-generation-id\r\n"
        "x-request-id: head\r\n\r\n"
        "2\r\n{}\r\n0\r\nRetry-After: 77\r\nx-generation-id: gen-trailer\r\nx-request-id: trailer\r\n\r\n");
    conn.finish();
    return std::optional<StandInResponse>();
  });
  HttpRequest request;
  request.url = server.base_url() + "/x";
  auto response = test_client().send(request);
  ASSERT_TRUE(response) << error_chain_text(response.error());
  auto body = read_limited_body(*response, 1024);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{}");
  EXPECT_EQ(response->status(), 429);
  EXPECT_EQ(response->header("retry-after"), std::nullopt);
  EXPECT_EQ(response->header("x-generation-id"), std::nullopt);
  std::vector<std::string> request_ids;
  for (const auto& [name, value] : response->headers()) {
    if (name == "x-request-id") request_ids.push_back(value);
  }
  EXPECT_EQ(request_ids, std::vector<std::string>{"head"});
}

}  // namespace
}  // namespace murmia::http

namespace murmia::http {
namespace {

// Redirects: left to the caller unless the request asks to follow them, and then only to https.
TEST(Redirects, AreAnswersByDefaultAndFollowedOnlyToHttpsWhenAsked) {
  int port = 0;
  ProviderStandIn server([&port](const RecordedRequest& q, StandInConnection&) {
    if (q.target == "/final") return std::optional<StandInResponse>(StandInResponse{200, {}, "final body"});
    if (q.target == "/to-http") {
      return std::optional<StandInResponse>(
          StandInResponse{302, {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/final"}}, "moved"});
    }
    return std::optional<StandInResponse>(StandInResponse{301, {{"Location", "/final"}}, "moved body"});
  });
  port = server.port();
  auto client = test_client();

  HttpRequest plain;
  plain.url = server.base_url() + "/old";
  auto answer = client.send(plain);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 301);
  EXPECT_EQ(answer->header("location"), "/final");
  EXPECT_EQ(*read_limited_body(*answer, 64), "moved body");

  HttpRequest follow = plain;
  follow.follow_https_redirects = 1;
  auto followed = client.send(follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->header("location"), std::nullopt);
  EXPECT_EQ(*read_limited_body(*followed, 64), "final body");  // nothing of the redirect's own body

  follow.url = server.base_url() + "/to-http";
  auto refused = client.send(follow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().redirect);
  EXPECT_EQ(refused.error().chain.at(0), "error following redirect");
  EXPECT_EQ(refused.error().chain.at(1), "redirect to a non-https address refused");

  follow.url = "http://127.0.0.1:" + std::to_string(port) + "/old";
  auto plain_start = client.send(follow);
  ASSERT_FALSE(plain_start);
  EXPECT_TRUE(plain_start.error().builder);
  EXPECT_EQ(server.requests().size(), 4u);  // the refused redirect and the plain start sent nothing more
}

// A body from a file goes out as the file holds it, between its two texts, also when a redirect makes the
// client send it a second time from the start.
TEST(FileBody, IsSentWholeBetweenItsTextsAndAgainAfterARedirect) {
  testing::TempDir dir;
  std::string content;
  for (std::uint64_t i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i * 7919) + ",";
  testing::write_file(dir / "upload.bin", content);
  ProviderStandIn server([](const RecordedRequest& q, StandInConnection&) {
    if (q.target == "/first") return StandInResponse{307, {{"Location", "/second"}}, ""};
    return StandInResponse{200, {}, "ok"};
  });
  auto client = test_client();
  for (const char* target : {"/second", "/first"}) {
    SCOPED_TRACE(target);
    HttpRequest q;
    q.method = "POST";
    q.url = server.base_url() + target;
    q.follow_https_redirects = 1;
    q.file_body = HttpFileBody{"--head--\r\n", dir / "upload.bin", "\r\n--tail--"};
    auto answer = client.send(q);
    ASSERT_TRUE(answer) << error_chain_text(answer.error());
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(*read_limited_body(*answer, 64), "ok");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& q : requests) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.header("content-length"), std::to_string(content.size() + 20));
    EXPECT_TRUE(q.body == "--head--\r\n" + content + "\r\n--tail--") << q.target << " " << q.body.size();
  }
  EXPECT_EQ(requests[2].target, "/second");
}

// A file that cannot be opened sends nothing; one that fails while it is read ends the request with the file
// system's text rather than a short body.
TEST(FileBody, AFileThatCannotBeReadFailsTheRequestWithItsText) {
  testing::TempDir dir;
  testing::write_file(dir / "upload.bin", std::string(2'000'000, 'a'));
  ProviderStandIn server([](const RecordedRequest&, StandInConnection&) { return StandInResponse{200, {}, "ok"}; });
  auto client = test_client();
  HttpRequest q;
  q.method = "POST";
  q.url = server.base_url() + "/x";
  q.file_body = HttpFileBody{"a", dir / "missing.bin", "b"};
  auto missing = client.send(q);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().builder);
  EXPECT_EQ(missing.error().chain.at(0), "the request body could not be read");
  EXPECT_NE(error_chain_text(missing.error()).find("No such file or directory"), std::string::npos);

  testing::FaultFsScope faults;
  faults->add_rule({platform::FsOp::read, "*upload.bin", 3, false, 5, "the disk went away"});
  q.file_body = HttpFileBody{"a", dir / "upload.bin", "b"};
  auto cut = client.send(q);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().builder || cut.error().timeout || cut.error().cancelled);
  EXPECT_EQ(cut.error().chain, (std::vector<std::string>{"the request body could not be read", "the disk went away"}));
  EXPECT_TRUE(server.requests().empty());  // the server never saw a whole request
}

}  // namespace
}  // namespace murmia::http
