// The page host's window events: each window's listeners (their listen and unlisten commands), its bounded queue
// of frames, the one event stream per window (Server-Sent Events, kept alive, dropped and reconnected when the page
// stops reading), and PageHost's emit.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/page_host/host.h"

namespace murmia::platform::page_host {
namespace {

// A quiet stream still sends a comment now and then, so a vanished page is noticed.
constexpr auto stream_keepalive = std::chrono::seconds(15);

// Returns the value of the first pair whose whole key matches, exactly as sent with no percent
// decoding; a missing key and an empty value both give an empty string. The '=' test stops prefix
// matches: with key "stream", the query "streams=a&stream=b" skips the first pair and gives "b".
std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// An empty id passes, because all_of holds for no characters. '%' is refused, so the undecoded
// query value can be checked as it stands.
bool is_stream_id(std::string_view id) {
  if (id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// One SSE data line cannot hold a line break; outside strings JSON needs none, and inside them they are escaped.
std::expected<std::string, std::string> stream_payload(std::string_view event, std::string_view payload_json) {
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name {:?}", event));
  if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON");
  std::string out(payload_json);
  std::erase_if(out, [](char c) { return c == '\n' || c == '\r'; });
  return out;
}

}  // namespace

// Window events: a page's listeners end with its stream (when the page goes) or an explicit unlisten.
void HostState::drop_stream_listeners(Window& window, const std::string& stream) {
  // Takes no lock itself, though listeners and queue are guarded by the host's mutex elsewhere in
  // this file.
  std::erase_if(window.listeners, [&](const auto& entry) { return entry.second.stream == stream; });
  std::erase_if(window.queue, [&](const Frame& f) {
    bool gone = f.stream == stream;
    if (gone) window.queued_bytes -= f.text.size();
    return gone;
  });
}

void HostState::wake_stream(Window& window) {
  // Called under the lock; the stream itself is touched only on the I/O thread.
  std::weak_ptr<Session> stream = window.stream;
  // This takes the gate's mutex while the host's is held. The reverse order does not arise,
  // because the gate runs its batch after releasing its own mutex, so pump can lock the host.
  gate->post([stream] {
    if (auto s = stream.lock()) s->pump();
  });
}

std::expected<void, std::string> HostState::queue_event(Window& window, std::string_view event,
                                                        std::string_view payload) {
  {
    std::lock_guard lock(mutex);
    // A set, so several listeners of one event on the same stream cost a single frame.
    std::set<std::string> streams;
    for (const auto& [id, listener] : window.listeners) {
      if (listener.event == event) streams.insert(listener.stream);
    }
    if (streams.empty()) return {};
    // The id comes from the counter that also numbers listeners, and is taken only when someone
    // listens. The blank line at the end is what completes an SSE event.
    std::string text =
        fmt::format("data: {{\"event\":{},\"payload\":{},\"id\":{}}}\n\n", json_text(event), payload, next_event_id++);
    // An event that could not fit even an empty queue is refused without harming the stream. With
    // a limit of 1000 bytes, 600 bytes for two streams make 1200 and are refused.
    if (text.size() * streams.size() > options.max_queued_event_bytes) {
      log::warn(log_target, "event {} for window {} is larger than its queue; not sent", event, window.label);
      return std::unexpected(fmt::format("event {} is too large for the window's event queue", event));
    }
    // Reaching a limit exactly is allowed: with 100 events permitted and 98 queued, two more
    // frames fit and three do not.
    if (window.queue.size() + streams.size() > options.max_queued_events ||
        window.queued_bytes + text.size() * streams.size() > options.max_queued_event_bytes) {
      // The page has stopped reading: its stream is dropped and the bridge reconnects; what was queued is lost.
      log::warn(log_target, "event queue of window {} is full ({} events, {} bytes); its stream was dropped",
                window.label, window.queue.size(), window.queued_bytes);
      window.queue.clear();
      window.queued_bytes = 0;
      // The stream's session still holds the old number, so its next pump that finds no write
      // running closes it.
      ++window.stream_generation;
      wake_stream(window);
      return std::unexpected(fmt::format(
          "the event queue of window {} is full: its stream was dropped and {} was not sent", window.label, event));
    }
    for (const std::string& stream : streams) {
      // Counted once per frame, as each removal subtracts its own frame's size; the two must stay
      // in step or the byte limit drifts.
      window.queued_bytes += text.size();
      window.queue.push_back(Frame{stream, text});
    }
    wake_stream(window);
  }
  return {};
}

// The host's own event commands; answers none for any other name.
std::optional<IpcAnswer> HostState::event_command(Window& window, std::string_view command,
                                                  const nlohmann::json& args) {
  if (command == "plugin:event|listen") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return framework_bad("invalid args");
    std::string event = args["event"].get<std::string>();
    if (!is_valid_event_name(event)) return framework_bad("invalid event name");
    std::string stream;
    // Without a stream the listener keeps an empty one, and its frames go out on whichever stream
    // the window has open.
    if (args.contains("stream")) {
      if (!args["stream"].is_string() || !is_stream_id(args["stream"].get<std::string>())) {
        return framework_bad("invalid stream");
      }
      stream = args["stream"].get<std::string>();
    }
    std::lock_guard lock(mutex);
    std::uint64_t id = next_event_id++;
    window.listeners[id] = Listener{std::move(event), std::move(stream)};
    return framework_ok(id);
  }
  if (command == "plugin:event|unlisten") {
    if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
      return framework_bad("invalid args");
    }
    std::lock_guard lock(mutex);
    // Erasing an unknown id does nothing and still answers ok, so a repeated unlisten is harmless.
    // Frames already queued stay.
    window.listeners.erase(args["eventId"].get<std::uint64_t>());
    return framework_ok(nullptr);
  }
  return std::nullopt;
}

// Called on the I/O thread when the stream's window has news.
void Session::pump() {
  // Only one write may run at a time. Returning here loses nothing, since the write's completion
  // calls pump again.
  if (writing_ || closed_) return;
  auto window = stream_window_.lock();
  if (!window) return close();
  std::string out;
  {
    std::lock_guard lock(host_.mutex);
    // Checked before the queue is touched, so a replaced session cannot take frames meant for its
    // successor.
    if (host_.stopping || window->stream_generation != stream_generation_) return close();
    std::erase_if(window->queue, [&](Frame& f) {
      if (f.stream != stream_id_ && !f.stream.empty()) return false;
      out += f.text;
      window->queued_bytes -= f.text.size();
      return true;
    });
  }
  // An empty write would complete, call pump and write nothing again, without end.
  if (out.empty()) return;
  write_stream(std::move(out));
}

void Session::serve_events() {
  std::string id = query_value(query_, "stream");
  if (!is_stream_id(id)) return refuse(400, "invalid stream", true);
  stream_id_ = id;
  stream_window_ = window_;
  std::shared_ptr<Session> previous;
  {
    std::lock_guard lock(host_.mutex);
    // Taking a new number makes the earlier session stale, even when the page reconnects with the
    // same id; in that case its listeners and waiting frames are kept for this stream.
    stream_generation_ = ++window_->stream_generation;
    previous = window_->stream.lock();
    // One stream per window: listeners of an earlier page, which had another stream, end here.
    if (window_->stream_id != id) {
      std::erase_if(window_->listeners,
                    [&](const auto& entry) { return !entry.second.stream.empty() && entry.second.stream != id; });
      std::erase_if(window_->queue, [&](const Frame& f) {
        bool gone = !f.stream.empty() && f.stream != id;
        if (gone) window_->queued_bytes -= f.text.size();
        return gone;
      });
    }
    window_->stream_id = id;
    window_->stream = weak_from_this();
  }
  // Must come after the lock is released, because pump locks the same mutex. The old session finds
  // its number outdated and closes.
  if (previous) previous->pump();
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
  // An event stream has no natural end, so the deadline used for ordinary requests must not cut it
  // off.
  stream_.expires_never();
  if (head_only_) {
    write_raw(std::move(head), true);
    return;
  }
  // Sent through write_stream so that writing_ holds frames back until the head is out; its
  // completion then pumps what was already queued.
  write_stream(std::move(head));
  watch_stream_client();
}

// The page never sends on its stream; the end of its side is the page going away.
void Session::watch_stream_client() {
  auto scratch = std::make_shared<std::array<char, 512>>();
  // The pending read also holds a shared pointer, which keeps the session alive while the stream
  // is idle; the window and the keep-alive timer hold only weak ones.
  stream_.socket().async_read_some(net::buffer(*scratch),
                                   [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                                     if (!ec) return self->watch_stream_client();
                                     // An aborted read comes from this side cancelling it, so it
                                     // does not count as the page leaving.
                                     if (ec != net::error::operation_aborted) self->client_gone_ = true;
                                     self->close();
                                     self->keepalive_.reset();
                                   });
}

void Session::write_raw(std::string text, bool then_close) {
  // The handler owns the text, since net::buffer only points at it and the write outlives this
  // call.
  auto shared = std::make_shared<std::string>(std::move(text));
  net::async_write(stream_, net::buffer(*shared),
                   [self = shared_from_this(), shared, then_close](beast::error_code ec, std::size_t) {
                     if (ec || then_close) self->close();
                   });
}

void Session::write_stream(std::string text) {
  // Callers must make sure no write is running.
  writing_ = true;
  auto shared = std::make_shared<std::string>(std::move(text));
  net::async_write(stream_.socket(), net::buffer(*shared),
                   [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                     // Cleared before pump, which would otherwise return at once and leave new
                     // frames waiting.
                     self->writing_ = false;
                     if (ec) return self->close();
                     self->arm_keepalive();
                     self->pump();
                   });
}

void Session::arm_keepalive() {
  if (closed_) return;
  if (!keepalive_) keepalive_.emplace(stream_.get_executor());
  // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns. A
  // write ending 10 seconds after the last one moves the comment to 25 seconds after that first
  // write.
  keepalive_->expires_after(stream_keepalive);
  keepalive_->async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    // If a write is running, its completion arms the timer again.
    if (ec || !self || self->writing_ || self->closed_) return;
    self->write_stream(": keep-alive\n\n");
  });
}

}  // namespace murmia::platform::page_host

