// The page host against what any local program can send it: slow and busy clients, bodies of every framing and
// size, ranges, files dropped into the scope, event floods, a blocked main loop, and stops right after starts.
// Everything runs over real sockets to 127.0.0.1, with raw requests so that malformed ones arrive as written.
#include "platform/page_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/main_loop.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A client that writes exactly what it is given and reads answers with a deadline.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), pending_(std::move(o.pending_)) {}

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer: the head, then a body of Content-Length bytes (or until the end when there is none).
  std::optional<RawResponse> read(std::chrono::milliseconds limit = 10s, bool head_request = false) {
    auto deadline = Clock::now() + limit;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    RawResponse r;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::sscanf(head.c_str(), "HTTP/1.1 %d", &r.status);
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      pos = next;
    }
    if (head_request) return r;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      std::size_t length = std::stoull(it->second);
      while (pending_.size() < length) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = pending_.substr(0, length);
      pending_.erase(0, length);
    }
    return r;
  }

  // Reads whatever arrives until `limit`; false when the host closed the connection.
  bool read_some(std::string& out, std::chrono::milliseconds limit) {
    if (!pending_.empty()) {
      out += std::exchange(pending_, {});
      return true;
    }
    bool open = fill(Clock::now() + limit);
    out += std::exchange(pending_, {});
    return open || !out.empty();
  }

  // True once the host has closed its side.
  bool closed_by_host(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// AddressSanitizer keeps freed memory in quarantine and its shadow grows with every allocation, so resident sizes
// say nothing about the host under it; the memory bounds are checked in the ordinary build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif

long rss_kib(std::string_view field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Starts measuring the peak resident size afresh.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class PageHostLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "audio");
    scope = (dir.path() / "audio").string();
    start_host([](PageHostOptions&) {});
  }

  void start_host(const std::function<void(PageHostOptions&)>& tweak) {
    host.reset();
    PageHostOptions o;
    o.asset_lookup = [](std::string_view path) -> std::optional<std::string> {
      if (path == "/index.html") return "<!doctype html><html><head><title>Main</title></head></html>";
      return std::nullopt;
    };
    o.csp = {{"default-src", {"'self'"}}};
    o.asset_scope = {scope + "/**"};
    o.check_access = [](std::string_view, std::string_view) { return true; };
    o.invoke_handler = [this](Invoke& call) {
      ++calls_run;
      if (call.command != "echo") return false;
      call.resolver.resolve(call.args.empty() ? "null" : call.args);
      return true;
    };
    o.main_loop_wait = 500ms;
    tweak(o);
    auto started = PageHost::start(std::move(o));
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    std::string url = host->add_window("main", "index.html");
    prefix = url.substr(url.find("/w/"), url.rfind('/') + 1 - url.find("/w/"));
    authority = fmt::format("127.0.0.1:{}", host->port());
  }

  std::string request(std::string_view method, std::string_view path, std::string_view extra_headers = "",
                      std::string_view body = "") const {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, authority);
    if (method == "POST") out += fmt::format("Origin: http://{}\r\n", authority);
    out += extra_headers;
    if (method == "POST" && extra_headers.find("Transfer-Encoding") == std::string_view::npos &&
        extra_headers.find("Content-Length") == std::string_view::npos) {
      out += fmt::format("Content-Length: {}\r\n", body.size());
    }
    out += "\r\n";
    out += body;
    return out;
  }

  std::optional<RawResponse> exchange(const std::string& raw, bool head_request = false) {
    Conn c(host->port());
    if (!c.send(raw)) return std::nullopt;
    return c.read(10s, head_request);
  }

  std::string asset(const std::string& file) const {
    std::string encoded;
    for (unsigned char ch : scope + "/" + file) {
      encoded += std::isalnum(ch) || ch == '.' ? std::string(1, char(ch)) : fmt::format("%{:02X}", ch);
    }
    return prefix + "asset/" + encoded;
  }

  murmia::testing::TempDir dir;
  std::string scope;
  std::unique_ptr<PageHost> host;
  std::string prefix, authority;
  std::atomic<int> calls_run{0};
};

