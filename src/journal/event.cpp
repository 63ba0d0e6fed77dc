#include "journal/event.h"

#include <fmt/format.h>

#include "platform/os.h"

namespace murmia::journal {
namespace {

using platform::utf8_sequence_length;

class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view key, const T& value) {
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
      out_ += "null";
    }
  }

  std::string& out_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text);
      if (n == 0) {
        out += "\xef\xbf\xbd";
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, n));
        text.remove_prefix(n);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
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
