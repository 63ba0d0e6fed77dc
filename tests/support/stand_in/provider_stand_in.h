// A provider stand-in on 127.0.0.1: a small HTTPS/1.1 server with a certificate made by the test, that records
// every request byte for byte and answers through a scripted handler. It can also stall, reset, close during
// the TLS handshake (or after an answer, with or without the TLS close_notify alert) or answer with a certificate
// the client does not trust.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace murmia::testing {

// Keys and certificates made once per test program with the openssl tool.
struct TestCertificates {
  std::string ca_file;      // the CA the client is told to trust
  std::string server_cert;  // signed by that CA, for 127.0.0.1
  std::string server_key;
  std::string rogue_cert;  // self-signed, unknown to the client
  std::string rogue_key;
  static const TestCertificates& get();
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::uint64_t connection = 0;  // the server's number of the TCP connection it came on
  std::chrono::steady_clock::time_point head_at;  // when its head had arrived whole, before the body
  std::optional<std::string> header(const std::string& lower_name) const;
};

class StandInConnection;

struct StandInResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the handler does with one request. Returning a response writes it with Content-Length.
using StandInHandler = std::function<std::optional<StandInResponse>(const RecordedRequest&, StandInConnection&)>;

class StandInConnection {
 public:
  virtual ~StandInConnection() = default;
  virtual void write_raw(const std::string& bytes) = 0;
  // Closes with a TCP reset.
  virtual void reset() = 0;
  // Closes the socket once the handler returns, without ending the TLS session first.
  virtual void finish() = 0;
  // Ends the TLS session with its close_notify alert, then closes like `finish`.
  virtual void close_notify() = 0;
  // Blocks until the stand-in stops or `release()` is called: a stalled answer.
  virtual void stall() = 0;
};

// An answer with a JSON body (its Content-Type added after `headers`).
inline StandInResponse json_answer(int status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return StandInResponse{status, std::move(headers), std::move(body)};
}

// Sends `head` and ends the connection before the head's blank line: with a TLS close_notify, or a plain close.
StandInHandler cut_head_handler(std::string head, bool close_notify);

class ProviderStandIn {
 public:
  enum class Mode { tls, rogue_tls, close_during_handshake };
  explicit ProviderStandIn(StandInHandler handler, Mode mode = Mode::tls);
  ~ProviderStandIn();

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  int port() const { return port_; }
  std::vector<RecordedRequest> requests();
  std::uint64_t connections() const { return connections_.load(); }
  // Connections the client has closed (or that ended) so far; waits up to 10 s for at least `n`.
  bool wait_for_closed(std::uint64_t n);
  std::uint64_t closed() const { return closed_.load(); }
  // Lets stalled handlers go on.
  void release();
  // From now on request bodies are read and dropped as they arrive, and recorded empty: a bench that measures
  // the client's memory is then not charged for the server's copy of an upload.
  void drop_bodies() { drop_bodies_ = true; }
  // Waits (real time, bounded) until `n` requests have arrived.
  bool wait_for_requests(std::size_t n);

  struct Impl;

 private:
  void accept_loop();
  void serve(int fd, std::uint64_t number);

  StandInHandler handler_;
  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drop_bodies_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  void* ssl_ctx_ = nullptr;
};

// A port on 127.0.0.1 that nothing listens on.
int refused_port();

}  // namespace murmia::testing