// Runs the process's main loop for one test; it can run only once per process.
struct LoopThread {
  std::thread thread{[] { MainLoop::instance().run(); }};
  ~LoopThread() {
    (void)MainLoop::instance().post([] { MainLoop::instance().quit(0); });
    thread.join();
  }
};

TEST_F(PageHostLoadTest, SlowClientsDoNotLockOutACommand) {
  LoopThread loop;
  // 64 clients that send their head one byte every 2 s, as a hostile program would to hold the host.
  std::vector<Conn> slow;
  for (int i = 0; i < 64; ++i) slow.emplace_back(host->port());
  const std::string head = request("GET", prefix);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (std::size_t byte = 0; byte < head.size() - 1 && !done; ++byte) {
      for (Conn& c : slow) c.send(head.substr(byte, 1));
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2500ms);
  for (int round = 0; round < 3; ++round) {
    auto begun = Clock::now();
    auto answer = exchange(request("POST", prefix + "ipc/echo", "", R"({"n":1})"));
    auto took = Clock::now() - begun;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"n":1})");
    EXPECT_LT(took, 1s);
  }
  // The slow clients are still being held, not refused: the host waited for them without a thread each.
  std::size_t still_open = 0;
  for (Conn& c : slow) still_open += c.closed_by_host(10ms) ? 0 : 1;
  EXPECT_EQ(still_open, slow.size());
  done = true;
  trickle.join();
}

TEST_F(PageHostLoadTest, HeadDeadlineAndIdleTimeoutEndHeldConnections) {
  start_host([](PageHostOptions& o) {
    o.head_timeout = 400ms;
    o.idle_timeout = 800ms;
  });
  Conn trickling(host->port());
  Conn idle(host->port());
  ASSERT_TRUE(trickling.send("GET / HT"));
  EXPECT_TRUE(trickling.closed_by_host(10s));
  EXPECT_TRUE(idle.closed_by_host(10s));
  // A kept-alive connection that was served also ends when it idles.
  Conn served(host->port());
  ASSERT_TRUE(served.send(request("GET", prefix)));
  auto page = served.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(served.closed_by_host(10s));
}

TEST_F(PageHostLoadTest, AFullHostMakesRoomForAPageByClosingTheOldestSilentConnections) {
  // A head deadline longer than the test, so only making room closes a connection.
  start_host([](PageHostOptions& o) { o.head_timeout = 120s; });
  // As many connections as the host takes, none of which ever sends a byte.
  std::vector<Conn> silent;
  for (int i = 0; i < 1024; ++i) {
    silent.emplace_back(host->port());
    ASSERT_TRUE(silent.back().connected());
  }
  // A served connection that stays open is not silent: it is never closed to make room.
  Conn served(host->port());
  ASSERT_TRUE(served.send(request("GET", prefix)));
  auto first = served.read(30s);
  ASSERT_TRUE(first) << "a page request at the cap was not answered";
  EXPECT_EQ(first->status, 200);
  for (int round = 0; round < 3; ++round) {
    Conn page(host->port());
    ASSERT_TRUE(page.send(request("GET", prefix)));
    auto answer = page.read(30s);  // only a guard against a hang
    ASSERT_TRUE(answer) << "round " << round;
    EXPECT_EQ(answer->status, 200);
  }
  // Room was made from the oldest silent connections; the newest silent ones and the served one are still open.
  EXPECT_TRUE(silent.front().closed_by_host(10s));
  EXPECT_FALSE(silent.back().closed_by_host(10ms));
  ASSERT_TRUE(served.send(request("GET", prefix)));
  auto again = served.read(30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(PageHostLoadTest, AConnectionThatSendsNoHeadIsClosedAfterTheHeadDeadline) {
  start_host([](PageHostOptions& o) {
    o.head_timeout = 300ms;
    o.idle_timeout = 60s;
  });
  // Never a byte, part of a head, and a whole head after which the connection idles: only the last is kept for
  // the idle time.
  Conn silent(host->port());
  Conn partial(host->port());
  ASSERT_TRUE(partial.send("GET / HT"));
  Conn served(host->port());
  ASSERT_TRUE(served.send(request("GET", prefix)));
  auto page = served.read();
  ASSERT_TRUE(page);
  EXPECT_TRUE(silent.closed_by_host(10s));
  EXPECT_TRUE(partial.closed_by_host(10s));
  EXPECT_FALSE(served.closed_by_host(600ms));
}

TEST_F(PageHostLoadTest, ManyKeepAliveClientsAreAllAnswered) {
  LoopThread loop;
  std::vector<Conn> clients;
  for (int i = 0; i < 256; ++i) {
    clients.emplace_back(host->port());
    ASSERT_TRUE(clients.back().connected());
  }
  for (int round = 0; round < 4; ++round) {
    // Every client asks before any is read: all 256 wait on the host at once.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i].send(request("POST", prefix + "ipc/echo", "", fmt::format("{}", i))));
    }
    int answered = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto answer = clients[i].read(30s);
      ASSERT_TRUE(answer) << "client " << i << " round " << round;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, fmt::format("{}", i));
      answered += answer->status == 200;
    }
    EXPECT_EQ(answered, 256);
  }
}

