#include "support/stand_in/provider_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/sim/hang_guard.h"

namespace murmia::testing {
namespace {

void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

namespace {

// Makes the four files in `dir`.
void make_certificates(const std::filesystem::path& dir) {
  const auto p = [&](const char* name) { return (dir / name).string(); };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_or_throw(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 3 -subj '/CN=Murmia Test CA'", ec,
                           p("ca.key"), p("ca.pem")));
  run_or_throw(
      fmt::format("openssl req {} -keyout {} -out {} -subj '/CN=127.0.0.1'", ec, p("server.key"), p("server.csr")));
  write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  run_or_throw(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 3 -extfile {}",
                           p("server.csr"), p("ca.pem"), p("ca.key"), p("server.pem"), p("ext.cnf")));
  run_or_throw(fmt::format(
      "openssl req -x509 {} -keyout {} -out {} -days 3 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1", ec,
      p("rogue.key"), p("rogue.pem")));
}

}  // namespace

// Every test case runs in its own process, so the certificates are made once and shared through a folder of
// the temporary directory (one per day); parallel processes race only for the final rename.
const TestCertificates& TestCertificates::get() {
  static const TestCertificates certs = [] {
    namespace fs = std::filesystem;
    // One folder per day: the certificates last three days, and a folder in use is never replaced.
    const auto day =
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() /
        24;
    const fs::path shared = fs::temp_directory_path() / fmt::format("murmia-test-certs-{}-{}", ::getuid(), day);
    std::error_code ec;
    if (!fs::exists(shared / "rogue.pem", ec)) {
      const fs::path staging = fs::temp_directory_path() / fmt::format("murmia-test-certs-{}-{}", ::getpid(), ::rand());
      fs::create_directories(staging);
      make_certificates(staging);
      fs::rename(staging, shared, ec);
      if (ec) fs::remove_all(staging, ec);  // another process was faster: use its files
    }
    TestCertificates c;
    c.ca_file = (shared / "ca.pem").string();
    c.server_cert = (shared / "server.pem").string();
    c.server_key = (shared / "server.key").string();
    c.rogue_cert = (shared / "rogue.pem").string();
    c.rogue_key = (shared / "rogue.key").string();
    return c;
  }();
  return certs;
}

std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listening: connecting is refused
  return port;
}

ProviderStandIn::ProviderStandIn(StandInHandler handler, Mode mode) : handler_(std::move(handler)), mode_(mode) {
  // A client that hangs up must not kill the test program through a write to its socket.
  std::signal(SIGPIPE, SIG_IGN);
  const auto& certs = TestCertificates::get();
  if (mode_ != Mode::close_during_handshake) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const bool rogue = mode_ == Mode::rogue_tls;
    if (SSL_CTX_use_certificate_file(ctx, (rogue ? certs.rogue_cert : certs.server_cert).c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (rogue ? certs.rogue_key : certs.server_key).c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("stand-in certificate could not be loaded");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("stand-in could not listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ProviderStandIn::~ProviderStandIn() {
  stopping_ = true;
  release();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string ProviderStandIn::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> ProviderStandIn::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ProviderStandIn::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool ProviderStandIn::wait_for_closed(std::uint64_t n) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, platform::sim::hang_guard, [&] { return closed_.load() >= n; });
}

bool ProviderStandIn::wait_for_requests(std::size_t n) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, platform::sim::hang_guard, [&] { return requests_.size() >= n; });
}

void ProviderStandIn::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const auto number = ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

namespace {

class TlsConnection final : public StandInConnection {
 public:
  TlsConnection(SSL* ssl, int fd, std::function<void()> stall, std::function<void()> forget)
      : ssl_(ssl), fd_(fd), stall_(std::move(stall)), forget_(std::move(forget)) {}
  void write_raw(const std::string& bytes) override {
    if (!closed_ && !bytes.empty()) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  void reset() override {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    forget_();
    ::close(fd_);  // with a zero linger time the close sends a reset
    closed_ = true;
  }
  void stall() override { stall_(); }
  void finish() override { finished_ = true; }
  void close_notify() override {
    if (!closed_) SSL_shutdown(ssl_);
    finished_ = true;
  }
  bool closed() const { return closed_; }
  bool finished() const { return finished_; }

 private:
  SSL* ssl_;
  int fd_;
  std::function<void()> stall_;
  std::function<void()> forget_;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace

void ProviderStandIn::serve(int fd, std::uint64_t number) {
  if (mode_ == Mode::close_during_handshake) {
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);  // the client's hello, then a clean close
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  const auto forget = [this, fd] {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  };
  TlsConnection conn(
      ssl, fd,
      [this] {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return released_ || stopping_.load(); });
      },
      forget);
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    char chunk[16384];
    const auto fill = [&]() {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) goto done;
      }
      RecordedRequest req;
      req.connection = number;
      req.head_at = std::chrono::steady_clock::now();
      const std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      std::size_t pos = head.find("\r\n");
      const std::string line = head.substr(0, pos);
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      while (pos != std::string::npos) {
        const auto next = head.find("\r\n", pos + 2);
        const std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = h.find(':');
        if (colon != std::string::npos) req.headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
        pos = next;
      }
      std::size_t length = 0;
      if (auto cl = req.header("content-length")) length = std::stoul(*cl);
      if (drop_bodies_.load()) {
        // Read and let go piece by piece: the stand-in holds no more than a piece of it at any time.
        for (std::size_t left = length;;) {
          const std::size_t take = std::min(left, buffer.size());
          buffer.erase(0, take);
          left -= take;
          if (left == 0) break;
          if (!fill()) goto done;
        }
      } else {
        while (buffer.size() < length) {
          if (!fill()) goto done;
        }
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      auto response = handler_(req, conn);
      if (conn.closed() || (conn.finished() && !response)) goto done;
      if (response) {
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response->status, reason_of(response->status));
        bool has_length = false;
        for (const auto& [n, v] : response->headers) {
          out += n + ": " + v + "\r\n";
          if (lower(n) == "content-length" || lower(n) == "transfer-encoding") has_length = true;
        }
        if (!has_length && req.method != "HEAD") out += fmt::format("Content-Length: {}\r\n", response->body.size());
        out += "\r\n";
        if (req.method != "HEAD") out += response->body;
        conn.write_raw(out);
      }
      if (stopping_ || conn.finished()) break;
    }
  }
done:
  SSL_free(ssl);
  if (!conn.closed()) {
    forget();
    ::close(fd);
  }
  {
    std::lock_guard lock(mutex_);
    ++closed_;
  }
  cv_.notify_all();
}

StandInHandler cut_head_handler(std::string head, bool close_notify) {
  return [head = std::move(head), close_notify](const RecordedRequest&, StandInConnection& conn) {
    conn.write_raw(head);
    if (close_notify) {
      conn.close_notify();
    } else {
      conn.finish();
    }
    return std::optional<StandInResponse>();
  };
}

}  // namespace murmia::testing
