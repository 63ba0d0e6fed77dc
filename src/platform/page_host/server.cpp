// The page host's server: the listener on 127.0.0.1, one Session per connection with its limits (head and body
// deadlines, the body budget of all connections, the connection cap), sending answers and closing, and PageHost
// itself (start, windows, stop).
#include <sodium.h>

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/os.h"
#include "platform/page_host/host.h"
#include "platform/panic.h"

namespace murmia::platform::page_host {

// A failed fill panics, which throws, so a caller never gets a string that is still partly zeros;
// the window secrets and launch tokens below rest on that.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto filled = fill_random(std::as_writable_bytes(std::span(out.data(), out.size())));
  if (!filled) panic(fmt::format("the system's random source failed: {}", filled.error().text));
  return out;
}

namespace {

// Writes two lower-case digits per byte, high half first, so 0xA7 becomes "a7" and 32 random bytes
// become 64 characters. Reading the bytes as unsigned char keeps both table indexes within 0 to
// 15.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// The result includes the surrounding quotes and escapes. dump() throws on text that is not valid
// UTF-8.
std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The count rises here and falls in the destructor, so it covers a session for as long as the
// object lives, including while it lingers after closing.
Session::Session(HostState& host, tcp::socket socket) : host_(host), stream_(std::move(socket)), buffer_(1 << 20) {
  ++host_.connections;
}

Session::~Session() {
  release_body_budget();
  spoke();
  --host_.connections;
  if (auto w = stream_window_.lock()) {
    // Listeners go only while the window's generation still equals this session's; once another
    // stream has taken over, they are left alone.
    std::lock_guard lock(host_.mutex);
    // A page that went away takes its listeners with it; a stream the host dropped is reconnected.
    if (client_gone_ && !stream_id_.empty() && w->stream_generation == stream_generation_)
      host_.drop_stream_listeners(*w, stream_id_);
  }
}

// Separate from the constructor because weak_from_this and shared_from_this need a shared_ptr that
// already owns the session. Adding at the back keeps the longest-waiting session at the front.
void Session::start() {
  silent_at_ = host_.silent.insert(host_.silent.end(), weak_from_this());
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(host_.options.max_head_bytes));
  // Beast's request parser has a default body limit; lifting it keeps a large Content-Length from
  // failing the read of the head.
  parser_->body_limit(boost::none);
  read_head();
}

// Closes at once, without the shutdown and draining that close() does. Setting closed_ makes the
// close() that follows from the aborted read return immediately.
void Session::drop() {
  spoke();
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void Session::wait_for_request() {
  // A Beast parser handles a single message, so each request on a kept connection gets a new one.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(host_.options.max_head_bytes));
  parser_->body_limit(boost::none);
  // A client may send its next request early; those bytes are already here, and waiting on the
  // socket could stall until the idle timeout.
  if (buffer_.size() > 0) return read_head();
  // Waiting for the next request is the idle time; its head then has its own deadline from the first byte.
  stream_.expires_after(host_.options.idle_timeout);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->read_head();
  });
}

void Session::read_head() {
  // The deadline is set once for the whole head, so sending it a byte at a time does not extend
  // it.
  stream_.expires_after(host_.options.head_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

// Clearing the stored position makes a repeated call harmless; erasing the same entry twice would
// be undefined behaviour.
void Session::spoke() {
  if (!silent_at_) return;
  host_.silent.erase(*silent_at_);
  silent_at_.reset();
}

void Session::on_head(beast::error_code ec) {
  // Only a complete, well-formed head counts as speaking; a partial one leaves the session
  // eligible for close_oldest_silent.
  if (!ec) spoke();
  if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return close();
  }
  if (ec == http::error::header_limit) return refuse(431, "request head too large", false);
  if (ec == http::error::body_limit) return refuse(413, "payload too large", false);
  if (ec) return refuse(400, fmt::format("malformed request: {}", ec.message()), false);
  check_head();
}

// Gives 0 for an absent field and 2 for one sent twice, which a plain lookup would not reveal.
std::size_t Session::count(const Request& req, http::field f) {
  auto [a, b] = req.equal_range(f);
  return static_cast<std::size_t>(std::distance(a, b));
}

bool Session::reserve_body_budget(std::size_t n) {
  std::size_t current = host_.body_bytes_in_flight.load();
  // A failed exchange reloads current, so the limit is checked again against the fresh total. With
  // a limit of 100 and 80 in flight, 20 fits and 21 is refused.
  do {
    if (current + n > host_.options.max_body_bytes_in_flight) return false;
  } while (!host_.body_bytes_in_flight.compare_exchange_weak(current, current + n));
  // This overwrites the previous amount, so a session must release one reservation before making
  // another.
  reserved_ = n;
  return true;
}

void Session::release_body_budget() {
  host_.body_bytes_in_flight -= reserved_;
  reserved_ = 0;
}

Response Session::response(http::status status, std::string body, std::string_view type) {
  Response res{status, parser_->get().version()};
  res.set(http::field::content_type, type);
  res.set("X-Content-Type-Options", "nosniff");
  // Window URLs carry their secret in the path; this keeps the browser from passing them on in a
  // Referer header.
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

void Session::refuse(int status, std::string_view text, bool keep_alive) {
  send(response(static_cast<http::status>(status), json_text(text), "application/json"), keep_alive);
}

// Sends a whole answer; the connection stays only when the request was read completely and asks for it.
void Session::send(Response res, bool keep_alive) {
  release_body_budget();
  // After an unread body the connection cannot be reused, since the leftover bytes would be parsed
  // as the next request's head.
  keep_alive = keep_alive && parser_ && parser_->is_done() && parser_->get().keep_alive() && !host_.stopping;
  res.keep_alive(keep_alive);
  std::size_t size = res.body().size();
  // Set before the body is cleared, so a head-only answer still states the full size: a 5-byte
  // body gives Content-Length 5 with nothing after it.
  res.content_length(size);
  if (head_only_) res.body().clear();
  // async_write keeps only a reference, so the handler's copy of the pointer holds the message
  // until the write ends.
  auto shared = std::make_shared<Response>(std::move(res));
  stream_.expires_after(host_.options.write_timeout);
  http::async_write(stream_, *shared,
                    [self = shared_from_this(), shared, keep_alive](beast::error_code ec, std::size_t) {
                      if (ec || !keep_alive) return self->close();
                      self->wait_for_request();
                    });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  // Only the sending half ends here, so the client sees the end of the answer while the host can
  // still read.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (parser_ && !parser_->is_done() && !lingered_) {
    // A refusal before the body: what the client still sends is read and dropped for a moment, so the closing
    // socket does not reset the connection before the client has read the answer.
    lingered_ = true;
    stream_.expires_after(std::chrono::seconds(2));
    return linger(0);
  }
  stream_.close();
}

// Clearing the buffer each round keeps memory flat however much arrives. The two-second deadline
// from close() spans all rounds, and draining also ends past 16 MiB in total.
void Session::linger(std::size_t drained) {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(64 * 1024),
                          [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                            if (ec || drained + n > (16u << 20)) return self->stream_.close();
                            self->linger(drained + n);
                          });
}

