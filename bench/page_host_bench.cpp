// Page host figures: commands answered per second at 1, 32 and 256 keep-alive clients (a trivial command that
// goes through the access check, the main-thread loop and back), each beside a plain event-driven reference
// server and node's plain http server measured in the same run on the same machine, in six turns of a second
// each with the order turned round every turn, the medians compared (aim: at 1 client at least node's rate),
// and the time from starting the program to the main page's
// first paint in headless Chromium (measured by page_host_first_paint.mjs against the test host).
// bench_main's last line then reads {"BM_Commands/1/host_commands_per_second": ..., ".../ratio": ..., ...}.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/main_loop.h"
#include "platform/os.h"
#include "platform/page_host.h"
#include "ui_config/page_serving.h"
#include "ui_config/startup_context.h"

namespace {

using namespace murmia;

double first_paint_ms = -1;

// One host and one running main-thread loop for every run of the benchmark; torn down at exit, before the loop
// itself is destroyed.
struct HostFixture {
  std::shared_ptr<const ui_config::StartupContext> context;
  std::unique_ptr<platform::PageHost> host;
  std::thread loop;
  std::string path;
  std::string error;

  static HostFixture& get() {
    static HostFixture* fixture = [] {
      auto* f = new HostFixture;
      f->context = std::make_shared<const ui_config::StartupContext>(
          ui_config::build_startup_context(ui_config::embedded_assets()));
      ui_config::PageServingOptions serving;
      serving.invoke_handler = [](platform::Invoke& call) {
        if (call.command != "get_session_state") return false;
        call.resolver.resolve(R"({"kind":"idle"})");
        return true;
      };
      auto host = platform::PageHost::start(ui_config::page_host_options(f->context, std::move(serving)));
      if (!host) {
        f->error = host.error();
        return f;
      }
      f->host = std::move(*host);
      std::string url = f->host->add_window("main", "");
      f->path = url.substr(url.find("/w/")) + "ipc/get_session_state";
      platform::MainLoop::instance();
      f->loop = std::thread([] { platform::MainLoop::instance().run(); });
      std::atexit([] {
        HostFixture& me = get();
        (void)platform::MainLoop::instance().post([] { platform::MainLoop::instance().quit(0); });
        me.loop.join();
        me.host->stop();
      });
      return f;
    }();
    return *fixture;
  }
};

// The reference: a plain single-threaded Beast server that answers every request at once, with no checks.
class ReferenceServer {
 public:
  ReferenceServer() {
    namespace net = boost::asio;
    net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
    port = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ReferenceServer() {
    boost::asio::post(io_, [this] {
      acceptor_.close();
      io_.stop();
    });
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
    void read() {
      req = {};
      boost::beast::http::async_read(socket, buffer, req, [self = shared_from_this()](auto ec, std::size_t) {
        if (ec) return;
        self->res = {boost::beast::http::status::ok, 11};
        self->res.set(boost::beast::http::field::content_type, "application/json");
        self->res.body() = R"({"kind":"idle"})";
        self->res.keep_alive(true);
        self->res.prepare_payload();
        boost::beast::http::async_write(self->socket, self->res, [self](auto ec, std::size_t) {
          if (!ec) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      socket.set_option(boost::asio::ip::tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->read();
      accept();
    });
  }
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// The reference the aim names: node's plain http server, started for the run and stopped after it. It answers
// every request with the same body once the request has been read, with no checks.
class NodeServer {
 public:
  NodeServer() {
    static const char* script =
        "const http=require('http');"
        "const s=http.createServer((q,r)=>{q.resume();q.on('end',()=>{"
        "r.writeHead(200,{'Content-Type':'application/json','Content-Length':15});r.end('{\"kind\":\"idle\"}');});});"
        "s.keepAliveTimeout=60000;"
        "s.listen(0,'127.0.0.1',()=>{process.stdout.write(s.address().port+'\\n');});"
        "process.stdin.on('end',()=>process.exit(0));process.stdin.resume();";
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      ::execlp("node", "node", "-e", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    char line[32] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof line) {
      const auto n = ::read(out[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    port = static_cast<std::uint16_t>(std::strtoul(line, nullptr, 10));
  }
  ~NodeServer() {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input does
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port = 0;  // 0 when node could not be started

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Keep-alive clients, a few threads each driving its share in rounds (every connection asks, then every one is
// read), for a fixed time; answers the commands answered per second.
double drive(std::uint16_t port, const std::string& path, int clients, std::chrono::milliseconds duration) {
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\nContent-Type: "
      "application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      path, port, port);
  std::atomic<long> answered{0};
  std::atomic<bool> failed{false};
  const int threads = std::min(clients, 8);
  auto deadline = std::chrono::steady_clock::now() + duration;
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    int share = clients / threads + (t < clients % threads ? 1 : 0);
    workers.emplace_back([&, share] {
      std::vector<int> fds;
      std::vector<std::string> pending(share);
      for (int i = 0; i < share; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failed = true;
        fds.push_back(fd);
      }
      char buf[8192];
      while (!failed && std::chrono::steady_clock::now() < deadline) {
        for (int fd : fds) {
          if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) failed = true;
        }
        for (std::size_t i = 0; i < fds.size() && !failed; ++i) {
          // One whole answer: the head, then its Content-Length.
          for (;;) {
            auto end = pending[i].find("\r\n\r\n");
            if (end != std::string::npos) {
              auto cl = pending[i].find("Content-Length: ");
              if (cl == std::string::npos || cl > end) cl = pending[i].find("content-length: ");
              std::size_t length = cl == std::string::npos || cl > end ? 0 : std::stoul(pending[i].substr(cl + 16));
              if (pending[i].size() >= end + 4 + length) {
                if (!pending[i].starts_with("HTTP/1.1 200")) failed = true;
                pending[i].erase(0, end + 4 + length);
                ++answered;
                break;
              }
            }
            ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
            if (n <= 0) {
              failed = true;
              break;
            }
            pending[i].append(buf, std::size_t(n));
          }
        }
      }
      for (int fd : fds) ::close(fd);
    });
  }
  for (auto& w : workers) w.join();
  if (failed) return -1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return double(answered) / seconds;
}

void BM_Commands(benchmark::State& state) {
  HostFixture& f = HostFixture::get();
  if (!f.host) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  ReferenceServer reference;
  NodeServer node;
  if (node.port == 0) {
    state.SkipWithError("node's http server could not be started");
    return;
  }
  // The three take turns, each turn starting with another of them, and each figure is the median of its turns:
  // one busy moment of a shared machine then falls on one turn of one server, not on the whole comparison.
  constexpr int turns = 6;
  constexpr auto turn_length = std::chrono::milliseconds(1000);
  const std::array<std::function<double()>, 3> servers = {
      [&] { return drive(f.host->port(), f.path, clients, turn_length); },
      [&] { return drive(reference.port, "/", clients, turn_length); },
      [&] { return drive(node.port, "/", clients, turn_length); },
  };
  std::array<std::vector<double>, 3> rates;
  for (auto _ : state) {
    for (int turn = 0; turn < turns; ++turn) {
      for (int k = 0; k < 3; ++k) {
        const int which = (turn + k) % 3;
        rates[which].push_back(servers[which]());
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(turns * 3 * turn_length).count());
  }
  for (const auto& r : rates) {
    if (std::find_if(r.begin(), r.end(), [](double v) { return v < 0; }) != r.end()) {
      state.SkipWithError("a client was refused or lost its connection");
      return;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double host_rate = median(rates[0]);
  const double reference_rate = median(rates[1]);
  const double node_rate = median(rates[2]);
  state.counters["host_commands_per_second"] = host_rate;
  state.counters["reference_commands_per_second"] = reference_rate;
  state.counters["ratio_to_reference"] = reference_rate > 0 ? host_rate / reference_rate : 0;
  state.counters["node_commands_per_second"] = node_rate;
  state.counters["ratio_to_node"] = node_rate > 0 ? host_rate / node_rate : 0;
}

void BM_FirstPaint(benchmark::State& state) {
  // build/bench/page_host_bench: the build folder is two up, the sources one further.
  const std::filesystem::path build_dir = platform::current_exe().parent_path().parent_path();
  const std::filesystem::path source_dir = build_dir.parent_path();
  std::string command = fmt::format("node {}/bench/page_host_first_paint.mjs {}/tests/murmia_page_test_host 5",
                                    source_dir.string(), build_dir.string());
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[64] = {};
    if (!pipe || !std::fgets(line, sizeof line, pipe.get())) {
      state.SkipWithError("first-paint measurement failed (node, chromium or the test host missing)");
      break;
    }
    first_paint_ms = std::strtod(line, nullptr);
    state.SetIterationTime(first_paint_ms / 1000.0);
  }
  state.counters["first_paint_ms"] = first_paint_ms;
}

}  // namespace

BENCHMARK(BM_Commands)->Arg(1)->Arg(32)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstPaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
