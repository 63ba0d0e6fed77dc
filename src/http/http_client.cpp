/*
 * Sends HTTP/1.1 requests through libcurl and returns the response once its head is complete,
 * leaving the body to be pulled frame by frame. A send borrows a lane from the client's pool and
 * ties it to a transfer object that owns the buffers and callbacks libcurl uses. The pump drives
 * this transfer on the caller's thread, first until the head is there, later until body bytes are
 * pending. Destroying the transfer, with its response or on an early return, detaches the lane and
 * offers it back to the pool. A cancel may come from another thread and reaches the pump through
 * shared wake state.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/socket_error.h"
#include "platform/text.h"

namespace murmia::http {
namespace {

constexpr std::string_view log_target = "murmia_lib::http";
// Idle connections kept per client. libcurl has no per-host knob, so each pooled lane keeps at most one
// connection and the pool keeps at most this many lanes: never more than two idle connections per host.
constexpr std::size_t max_idle_lanes = 2;

// libcurl needs its global setup before other calls. call_once makes concurrent builders wait
// until the first has finished it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long clamp_ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // libcurl reads 0 as "no limit": the shortest limit it can express is 1 ms.
  if (ms < 1) return 1;
  // Matters where long has 32 bits: 30 days are 2,592,000,000 ms, above the maximum of
  // 2,147,483,647.
  if (ms > LONG_MAX) return LONG_MAX;
  return static_cast<long>(ms);
}

// Accepts 0x21 to 0x7E without the colon. A colon would end the name early, and a space or line
// break would change the header line.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Header values may hold visible characters, spaces, tabs and bytes of UTF-8; a control character would let a
// value (an API key, say) add header lines of its own.
bool valid_header_value(std::string_view value) {
  // The loop variable has to be unsigned: as a negative char, a UTF-8 byte would count as a
  // control character.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// For bad arguments and setup failures; map_error also uses it for some codes while no connection
// was ready.
HttpError builder_error(std::string cause) {
  HttpError e;
  e.chain = {"builder error", std::move(cause)};
  e.builder = true;
  return e;
}

// The file of a file body could not be opened (nothing was sent) or read while it went out.
HttpError body_file_error(std::string cause, bool before_sending) {
  // The flag is true when send could not open the file, and false when reading failed later, after
  // part of the body may have gone out.
  HttpError e;
  e.chain = {"the request body could not be read", std::move(cause)};
  e.builder = before_sending;
  return e;
}

}  // namespace

const std::string& HttpError::text() const {
  // The function returns a reference, so an empty chain needs a string that outlives the call.
  static const std::string empty;
  return chain.empty() ? empty : chain.front();
}

// Joins from the outermost text inwards: "builder error" and "invalid header name" give "builder
// error: invalid header name".
std::string error_chain_text(const HttpError& error) {
  std::string out;
  for (std::size_t i = 0; i < error.chain.size(); ++i) {
    if (i > 0) out += ": ";
    out += error.chain[i];
  }
  return out;
}

// One multi handle with one easy handle: the multi keeps the lane's connection between requests.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either handle may come back null. take_lane checks both, and the destructor copes with a
  // half-made lane.
  Lane() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Lane() {
    // The easy handle must already have left the multi; the transfer's destructor sees to that
    // before it returns the lane.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
};

// Held by the client and by each running transfer, so the pool outlives the client while a
// response still has a lane to return.
struct HttpClient::Impl {
  HttpClientOptions options;
  std::mutex mutex;
  // Guarded by the mutex. The options need no lock, as they are set in build and only read
  // afterwards.
  std::vector<std::unique_ptr<Lane>> idle;

  std::unique_ptr<Lane> take_lane() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The lane returned last is the likeliest to have a connection still open. Its host is not
        // considered: libcurl opens a new connection when the kept one does not fit.
        auto lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
    }
    // Made outside the lock, so creating handles does not hold up other senders.
    auto lane = std::make_unique<Lane>();
    if (!lane->multi || !lane->easy) return nullptr;
    return lane;
  }
  void give_back(std::unique_ptr<Lane> lane) {
    std::lock_guard lock(mutex);
    // A lane beyond the limit is destroyed with its connection. Lanes in use are not limited: five
    // sends at once make five lanes, of which two are kept.
    if (idle.size() < max_idle_lanes) idle.push_back(std::move(lane));
  }
};

// Wakes the multi handle of a running transfer from whichever thread cancels.
struct WakeState {
  // Held both while a cancel wakes the multi and while the destructor clears the pointer, so a
  // late cancel cannot wake a lane that has moved on.
  std::mutex mutex;
  CURLM* multi = nullptr;
  // Atomic because the pump reads it without taking the mutex.
  std::atomic<bool> cancelled{false};
};

// The state of one request until its response is destroyed. libcurl holds raw pointers to this
// object and its buffers, so it stays at one heap address while the unique_ptr to it moves.
struct HttpTransfer {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Lane> lane;
  curl_slist* header_list = nullptr;
  std::string body;
  // A file body: `body` goes first, then `body_file_size` bytes of the file, then `body_after`; `body_at` is
  // the position in the whole of it that libcurl reads next.
  std::optional<platform::File> body_file;
  std::uint64_t body_file_size = 0;
  std::string body_after;
  std::uint64_t body_at = 0;
  // Set by on_read just before it aborts, because libcurl's own code for that abort does not tell
  // the reason.
  std::optional<std::string> body_file_failure;
  bool https = false;
  bool head_request = false;
  // Set only after the easy handle has joined the multi, so an early return does not remove a
  // handle that was not added.
  bool attached = false;
  bool follows_redirects = false;

  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Divides the transfer: before it, header lines are collected and body bytes dropped; after it,
  // the reverse.
  bool head_done = false;
  bool connected = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Body bytes not yet taken by next_frame. Those that arrive together with the head are stored
  // here while send is still running.
  std::string pending;
  char errbuf[CURL_ERROR_SIZE] = {};

  platform::CancelSignal cancel;
  bool has_cancel = false;
  platform::CancelSignal::CallbackId cancel_id = 0;
  std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();

  ~HttpTransfer() {
    {
      // Comes first: from here on a cancel callback still running on another thread finds null and
      // wakes nothing.
      std::lock_guard lock(wake->mutex);
      wake->multi = nullptr;
    }
    if (has_cancel && cancel_id != 0) cancel.remove_callback(cancel_id);
    if (lane) {
      // The easy handle has to leave the multi before the lane is pooled, or the next request
      // could not add it again.
      if (attached) curl_multi_remove_handle(lane->multi, lane->easy);
      attached = false;
      // Clears the options, among them pointers into this object that the next user of the lane
      // must not inherit. The open connection belongs to the multi and survives.
      curl_easy_reset(lane->easy);
      if (client) client->give_back(std::move(lane));
    }
    // Freed after the reset, since the easy handle refers to the list until then.
    if (header_list) curl_slist_free_all(header_list);
  }

  bool is_cancelled() const { return wake->cancelled.load(); }

  // libcurl calls this once per complete header line, including the status line and the closing
  // blank one. Returning anything but n would abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    const size_t n = size * count;
    // libcurl hands the trailer fields of a chunked body here too; only the head describes the answer.
    if (self->head_done) return n;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx head is replaced by the final one.
      self->headers.clear();
      // Reads up to three digits after the first space, so "HTTP/1.1 200 OK" gives 200. No digits
      // give 0, and a head with status 0 is not taken as complete.
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        unsigned v = 0;
        std::size_t i = sp + 1;
        int digits = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
          v = v * 10 + static_cast<unsigned>(line[i] - '0');
          ++i;
          ++digits;
        }
        self->status = static_cast<std::uint16_t>(v);
      }
      return n;
    }
    // A blank line ends a head, though with a 1xx status the final head is still to come.
    if (platform::trim_ascii(line).empty()) {
      // A redirect that libcurl is about to follow is not the answer; the next status line starts that.
      if (self->status >= 200 && !(self->follows_redirects && self->is_followed_redirect())) self->head_done = true;
      return n;
    }
    // Names are stored in lower case, which header and the redirect check rely on. Splitting at
    // the first colon keeps later colons in the value; repeated names stay separate entries.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers.emplace_back(platform::lower_ascii(platform::trim_ascii(line.substr(0, colon))),
                                 std::string(platform::trim_ascii(line.substr(colon + 1))));
    }
    return n;
  }

  // libcurl follows every 3xx answer that names a Location.
  bool is_followed_redirect() const {
    // Meaningful only at the blank line, once all headers of this head are collected. If libcurl
    // then refuses the redirect, head_done stays false and the error is reported from send.
    const bool redirect_status = status >= 300 && status <= 399;
    if (!redirect_status) return false;
    for (const auto& [name, value] : headers) {
      if (name == "location") return true;
    }
    return false;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    // Bytes before the answer's head belong to a redirect that was followed.
    if (!self->head_done) return size * count;
    // All bytes are accepted. The pump stops once something is pending, so the buffer grows by
    // what one round of curl_multi_perform delivers.
    self->pending.append(data, size * count);
    return size * count;
  }

  // Announced to the server as the content length, so on_read has to deliver exactly this many
  // bytes.
  std::uint64_t body_total() const { return body.size() + body_file_size + body_after.size(); }

  // Hands libcurl the next piece of a file body.
  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    // With 100 bytes before, a file of 1000 and 20 after, positions 0-99 come from body, 100-1099
    // from the file and 1100-1119 from body_after.
    const std::uint64_t head = self->body.size();
    const std::uint64_t file_end = head + self->body_file_size;
    const size_t room = size * count;
    size_t n = 0;
    // One call may cross from one part into the next. At the end the loop does not run, and the 0
    // returned tells libcurl that the upload is complete.
    while (n < room && self->body_at < self->body_total()) {
      const std::uint64_t at = self->body_at;
      size_t got = 0;
      if (at < head) {
        got = static_cast<size_t>(std::min<std::uint64_t>(room - n, head - at));
        std::memcpy(buffer + n, self->body.data() + at, got);
      } else if (at < file_end) {
        // Stops at the size taken when the request started, so a file that grows meanwhile does
        // not push out body_after.
        const auto want = static_cast<size_t>(std::min<std::uint64_t>(room - n, file_end - at));
        auto read = self->body_file->read(std::as_writable_bytes(std::span(buffer + n, want)));
        // The length is already announced, so a file that ends early cannot be sent as a shorter
        // body and the transfer has to be aborted.
        if (!read || *read == 0) {
          self->body_file_failure = read ? "the file ended before the size it had when the request started"
                                         : read.error().text;
          return CURL_READFUNC_ABORT;
        }
        // A short read is no error; the loop asks for the rest.
        got = *read;
      } else {
        got = static_cast<size_t>(std::min<std::uint64_t>(room - n, self->body_total() - at));
        std::memcpy(buffer + n, self->body_after.data() + (at - file_end), got);
      }
      n += got;
      self->body_at += got;
    }
    return n;
  }

  // libcurl sends the body again when a reused connection turns out closed, and so rewinds it.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<HttpTransfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->body_total()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    // Turns the offset into a file position. With 100 bytes before and a file of 1000, offset 50
    // gives 0, 350 gives 250 and 1110 gives 1000. The inner min keeps the unsigned subtraction
    // from wrapping.
    const std::uint64_t in_file = std::min(at - std::min<std::uint64_t>(at, self->body.size()), self->body_file_size);
    if (!self->body_file->seek(static_cast<std::int64_t>(in_file), SEEK_SET)) return CURL_SEEKFUNC_FAIL;
    // Changed only after the file has moved, so both positions stay in step.
    self->body_at = at;
    return CURL_SEEKFUNC_OK;
  }

  static int on_prereq(void* user, char*, char*, int, int) {
    // Whether the request came on a pooled connection or had to set one up: what a slow start is made of.
    if (log::enabled(log::Level::debug, log_target)) {
      long made = 0;
      curl_easy_getinfo(static_cast<HttpTransfer*>(user)->lane->easy, CURLINFO_NUM_CONNECTS, &made);
      log::debug(log_target, "http request sent", {{"new_connection", made > 0}});
    }
    // Set for a reused connection as well, so a failure from here on does not start out as a
    // connect error in map_error.
    static_cast<HttpTransfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  // Drives the transfer until `ready` holds, the transfer ends or the caller cancels. Answers false on cancel.
  template <class Ready>
  bool pump(Ready ready) {
    // The conditions are tested before any network work, so a call that has its data already
    // returns at once.
    while (!done && !ready()) {
      if (is_cancelled()) return false;
      int running = 0;
      const CURLMcode mc = curl_multi_perform(lane->multi, &running);
      // A failing multi call need not leave a completion message, so the end and its text are
      // recorded by hand; otherwise the loop would go on.
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane->easy) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested again before waiting, or a head that has just arrived could be held back for up to
      // a second.
      if (done || ready()) break;
      if (is_cancelled()) return false;
      // Returns early on socket activity or curl_multi_wakeup. A wakeup sent just before the wait
      // is not lost: libcurl lets the next poll return at once.
      curl_multi_poll(lane->multi, nullptr, 0, 1000, nullptr);
    }
    // A finished transfer counts even if a cancel came meanwhile; one still running answers false,
    // also when its condition holds.
    return !is_cancelled() || done;
  }

  // Builds the chain from the phase, the causes and libcurl's own text. A refused connection gives
  // "error sending request", "error trying to connect", "tcp connect error", "connection refused",
  // then that text. It queries the easy handle, so the lane must still be held.
  HttpError map_error() const {
    // Comes first because the abort by on_read would otherwise end in the default case as a
    // connection error.
    if (body_file_failure) return body_file_error(*body_file_failure, false);
    HttpError e;
    long os_errno = 0;
    curl_easy_getinfo(lane->easy, CURLINFO_OS_ERRNO, &os_errno);
    const auto socket_failure = platform::socket_error(os_errno);
    const std::string curl_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    std::vector<std::string> causes;
    // Decides how a timeout is reported: before on_prereq has run it is a connect failure,
    // afterwards a failure of the request.
    bool in_connect = !connected;
    // An unsupported protocol after a connection was ready points to a redirect to another scheme.
    // Before that it concerns the request's own address and is left to the switch.
    if (follows_redirects &&
        (result == CURLE_TOO_MANY_REDIRECTS || (result == CURLE_UNSUPPORTED_PROTOCOL && connected))) {
      e.redirect = true;
      e.chain = {"error following redirect",
                 result == CURLE_TOO_MANY_REDIRECTS ? "too many redirects" : "redirect to a non-https address refused",
                 curl_text};
      return e;
    }
    switch (result) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_FAILED_INIT:
      case CURLE_URL_MALFORMAT:
      case CURLE_NOT_BUILT_IN:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_UNKNOWN_OPTION:
      case CURLE_OUT_OF_MEMORY:
        // The failure that pump records by hand also arrives here as CURLE_FAILED_INIT, so the
        // connection state decides between setup error and bad response.
        if (!connected) return builder_error(curl_text);
        causes = {"invalid HTTP response"};
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
        in_connect = true;
        causes = {"dns error"};
        break;
      case CURLE_COULDNT_CONNECT:
        in_connect = true;
        if (socket_failure == platform::SocketError::refused) {
          causes = {"tcp connect error", "connection refused"};
        } else if (socket_failure == platform::SocketError::unreachable) {
          causes = {"tcp connect error", "network unreachable"};
        } else if (socket_failure == platform::SocketError::timed_out) {
          causes = {"tcp connect error", "connection timed out"};
          e.timeout = true;
        } else {
          causes = {"tcp connect error"};
        }
        break;
      case CURLE_OPERATION_TIMEDOUT:
        e.timeout = true;
        causes = {"operation timed out"};
        break;
      case CURLE_PEER_FAILED_VERIFICATION: {
        in_connect = true;
        // One code covers a wrong host name and an untrusted issuer, so the text has to tell them
        // apart; wording without "name" or "match" counts as an unknown issuer.
        const auto lower = platform::lower_ascii(curl_text);
        const bool name = lower.find("name") != std::string::npos || lower.find("match") != std::string::npos;
        causes = {name ? "invalid peer certificate: NotValidForName" : "invalid peer certificate: UnknownIssuer"};
        break;
      }
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        in_connect = true;
        causes = {"invalid certificate store"};
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_USE_SSL_FAILED: {
        in_connect = true;
        const auto lower = platform::lower_ascii(curl_text);
        // The text is searched too, because the TLS layer can report a reset without leaving the
        // socket's error number.
        if (socket_failure == platform::SocketError::reset || lower.find("reset by peer") != std::string::npos) {
          causes = {"tls handshake", "connection reset by peer"};
        } else if (lower.find("eof") != std::string::npos || lower.find("ssl_error_syscall") != std::string::npos ||
                   lower.find("failed to receive handshake") != std::string::npos) {
          // libcurl over Schannel says "failed to receive handshake" when the peer closed during the handshake.
          causes = {"tls handshake eof"};
        } else {
          causes = {"tls handshake failed"};
        }
        break;
      }
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        if (socket_failure == platform::SocketError::reset || socket_failure == platform::SocketError::broken_pipe) {
          causes = {"connection reset by peer"};
        } else if (result == CURLE_RECV_ERROR && !errbuf[0]) {
          // The TLS layer saw the connection end without the TLS close alert and said nothing more (libcurl over
          // Schannel): the peer closed, which libcurl over OpenSSL reports as a transfer cut short.
          causes = {"connection closed before message completed"};
        } else {
          causes = {"connection error"};
        }
        break;
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        causes = {"connection closed before message completed"};
        break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_HTTP3:
        causes = {"invalid HTTP response"};
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        causes = {"error decoding response body"};
        break;
      default:
        causes = {"connection error"};
        break;
    }
    // After the head the failure belongs to the body, and connect stays unset whatever the code
    // suggested.
    if (head_done) {
      e.body = true;
      e.chain.push_back("error reading response body");
    } else {
      e.chain.push_back("error sending request");
      if (in_connect) {
        e.connect = true;
        e.chain.push_back("error trying to connect");
      }
    }
    for (auto& c : causes) e.chain.push_back(std::move(c));
    e.chain.push_back(curl_text);
    return e;
  }

  // The connection ended before the head's blank line. libcurl may count that as a finished transfer, but no
  // answer arrived: the request failed while it was being sent.
  static HttpError cut_head_error() {
    HttpError e;
    e.chain = {"error sending request", "connection closed before message completed",
               "the answer head ended before its blank line"};
    return e;
  }

  static HttpError cancelled_error() {
    HttpError e;
    e.chain = {"request cancelled"};
    // Set nowhere else here, so callers can tell a cancel from a timeout without reading the text.
    e.cancelled = true;
    return e;
  }
};

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete
// HttpTransfer to delete it. A moved-from response has no transfer, so its accessors must not be
// called.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return transfer_->status; }

const std::vector<std::pair<std::string, std::string>>& HttpResponse::headers() const { return transfer_->headers; }

// Compares exactly with the stored lower-case names, so the argument must be lower case too. The
// first of several equal names wins.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : transfer_->headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::size_hint() const {
  // The length a HEAD answer announces is that of a body it never sends.
  if (transfer_->head_request) return std::nullopt;
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->lane->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return std::nullopt;
  }
  // libcurl gives -1 when the server announced no length, as with a chunked body.
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::expected<std::optional<std::string>, HttpError> HttpResponse::next_frame() {
  auto& t = *transfer_;
  // Bytes already pending are handed out without a look at the network, so data received before a
  // failure or a cancel is delivered first and the error follows on a later call.
  if (t.pending.empty() && !t.done) {
    if (!t.pump([&] { return !t.pending.empty(); })) return std::unexpected(HttpTransfer::cancelled_error());
  }
  if (!t.pending.empty()) {
    std::string frame;
    // The swap empties pending without copying, which lets the next call pump again.
    frame.swap(t.pending);
    return frame;
  }
  // Only reached when the transfer is done and the buffer empty. An empty optional then marks the
  // regular end of the body.
  if (t.result != CURLE_OK) return std::unexpected(t.map_error());
  return std::optional<std::string>{};
}

std::expected<HttpClient, HttpError> HttpClient::build(HttpClientOptions options) {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Tested at build, so missing TLS support shows up here and not at the first https request.
  if (!info || !(info->features & CURL_VERSION_SSL)) {
    return std::unexpected(builder_error("the HTTP library was built without TLS support"));
  }
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  return HttpClient(std::move(impl));
}

Duration HttpClient::connect_timeout() const { return impl_->options.connect_timeout; }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const platform::CancelSignal* cancel) const {
  // Check everything the caller gave before anything goes out; no value is ever echoed into the error.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return std::unexpected(builder_error("invalid header name"));
    if (!valid_header_value(value)) {
      return std::unexpected(builder_error(fmt::format("invalid header value for \"{}\"", name)));
    }
  }
  // Compared exactly, so "get" in lower case is refused.
  const bool known_method = request.method == "GET" || request.method == "POST" || request.method == "HEAD";
  if (!known_method) return std::unexpected(builder_error("unsupported method"));
  const auto lower_url = platform::lower_ascii(request.url);
  // Only this lower-case copy is tested; libcurl gets the address as the caller wrote it.
  const bool https = lower_url.starts_with("https://");
  if (!https && !lower_url.starts_with("http://")) return std::unexpected(builder_error("relative URL without a base"));
  if (request.follow_https_redirects > 0 && !https) {
    return std::unexpected(builder_error("a request that follows redirects must use https"));
  }
  if (cancel && cancel->is_cancelled()) return std::unexpected(HttpTransfer::cancelled_error());

  auto transfer = std::make_unique<HttpTransfer>();
  // Set before the lane is taken, so that the destructor can return the lane on every early exit
  // below.
  transfer->client = impl_;
  transfer->lane = impl_->take_lane();
  if (!transfer->lane) return std::unexpected(builder_error("could not create an HTTP handle"));
  transfer->https = https;
  CURL* easy = transfer->lane->easy;
  auto* t = transfer.get();

  transfer->follows_redirects = request.follow_https_redirects > 0;
  // The lane comes new or reset, so each request has to set all its options again. libcurl copies
  // string options such as this one.
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, t->follows_redirects ? "https" : "http,https");
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (t->follows_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.follow_https_redirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(impl_->options.connect_timeout));
  // Covers the whole transfer including the body, so the time a caller spends between two
  // next_frame calls counts as well.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, clamp_ms(request.timeout));
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, impl_->options.ca_file->c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpTransfer::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t);

  if (request.method == "HEAD") {
    t->head_request = true;
    // Without this libcurl would wait for the body whose length the head announces.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" && request.file_body) {
    // Opened before anything is sent, so a missing file is reported as a setup error. A file body
    // takes precedence over a plain one, and other methods than POST ignore both.
    auto file = platform::sys_fs().open(request.file_body->path, platform::OpenMode{.read = true});
    if (!file) return std::unexpected(body_file_error(file.error().text, true));
    auto meta = file->metadata();
    if (!meta) return std::unexpected(body_file_error(meta.error().text, true));
    t->body = request.file_body->before;
    t->body_after = request.file_body->after;
    // The size is fixed here: it goes into the announced length and limits what on_read takes from
    // the file.
    t->body_file_size = meta->size;
    t->body_file = std::move(*file);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_total()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpTransfer::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &HttpTransfer::on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, t);
  } else if (request.method == "POST") {
    t->body = request.body.value_or(std::string());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so it must point into the transfer's own string and not
    // into the request. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  for (const auto& [name, value] : request.headers) {
    // libcurl reads "Name:" without a value as an order to drop that header; "Name;" is its form
    // for sending one with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // libcurl would otherwise hold a large upload back for a "100 Continue" that some servers never send.
  if (request.method == "POST") t->header_list = curl_slist_append(t->header_list, "Expect:");
  // libcurl keeps only the pointer, so the list is freed with the transfer.
  if (t->header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  {
    std::lock_guard lock(t->wake->mutex);
    // Published before the callback is registered, so a cancel that fires at once already finds
    // the handle.
    t->wake->multi = t->lane->multi;
  }
  if (cancel) {
    t->cancel = *cancel;
    t->has_cancel = true;
    // The signal may outlive this request. Through the weak pointer a late callback finds nothing
    // and does not keep the state alive.
    std::weak_ptr<WakeState> weak = t->wake;
    t->cancel_id = cancel->on_cancel([weak] {
      if (auto w = weak.lock()) {
        std::lock_guard lock(w->mutex);
        // Set before the wakeup, or the woken pump could miss it and wait again.
        w->cancelled = true;
        if (w->multi) curl_multi_wakeup(w->multi);
      }
    });
  }

  if (curl_multi_add_handle(t->lane->multi, easy) != CURLM_OK) {
    return std::unexpected(builder_error("could not start the HTTP transfer"));
  }
  t->attached = true;

  // The early return destroys the transfer, which ends the request and returns the lane.
  if (!t->pump([&] { return t->head_done; })) return std::unexpected(HttpTransfer::cancelled_error());
  if (!t->head_done) {
    // The pump stops only at the head or at the end of the transfer.
    if (t->result != CURLE_OK) return std::unexpected(t->map_error());
    return std::unexpected(HttpTransfer::cut_head_error());
  }
  return HttpResponse(std::move(transfer));
}

std::expected<std::string, BodyReadError> read_limited_body(HttpResponse& response, std::uint64_t limit) {
  // Refuses an announced length above the limit before reading. The loop counts as well, since the
  // length may be unknown. An error without an HttpError inside means that the limit was exceeded.
  if (const auto hint = response.size_hint(); hint && *hint > limit) return std::unexpected(BodyReadError{});
  std::string buffer;
  for (;;) {
    auto frame = response.next_frame();
    if (!frame) return std::unexpected(BodyReadError{std::move(frame.error())});
    if (!*frame) return buffer;
    // The buffer stays within the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a frame of 2 fits and one of 3 fails.
    if ((*frame)->size() > limit - buffer.size()) return std::unexpected(BodyReadError{});
    buffer += **frame;
  }
}

Result<HttpClient> build_http_client(HttpClientOptions options) {
  auto client = HttpClient::build(std::move(options));
  if (!client) {
    // The log line leaves out the cause, which travels in the returned error.
    log::warn(log_target, "http client build failed");
    return std::unexpected(AppError(ErrorKind::ConnectionFailed, error_chain_text(client.error())));
  }
  return std::move(*client);
}

Result<HttpClient> SharedHttpClient::get(Duration connect_timeout) {
  // Held during the build too, so two callers with the same timeout do not both build a client.
  std::lock_guard lock(mutex_);
  // Only the client for the latest timeout is kept, so callers that alternate between two timeouts
  // rebuild on every change and lose the pooled connections.
  if (client_ && client_timeout_ == connect_timeout) return *client_;
  HttpClientOptions options = base_options_;
  options.connect_timeout = connect_timeout;
  // Tested after the cached client, so a forced failure affects only calls that would have to
  // build.
  if (build_failure_) return std::unexpected(AppError(ErrorKind::ConnectionFailed, *build_failure_));
  auto built = build_http_client(std::move(options));
  if (!built) return std::unexpected(built.error());
  ++builds_;
  // Replaced only after a successful build. Copies handed out earlier go on working, as they share
  // their own Impl.
  client_ = *built;
  client_timeout_ = connect_timeout;
  return *built;
}

std::uint64_t SharedHttpClient::builds() {
  std::lock_guard lock(mutex_);
  return builds_;
}

void SharedHttpClient::fail_builds_for_test(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // An empty optional lifts the forced failure again.
  build_failure_ = std::move(text);
}

Result<HttpClient> build_http_client(Duration connect_timeout) {
  HttpClientOptions options;
  options.connect_timeout = connect_timeout;
  return build_http_client(std::move(options));
}

}  // namespace murmia::http