TEST_F(PageHostLoadTest, RefusesMalformedAndOversizedRequestsFromTheHead) {
  const std::string ipc = prefix + "ipc/echo";
  const std::string wrong = "/w/" + std::string(64, '0') + "/ipc/echo";
  struct Case {
    std::string name, raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"length and chunked",
       request("POST", ipc, "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 400},
      {"length that is not a number", request("POST", ipc, "Content-Length: abc\r\n"), 400},
      {"repeated length", request("POST", ipc, "Content-Length: 2\r\nContent-Length: 2\r\n", "{}"), 400},
      {"length list", request("POST", ipc, "Content-Length: 2, 2\r\n", "{}"), 400},
      {"negative length", request("POST", ipc, "Content-Length: -1\r\n"), 400},
      {"other transfer coding", request("POST", ipc, "Transfer-Encoding: gzip\r\n"), 400},
      {"repeated host", request("GET", prefix, fmt::format("Host: {}\r\n", authority)), 400},
      {"repeated origin", request("POST", ipc, "Origin: http://evil.example\r\n", "{}"), 400},
      {"head too large", request("GET", prefix, "X-Filler: " + std::string(20000, 'a') + "\r\n"), 431},
      {"length over the limit", request("POST", ipc, "Content-Length: 9000000\r\n"), 413},
      {"body on a page request", request("GET", prefix, "Content-Length: 5\r\n", "hello"), 400},
      {"options", request("OPTIONS", prefix), 405},
      {"bad escape in the address", request("GET", prefix + "%zz"), 400},
      {"json nested too deeply", request("POST", ipc, "", std::string(200, '[') + std::string(200, ']')), 400},
      {"well-formed call", request("POST", ipc, "", "{}"), 503},  // no main loop runs in this test
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = exchange(c.raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_FALSE(answer->body.empty());
  }

  // The secret, Host and Origin are judged from the head: the refusal comes while the body is still unsent.
  const std::vector<std::pair<std::string, int>> unsent_bodies = {
      {request("POST", wrong, "Content-Length: 104857600\r\n"), 403},
      {request("POST", wrong, "Transfer-Encoding: chunked\r\n"), 403},
      {request("POST", ipc, "Content-Length: 104857600\r\n"), 413},
  };
  for (const auto& [raw, status] : unsent_bodies) {
    Conn c(host->port());
    ASSERT_TRUE(c.send(raw));
    auto answer = c.read(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
  }
  {
    Conn foreign(host->port());
    ASSERT_TRUE(
        foreign.send(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nOrigin: http://evil.example\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n",
                                 ipc, authority)));
    auto answer = foreign.read(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
  }

  // A chunked body over 8 MiB is cut off at the limit and the process stays about the same size.
  long before = rss_kib();
  Conn big(host->port());
  ASSERT_TRUE(big.send(request("POST", ipc, "Transfer-Encoding: chunked\r\n")));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, ' '));
  for (int i = 0; i < 16; ++i) {
    if (!big.send(chunk)) break;
  }
  auto answer = big.read(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  if (memory_is_measurable) {
    EXPECT_LT(rss_kib() - before, 4 * 1024) << "KiB grown";
  }
}

TEST_F(PageHostLoadTest, ServesOneExactRangeFromTheOpenFile) {
  std::string content(32044, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  murmia::testing::write_file(dir.path() / "audio/take.wav", content);
  struct Case {
    std::string name, range;
    int status;
    std::string content_range;
    std::uint64_t first, length;
  };
  std::string many = "bytes=0-";
  for (int i = 0; i < 2700; ++i) many += ",0-";
  const std::vector<Case> cases = {
      {"past the end is cut to the file", "bytes=0-99999999", 206, "bytes 0-32043/32044", 0, 32044},
      {"one byte", "bytes=0-0", 206, "bytes 0-0/32044", 0, 1},
      {"open end", "bytes=32000-", 206, "bytes 32000-32043/32044", 32000, 44},
      {"suffix", "bytes=-100", 206, "bytes 31944-32043/32044", 31944, 100},
      {"suffix longer than the file", "bytes=-99999", 206, "bytes 0-32043/32044", 0, 32044},
      {"first of several", "bytes=10-19,0-5", 206, "bytes 10-19/32044", 10, 10},
      {"thousands of ranges give one", many, 206, "bytes 0-32043/32044", 0, 32044},
      {"start past the end", "bytes=32044-", 416, "bytes */32044", 0, 0},
      {"empty suffix", "bytes=-0", 416, "bytes */32044", 0, 0},
      {"reversed is ignored", "bytes=5-2", 200, "", 0, 32044},
      {"unreadable is ignored", "bytes=abc", 200, "", 0, 32044},
      {"other unit is ignored", "items=0-1", 200, "", 0, 32044},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = exchange(request("GET", asset("take.wav"), "Range: " + c.range + "\r\n"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->headers["content-range"], c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(answer->body, content.substr(c.first, c.length));
      EXPECT_EQ(answer->headers["content-type"], "audio/wav");
    }
  }
  // The host gives no validators, so no If-Range can match: the whole file comes back instead of the part.
  for (const std::string if_range : {"\"abc\"", "W/\"abc\"", "Wed, 16 Dec 2026 10:00:00 GMT", ""}) {
    SCOPED_TRACE(if_range);
    auto answer = exchange(request("GET", asset("take.wav"), "Range: bytes=4-7\r\nIf-Range: " + if_range + "\r\n"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.count("content-range"), 0u);
    EXPECT_EQ(answer->body.size(), content.size());
    EXPECT_TRUE(answer->body == content);
  }
  auto head = exchange(request("HEAD", asset("take.wav")), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], "32044");

  // A large sparse file: one byte comes back without the file passing through memory.
  { std::ofstream sparse(dir.path() / "audio/long.wav"); }
  std::filesystem::resize_file(dir.path() / "audio/long.wav", std::uintmax_t(1) << 30);
  reset_peak_rss();
  long before = rss_kib();
  auto one = exchange(request("GET", asset("long.wav"), "Range: bytes=536870912-536870912\r\n"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->headers["content-range"], "bytes 536870912-536870912/1073741824");
  EXPECT_EQ(one->body, std::string(1, '\0'));
  if (memory_is_measurable) {
    EXPECT_LT(rss_kib("VmHWM:") - before, 8 * 1024) << "KiB peak growth";
  }
}

TEST_F(PageHostLoadTest, FilesInTheScopeThatAreNotAudioCannotRun) {
  murmia::testing::write_file(dir.path() / "audio/page.html", "<script>parent.owned = 1</script>");
  murmia::testing::write_file(dir.path() / "audio/image.svg",
                              "<svg xmlns='http://www.w3.org/2000/svg'><script>parent.owned=1</script></svg>");
  murmia::testing::write_file(dir.path() / "audio/take.wav", "RIFF");
  murmia::testing::write_file(dir.path() / "audio/line\r\nbreak.wav", "RIFF");
  std::filesystem::create_directories(dir.path() / "audio/fifo");
  ASSERT_EQ(::mkfifo((dir.path() / "audio/pipe.wav").c_str(), 0600), 0);
  struct Case {
    std::string file;
    int status;
    std::string type, disposition;
  };
  const std::vector<Case> cases = {
      {"page.html", 200, "application/octet-stream", "attachment"},
      {"image.svg", 200, "application/octet-stream", "attachment"},
      {"take.wav", 200, "audio/wav", ""},
      {"line\r\nbreak.wav", 200, "audio/wav", ""},
      {"pipe.wav", 404, "application/json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto answer = exchange(request("GET", asset(c.file)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_EQ(answer->headers["content-type"], c.type);
    EXPECT_EQ(answer->headers["content-disposition"], c.disposition);
    if (c.status == 200) {
      EXPECT_EQ(answer->headers["content-security-policy"], "sandbox");
    }
  }
}

TEST_F(PageHostLoadTest, ListenersLiveWithTheirStreamNotWithPageAnswers) {
  std::optional<Conn> stream(std::in_place, host->port());
  ASSERT_TRUE(stream->send(request("GET", prefix + "events?stream=page1")));
  std::string got;
  ASSERT_TRUE(stream->read_some(got, 5s));
  ASSERT_NE(got.find("text/event-stream"), std::string::npos);
  // The listen call is a framework command, answered without the main loop.
  auto listen = exchange(request("POST", prefix + "ipc/plugin:event|listen", "",
                                 R"({"event":"x://y","target":{"kind":"Any"},"handler":0,"stream":"page1"})"));
  ASSERT_TRUE(listen);
  ASSERT_EQ(listen->status, 200);
  // The index fallback for a missing path and a HEAD of the page are page answers; the listener stays.
  ASSERT_EQ(exchange(request("GET", prefix + "missing/path"))->status, 200);
  ASSERT_EQ(exchange(request("HEAD", prefix), true)->status, 200);
  ASSERT_TRUE(host->emit_to("main", "x://y", R"({"n":1})"));
  got.clear();
  while (got.find(R"("payload":{"n":1})") == std::string::npos) ASSERT_TRUE(stream->read_some(got, 5s)) << got;

  // The page goes: its listener goes with its stream, and a new page's stream gets only its own events.
  stream.emplace(host->port());
  ASSERT_TRUE(stream->send(request("GET", prefix + "events?stream=page2")));
  got.clear();
  ASSERT_TRUE(stream->read_some(got, 5s));
  ASSERT_TRUE(host->emit_to("main", "x://y", R"({"n":2})"));
  got.clear();
  stream->read_some(got, 500ms);
  EXPECT_EQ(got.find(R"({"n":2})"), std::string::npos) << got;
}

TEST_F(PageHostLoadTest, EventQueueIsBoundedByBytesAndReportsOverflow) {
  auto listen =
      exchange(request("POST", prefix + "ipc/plugin:event|listen", "", R"({"event":"big://one","stream":"s1"})"));
  ASSERT_EQ(listen->status, 200);
  // No stream reads: 128 KiB events pile up until the byte bound, long before the count bound.
  const std::string payload = "\"" + std::string(128 * 1024, 'x') + "\"";
  long before = rss_kib();
  int accepted = 0;
  std::optional<std::string> failure;
  for (int i = 0; i < 5000 && !failure; ++i) {
    auto sent = host->emit_to("main", "big://one", payload);
    if (sent) {
      ++accepted;
    } else {
      failure = sent.error();
    }
  }
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("full"), std::string::npos) << *failure;
  EXPECT_LT(accepted, 200);
  if (memory_is_measurable) {
    EXPECT_LT(rss_kib() - before, 64 * 1024) << "KiB grown";
  }
  // The listener survives the dropped stream, so the page's reconnect still gets events.
  EXPECT_TRUE(host->emit_to("main", "big://one", "1"));
}

TEST_F(PageHostLoadTest, ABlockedMainLoopGetsABusyAnswerAndTheCallNeverRuns) {
  // The main loop is not running: the call waits its bounded time, then the page hears why.
  auto answer = exchange(request("POST", prefix + "ipc/echo", "", "{}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"("the program is busy: command echo did not start in time")");
  MainLoop::instance().drain();
  EXPECT_EQ(calls_run, 0);
  // Host-side commands do not wait for the loop at all.
  EXPECT_EQ(exchange(request("POST", prefix + "ipc/plugin:app|version", "", "{}"))->status, 200);
}

TEST_F(PageHostLoadTest, StopsRightAfterStart) {
  for (int i = 0; i < 200; ++i) {
    start_host([](PageHostOptions&) {});
    host->stop();
  }
}

// The program itself, ended by SIGTERM the moment it has printed its address, as a session manager would. A run
// that has not ended after the hang guard is a hang and fails the test; one that ends cleanly but later than 2 s
// (a loaded machine) is only slow: counted and reported, not a failure.
TEST(ProgramStops, TwoHundredStartsEachEndCleanlyRightAfterTheAddress) {
  constexpr auto hang_guard = 30s;
  constexpr auto prompt = 2s;
  const std::string program = (current_exe().parent_path().parent_path() / "murmia").string();
  struct Run {
    pid_t pid;
    FILE* out;
  };
  // One program runs per user and data folder, so each start gets folders of its own (made before the fork).
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / fmt::format("murmia-stops-{}", ::getpid());
  std::atomic<int> next_folder{0};
  auto launch = [&]() -> Run {
    const std::filesystem::path own = root / std::to_string(next_folder++);
    std::filesystem::create_directories(own / "runtime");
    std::filesystem::permissions(own / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const std::string appdata = (own / "appdata").string();
    const std::string runtime = (own / "runtime").string();
    std::vector<std::string> env_text{"APPDATA=" + appdata, "XDG_RUNTIME_DIR=" + runtime};
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("APPDATA=") && !entry.starts_with("XDG_RUNTIME_DIR=")) env_text.emplace_back(entry);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {-1, nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      char* argv[] = {const_cast<char*>("murmia"), const_cast<char*>("--autostart"), nullptr};
      ::execve(program.c_str(), argv, env.data());
      ::_exit(127);
    }
    ::close(out[1]);
    return {pid, ::fdopen(out[0], "r")};
  };
  constexpr int batch = 8;
  struct End {
    bool printed = false;
    bool hung = false;  // still running at the hang guard, then killed
    bool exited_cleanly = false;
    Clock::duration took{};  // from SIGTERM to the end
  };
  std::vector<End> ends(200);
  for (int start = 0; start < 200; start += batch) {
    std::vector<std::thread> threads;
    for (int i = 0; i < batch; ++i) {
      threads.emplace_back([&, index = start + i] {
        End& end = ends[index];
        Run run = launch();
        if (run.pid <= 0 || !run.out) return;
        char line[512] = {};
        end.printed = std::fgets(line, sizeof line, run.out) != nullptr &&
                      std::string(line).starts_with("Murmia main window: http://127.0.0.1:");
        ::kill(run.pid, SIGTERM);
        const auto asked = Clock::now();
        int status = 0;
        while (::waitpid(run.pid, &status, WNOHANG) == 0) {
          if (Clock::now() - asked > hang_guard) {
            end.hung = true;
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, &status, 0);
            break;
          }
          std::this_thread::sleep_for(5ms);
        }
        end.took = Clock::now() - asked;
        std::fclose(run.out);
        end.exited_cleanly = !end.hung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      });
    }
    for (auto& t : threads) t.join();
  }
  int unprinted = 0, hung = 0, unclean = 0, slow = 0;
  Clock::duration slowest{};
  for (const End& end : ends) {
    unprinted += !end.printed;
    hung += end.hung;
    unclean += !end.hung && !end.exited_cleanly;
    if (!end.hung && end.took >= prompt) ++slow;
    if (!end.hung) slowest = std::max(slowest, end.took);
  }
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf("200 starts: %d hung, %d ended uncleanly, %d slow (over 2 s), the slowest clean end after %lld ms\n", hung,
              unclean, slow, static_cast<long long>(slowest_ms));
  ::testing::Test::RecordProperty("slow_ends", slow);
  ::testing::Test::RecordProperty("slowest_end_ms", static_cast<int>(slowest_ms));
  EXPECT_EQ(unprinted, 0) << "runs that did not print their address";
  EXPECT_EQ(hung, 0) << "runs still going " << hang_guard.count() << " s after SIGTERM";
  EXPECT_EQ(unclean, 0) << "runs that ended with a status other than 0";
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace murmia::platform
