// Reads one JSON document straight from its text, in one pass and in document order, for the record readers.
// It stops at the first fault in text order, gives every message the position " at line L column C" (line from
// 1, column in bytes from 1), refuses a byte-order mark, limits nesting, and skips unread values without
// recursion so that deep input under an unknown key cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/source.h"

namespace murmia::json {

class TextReader final : public Source {
 public:
  // `max_depth`: how many nested arrays and objects a read value may open (the outermost counts as one).
  explicit TextReader(std::string_view text, std::uint32_t max_depth = 128);

  Decoded<Kind> peek() override;
  Decoded<std::string> take_string() override;
  Decoded<bool> take_bool() override;
  Decoded<void> take_null() override;
  Decoded<Number> take_number() override;
  Decoded<nlohmann::json> take_value() override;
  Decoded<void> skip() override;
  Decoded<void> begin_object() override;
  Decoded<std::optional<std::string>> next_key() override;
  Decoded<void> begin_array() override;
  Decoded<bool> next_element() override;
  Decoded<void> end_record_array() override;
  Decoded<std::size_t> take_variant(std::span<const std::string_view> names) override;
  DecodeError invalid_type(std::string_view expected) override;
  DecodeError error(std::string message) override;

  // After the top-level value: only whitespace may follow.
  Decoded<void> finish();

 private:
  struct Frame {
    bool is_object;
    bool first;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  void skip_whitespace();
  // Consumes a pending ':' after a key and the whitespace before the value.
  Decoded<void> at_value();
  Decoded<void> enter();
  void leave() { ++remaining_depth_; }

  Decoded<void> parse_string(std::string& out);
  Decoded<void> parse_hex_escape(std::uint32_t& unit);
  Decoded<Number> parse_number();
  Decoded<void> parse_literal(std::string_view word);
  Decoded<void> skip_scalar();
  Decoded<nlohmann::json> read_tree();

  // Error at the byte about to be read (syntax faults) or behind the last byte read (record faults).
  DecodeError error_at_next(std::string message) const;
  DecodeError error_at(std::string message, std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t remaining_depth_;
  bool pending_colon_ = false;
  std::vector<Frame> frames_;
};

// Reads a whole document with `read` and checks that nothing but whitespace follows it.
template <class Read>
auto decode_text(std::string_view text, Read&& read, std::uint32_t max_depth = 128)
    -> decltype(read(std::declval<Source&>())) {
  TextReader reader(text, max_depth);
  auto value = read(static_cast<Source&>(reader));
  if (!value) return value;
  auto end = reader.finish();
  if (!end) return decode_failure(std::move(end.error()));
  return value;
}

// The whole text as a value tree (a repeated key keeps its last value), under the nesting limit.
Decoded<nlohmann::json> parse_json_text(std::string_view text, std::uint32_t max_depth = 128);

}  // namespace murmia::json
