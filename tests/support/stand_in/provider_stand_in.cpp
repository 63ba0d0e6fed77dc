#include "support/stand_in/provider_stand_in.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/testing/hang_guard.h"
#include "support/stand_in/stand_in_socket.h"

namespace murmia::testing {

namespace net = stand_in_socket;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  // A string of blanks alone ends with a == b and gives an empty string.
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
    // Any other status still gets a reason, so the status line keeps its usual form.
    default:
      return "Status";
  }
}

}  // namespace

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test certificates: " + what);
}

// RSA, not P-256: Wine's certificate chain check and its TLS handshake reject an ECDSA signature whose r or s is
// shorter than the curve's 32 bytes (about one signature in a hundred), which failed a whole day's runs at once
// when the day's certificates held such a signature. RSA signatures are always of the key's length.
Key new_key() {
  Key key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) fail("no RSA key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) fail(fmt::format("extension {} = {}", OBJ_nid2sn(nid), value));
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A version 3 certificate for `common_name`, valid from an hour ago for three days, signed by `issuer` (itself when
// that is null). A CA may sign certificates; any other is a TLS server's for 127.0.0.1.
Certificate new_certificate(EVP_PKEY* key, const char* common_name, bool ca, X509* issuer, EVP_PKEY* issuer_key) {
  Certificate cert(X509_new(), &X509_free);
  static std::mt19937_64 serials{std::random_device{}()};
  // The field counts from zero: 2 means version 3.
  X509_set_version(cert.get(), 2);
  // The shift clears the top bit, which keeps the serial below 2^63.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serials() >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // The shared folder is chosen by the current day, so its certificates are at most one day old
  // when picked and have about two days left.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  // The issuer name is copied from the signer's subject. A self-signed certificate is its own
  // signer, so its subject must be filled in before this.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // "hash" is computed from the public key, which must be set by now. The authority identifier
  // below is taken from the issuer's subject identifier, so a CA needs this extension before it
  // can issue.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // The address also as a DNS name: libcurl over Schannel matches a host only against the DNS names.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:127.0.0.1");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted because no cipher is
// given.
void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(file.string().c_str(), "w");
  if (!out) fail("cannot write " + file.string());
  const bool written = cert ? PEM_write_bio_X509(out, cert) == 1
                            : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the result is checked, since fail() throws.
  BIO_free(out);
  if (!written) fail("cannot write " + file.string());
}

// Makes the five files in `dir`: the CA, the server's key and certificate signed by it, and a self-signed pair
// for 127.0.0.1 that the client does not know.
void make_certificates(const std::filesystem::path& dir) {
  const auto ca_key = new_key();
  const auto ca = new_certificate(ca_key.get(), "Murmia Test CA", true, nullptr, nullptr);
  const auto server_key = new_key();
  const auto server = new_certificate(server_key.get(), "127.0.0.1", false, ca.get(), ca_key.get());
  const auto rogue_key = new_key();
  const auto rogue = new_certificate(rogue_key.get(), "127.0.0.1", false, nullptr, nullptr);
  write_pem(dir / "ca.pem", ca.get(), nullptr);
  write_pem(dir / "server.pem", server.get(), nullptr);
  write_pem(dir / "server.key", nullptr, server_key.get());
  write_pem(dir / "rogue.pem", rogue.get(), nullptr);
  write_pem(dir / "rogue.key", nullptr, rogue_key.get());
}

}  // namespace

// Every test case runs in its own process, so the certificates are made once and shared through a folder of
// the temporary directory (one per day); parallel processes race only for the final rename.
const TestCertificates& TestCertificates::get() {
  // A local static, so the lambda runs once per process even when several threads ask at the same
  // time.
  static const TestCertificates certs = [] {
    namespace fs = std::filesystem;
    // One folder per day: the certificates last three days, and a folder in use is never replaced. The "v3" names
    // the kind of certificates made, so that a changed kind never takes an older folder.
    const auto day =
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() /
        24;
    const fs::path shared =
        fs::temp_directory_path() / fmt::format("murmia-test-certs-v3-{}-{}", net::user_tag(), day);
    std::error_code ec;
    // One file stands for all five: the folder gets its shared name only once it is complete.
    if (!fs::exists(shared / "rogue.pem", ec)) {
      std::random_device random;
      // The staging folder sits beside the shared one, so the rename stays within one file system
      // and other processes see either no folder or a full one.
      const fs::path staging =
          fs::temp_directory_path() / fmt::format("murmia-test-certs-{:08x}{:08x}", random(), random());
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

// serve() stores header names in lower case, so another spelling finds nothing. Of repeated
// headers the first is returned.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

int refused_port() { return net::unused_port(); }

ProviderStandIn::ProviderStandIn(StandInHandler handler, Mode mode) : handler_(std::move(handler)), mode_(mode) {
  const auto& certs = TestCertificates::get();
  // In this mode serve() returns before it touches TLS, so no context is made.
  if (mode_ != Mode::close_during_handshake) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The rogue certificate is not signed by the test CA, so a client that trusts only `ca_file`
    // refuses it.
    const bool rogue = mode_ == Mode::rogue_tls;
    if (SSL_CTX_use_certificate_file(ctx, (rogue ? certs.rogue_cert : certs.server_cert).c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (rogue ? certs.rogue_key : certs.server_key).c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("stand-in certificate could not be loaded");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = net::listen_loopback(port_);
  // Started last, because accept_loop() uses the listening socket from its first step.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ProviderStandIn::~ProviderStandIn() {
  // Set before anything is woken, so that the acceptor and stalled handlers see it when they look.
  stopping_ = true;
  release();
  net::close_listener(listen_fd_, port_);
  // Once the acceptor has ended, no socket or thread is added, so the two loops below see them
  // all.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shut down, not closed: a blocked read returns, and the serving thread still closes its own
    // socket.
    for (const auto fd : open_fds_) net::shut_down(fd);
  }
  for (auto& t : threads_) t.join();
  // Freed after the joins, since the serving threads create their connections from it.
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string ProviderStandIn::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> ProviderStandIn::requests() {
  // The caller gets a copy, so it can read on while connections add requests.
  std::lock_guard lock(mutex_);
  return requests_;
}

void ProviderStandIn::release() {
  {
    std::lock_guard lock(mutex_);
    // The flag is not cleared again, so a later stall() returns at once.
    released_ = true;
  }
  cv_.notify_all();
}

bool ProviderStandIn::wait_for_closed(std::uint64_t n) {
  std::unique_lock lock(mutex_);
  // `n` is a total since the start, not a number of further closes. The result is false when the
  // guard time runs out first.
  return cv_.wait_for(lock, platform::probes::hang_guard, [&] { return closed_.load() >= n; });
}

bool ProviderStandIn::wait_for_requests(std::size_t n) {
  std::unique_lock lock(mutex_);
  // A request counts once its body has been read, before its handler runs.
  return cv_.wait_for(lock, platform::probes::hang_guard, [&] { return requests_.size() >= n; });
}

void ProviderStandIn::accept_loop() {
  while (!stopping_) {
    const auto fd = net::accept_connection(listen_fd_);
    // The accept may have ended because the destructor closed the listener, so the flag is read
    // again before the socket is used.
    if (stopping_) {
      if (fd != net::no_socket) net::close_socket(fd);
      return;
    }
    if (fd == net::no_socket) continue;
    const auto number = ++connections_;
    std::lock_guard lock(mutex_);
    // Listed before its thread starts, so that thread's own removal finds it.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

namespace {

// The handler's hold on its connection. Both `ssl_` and `fd_` are borrowed from serve(), which
// frees the one and closes the other unless reset() already has. `closed_` means the socket is
// gone; `finished_` only that no further request will be served.
class TlsConnection final : public StandInConnection {
 public:
  TlsConnection(SSL* ssl, net::Socket fd, std::function<void()> stall, std::function<void()> forget)
      : ssl_(ssl), fd_(fd), stall_(std::move(stall)), forget_(std::move(forget)) {}
  void write_raw(const std::string& bytes) override {
    // After a reset the socket number may belong to another connection, so nothing more is
    // written.
    if (!closed_ && !bytes.empty()) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  void reset() override {
    // Taken off the list before closing, or the destructor could shut down a reused socket number.
    forget_();
    net::close_with_reset(fd_);
    closed_ = true;
  }
  void stall() override { stall_(); }
  void finish() override { finished_ = true; }
  void close_notify() override {
    // Sends the TLS closing alert, so the client sees an orderly end; finish() alone ends the
    // connection without it.
    if (!closed_) SSL_shutdown(ssl_);
    finished_ = true;
  }
  bool closed() const { return closed_; }
  bool finished() const { return finished_; }

 private:
  SSL* ssl_;
  net::Socket fd_;
  std::function<void()> stall_;
  std::function<void()> forget_;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace

void ProviderStandIn::serve(net::Socket fd, std::uint64_t number) {
  if (mode_ == Mode::close_during_handshake) {
    char buf[4096];
    (void)net::receive(fd, buf, sizeof buf);  // the client's hello, then a clean close
    net::shut_down(fd);
    net::close_socket(fd);
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, static_cast<int>(fd));
  const auto forget = [this, fd] {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  };
  TlsConnection conn(
      ssl, fd,
      [this] {
        std::unique_lock lock(mutex_);
        // Stopping ends the wait too, so the destructor can join a thread whose handler is
        // stalled.
        cv_.wait(lock, [&] { return released_ || stopping_.load(); });
      },
      forget);
  // A failed handshake, such as a client refusing the certificate, goes straight to the clean-up
  // and still counts as a closed connection.
  if (SSL_accept(ssl) == 1) {
    // Outlives the single request: bytes read beyond one request are the start of the next.
    std::string buffer;
    char chunk[16384];
    const auto fill = [&]() {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      // A close by the client, an error and the destructor's shutdown all end up here and end the
      // connection.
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
      // Taken when the head is complete, before the rest of the body is awaited.
      req.head_at = std::chrono::steady_clock::now();
      const std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      std::size_t pos = head.find("\r\n");
      const std::string line = head.substr(0, pos);
      const auto sp1 = line.find(' ');
      // In "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, so the target is the 5 characters
      // from position 5.
      const auto sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // `pos` stays on the line break before the next header. A head with no headers has none, and
      // the loop is skipped.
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
          // With a length of 10 and 4 bytes buffered, this takes 4, reads more, then takes 6 and
          // leaves the rest for the next request.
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
        // Recorded before the handler is called, so a test can wait for a request whose handler
        // stalls.
        requests_.push_back(req);
      }
      cv_.notify_all();
      // Called without the lock, because stall() and reset() take it themselves.
      auto response = handler_(req, conn);
      // After a reset there is nothing to write to. A handler that finished but returned a
      // response still gets it sent, and the loop ends below.
      if (conn.closed() || (conn.finished() && !response)) goto done;
      if (response) {
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response->status, reason_of(response->status));
        bool has_length = false;
        for (const auto& [n, v] : response->headers) {
          out += n + ": " + v + "\r\n";
          // A length or transfer encoding set by the handler is kept, so it can announce a length
          // that differs from the body.
          if (lower(n) == "content-length" || lower(n) == "transfer-encoding") has_length = true;
        }
        // The connection stays open after the response, so the client needs the length to know
        // where the body ends.
        if (!has_length && req.method != "HEAD") out += fmt::format("Content-Length: {}\r\n", response->body.size());
        out += "\r\n";
        if (req.method != "HEAD") out += response->body;
        conn.write_raw(out);
      }
      if (stopping_ || conn.finished()) break;
    }
  }
done:
  // Freeing the SSL leaves the socket open, since SSL_set_fd does not hand over its ownership.
  SSL_free(ssl);
  // After a reset the socket is already closed and off the list.
  if (!conn.closed()) {
    forget();
    net::close_socket(fd);
  }
  {
    std::lock_guard lock(mutex_);
    // Counted after the socket is closed, so wait_for_closed() does not return early. The lock
    // keeps the change from falling between a waiter's check and its sleep, where the notification
    // would be missed.
    ++closed_;
  }
  cv_.notify_all();
}

// Sends `head` exactly as given, then returns no response, so serve() ends the connection.
// `close_notify` chooses between an orderly TLS end and a bare close.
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
