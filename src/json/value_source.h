// Reads records from a value tree: a command argument (borrowed, texts copied) or an imported document
// (consumed, texts moved). Objects yield their members in ascending byte order of their keys, so of two faulty
// members the one whose name sorts first is reported; messages carry no position.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "json/source.h"

namespace murmia::json {

class ValueSource final : public Source {
 public:
  // Consumes `value`: texts are moved out of it.
  explicit ValueSource(nlohmann::json& value);
  // Borrows `value`: texts are copied.
  explicit ValueSource(const nlohmann::json& value);

  Decoded<Kind> peek() override;
  Decoded<std::string> take_string() override;
  Decoded<bool> take_bool() override;
  Decoded<void> take_null() override;
  Decoded<Number> take_number() override;
  Decoded<nlohmann::json> take_value() override;
  Decoded<void> skip() override { return {}; }
  Decoded<void> begin_object() override;
  Decoded<std::optional<std::string>> next_key() override;
  Decoded<void> begin_array() override;
  Decoded<bool> next_element() override;
  Decoded<void> end_record_array() override;
  Decoded<std::size_t> take_variant(std::span<const std::string_view> names) override;
  DecodeError invalid_type(std::string_view expected) override;
  DecodeError error(std::string message) override { return DecodeError{std::move(message)}; }

 private:
  struct Frame {
    nlohmann::json* node;
    nlohmann::json::iterator member;  // objects
    std::size_t index = 0;            // arrays
  };

  nlohmann::json* current_;
  bool consume_;
  std::vector<Frame> frames_;
};

// Reads a record (or any value) from a tree with `read`: the consuming form moves texts out of `value`, the
// borrowing form copies them. Same rules and messages either way.
template <class Read>
auto decode_value(nlohmann::json& value, Read&& read) -> decltype(read(std::declval<Source&>())) {
  ValueSource source(value);
  return read(static_cast<Source&>(source));
}
template <class Read>
auto decode_value_arg(const nlohmann::json& value, Read&& read) -> decltype(read(std::declval<Source&>())) {
  ValueSource source(value);
  return read(static_cast<Source&>(source));
}

// A number of the tree classified by its value, whatever nlohmann's tag says.
Number classify_number(const nlohmann::json& value);
std::string describe_value(const nlohmann::json& value);

}  // namespace murmia::json