namespace murmia::platform {

using namespace page_host;

std::expected<void, std::string> PageHost::emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) {
  auto payload = stream_payload(event, payload_json);
  if (!payload) return std::unexpected(payload.error());
  std::shared_ptr<Window> window;
  {
    // window_by_label relies on its caller for the lock. It is released before queue_event, which
    // takes it again; the shared pointer keeps the window alive between.
    std::lock_guard lock(impl_->mutex);
    window = impl_->window_by_label(label);
  }
  // An unknown label counts as success, like a window without listeners.
  if (!window) return {};
  return impl_->queue_event(*window, event, *payload);
}

std::expected<void, std::string> PageHost::emit(std::string_view event, std::string_view payload_json) {
  auto payload = stream_payload(event, payload_json);
  if (!payload) return std::unexpected(payload.error());
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(impl_->mutex);
    // A copy, so windows may be added or removed while the events are queued.
    windows = impl_->windows;
  }
  std::expected<void, std::string> result;
  for (const auto& w : windows) {
    auto queued = impl_->queue_event(*w, event, *payload);
    // The first error is kept and the loop goes on: if the second of three windows is full, the
    // other two are still served and the second's error is returned.
    if (!queued && result) result = std::move(queued);
  }
  return result;
}

}  // namespace murmia::platform
