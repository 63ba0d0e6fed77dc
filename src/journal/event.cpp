/*
 * Turns an Event into the compact JSON object of a journal record. event_json visits the variant,
 * writes the name and passes a FieldWriter to the event's own fields function, which calls it back
 * once per listed field. Text goes through append_json_string, which repairs bad UTF-8 before the
 * JSON writer escapes it.
 */
#include "journal/event.h"

#include <fmt/format.h>

#include "json/json_writer.h"
#include "platform/text.h"

namespace murmia::journal {
namespace {

class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view key, const T& value) {
    // The comma can lead because event_json has already written the name member; an event without
    // fields therefore gets no stray comma.
    out_ += ',';
    append_json_string(out_, key);
    out_ += ':';
    write(value);
  }

 private:
  void write(bool v) { out_ += v ? "true" : "false"; }
  void write(std::uint32_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void write(std::uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void write(std::int32_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void write(const std::string& v) { append_json_string(out_, v); }
  void write(const Uuid& v) { append_json_string(out_, v.to_string()); }
  template <ValueSetType T>
  void write(T v) {
    append_json_string(out_, value_text(v));
  }
  template <class T>
  void write(const std::optional<T>& v) {
    if (v) {
      write(*v);
    } else {
      // The key stays even without a value: ExitRequested with no code ends in "code":null.
      out_ += "null";
    }
  }

  std::string& out_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (platform::is_valid_utf8(text)) {
    json::append_json_string(out, text);
    return;
  }
  // A segment must stay UTF-8: every byte that starts no valid sequence becomes U+FFFD.
  std::string repaired;
  // A bad byte grows from one byte to three, so the spare 8 covers four of them before the buffer
  // must grow.
  repaired.reserve(text.size() + 8);
  while (!text.empty()) {
    const std::size_t n = platform::utf8_sequence_length(text);
    if (n == 0) {
      repaired += "\xef\xbf\xbd";
      text.remove_prefix(1);
    } else {
      repaired.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  json::append_json_string(out, repaired);
}

std::string_view event_name(const Event& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::name; }, event);
}

std::string event_json(const Event& event) {
  std::string out;
  out.reserve(96);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        out += "{\"name\":";
        append_json_string(out, E::name);
        E::fields(e, FieldWriter(out));
        out += '}';
      },
      event);
  return out;
}

}  // namespace murmia::journal