// The list holds weak references, so entries whose session is gone are discarded on the way. False
// means no silent session was left to give up its place.
bool HostState::close_oldest_silent() {
  while (!silent.empty()) {
    auto oldest = silent.front().lock();
    if (!oldest) {
      silent.pop_front();
      continue;
    }
    oldest->drop();  // takes itself off the list
    return true;
  }
  return false;
}

void HostState::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || stopping) return;
      // Out of descriptors or the like: try again shortly rather than spin.
      auto timer = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
      // The handler holds the timer itself; without that it would be destroyed on return and the
      // wait cancelled.
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    // At the cap a newcomer takes the place of the oldest silent connection; if there is none, it
    // is closed without an answer.
    if (connections >= options.max_connections && !close_oldest_silent()) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Nothing else stores the session: the shared pointers in its pending handlers keep it
      // alive, and it ends when the last one goes.
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept();
  });
}

}  // namespace murmia::platform::page_host

namespace murmia::platform {

using namespace page_host;

PageHost::PageHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageHost::~PageHost() { stop(); }

std::expected<std::unique_ptr<PageHost>, std::string> PageHost::start(PageHostOptions options) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::unexpected("libsodium failed to start");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->invoke_handler = std::make_shared<const InvokeHandler>(impl->options.invoke_handler);
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which is read back once listening has succeeded.
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("the page host could not bind 127.0.0.1: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->gate->io = &impl->io;
  // The first accept is queued before the thread starts, because run() returns as soon as it has
  // no work.
  impl->accept();
  // Moving the unique_ptr into the PageHost leaves the Impl at the same address, so this pointer
  // stays valid; stop() joins the thread before the Impl is destroyed.
  Impl* self = impl.get();
  impl->thread = std::thread([self] { self->io.run(); });
  log::info(log_target, "page host listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<PageHost>(new PageHost(std::move(impl)));
}

std::string PageHost::add_window(std::string label, std::string_view page) {
  auto window = std::make_shared<Window>();
  window->label = std::move(label);
  window->secret = hex(random_bytes(32));
  window->page = page.empty() ? std::string("index.html") : std::string(page);
  std::lock_guard lock(impl_->mutex);
  // A window added under an existing label replaces the old entry, and the old secret leaves the
  // list with it.
  std::erase_if(impl_->windows, [&](const auto& w) { return w->label == window->label; });
  impl_->windows.push_back(window);
  return fmt::format("http://127.0.0.1:{}/w/{}/{}", impl_->port, window->secret, page);
}

std::optional<std::string> PageHost::window_url(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto w = impl_->window_by_label(label);
  if (!w) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/w/{}/", impl_->port, w->secret);
}

std::optional<std::string> PageHost::launch_url(std::string_view label) {
  std::string token = hex(random_bytes(32));
  std::lock_guard lock(impl_->mutex);
  if (!impl_->window_by_label(label)) return std::nullopt;
  // At the cap the oldest token makes room, so unused launch URLs cannot pile up.
  if (impl_->launch_tokens.size() >= page_host::HostState::max_launch_tokens) impl_->launch_tokens.pop_front();
  impl_->launch_tokens.emplace_back(token, std::string(label));
  return fmt::format("http://127.0.0.1:{}/launch/{}", impl_->port, token);
}

std::uint16_t PageHost::port() const { return static_cast<std::uint16_t>(impl_->port); }

// The exchange lets only the first call do the work, so an explicit stop followed by the
// destructor is fine. It must not run on the loop's own thread, which cannot join itself.
void PageHost::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->gate->close();
  // The loop is stopped from its own thread: nothing races the acceptor, and a stop right after start cannot hang.
  net::post(impl_->io, [self = impl_.get()] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
    self->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace murmia::platform
