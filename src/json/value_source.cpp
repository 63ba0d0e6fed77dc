/*
 * Hands out an already built JSON tree through the same calls that TextReader answers from text.
 * current_ is the node the next read applies to; next_key() and next_element() point it at a
 * child, and back at the container when that is used up. The tree must outlive the source and keep
 * its shape while frames are open, since they hold pointers and iterators into it. The constructor
 * decides whether strings and subtrees are moved out or copied. Errors made here carry no line or
 * column.
 */
#include "json/value_source.h"

#include <fmt/format.h>

#include "json/record_reader.h"

namespace murmia::json {

// Sorts a tree number into the same three types as TextReader::parse_number(). The unsigned test
// comes first because is_number_integer() is true for unsigned values as well.
Number classify_number(const nlohmann::json& value) {
  Number number;
  if (value.is_number_unsigned()) {
    number.type = Number::Type::unsigned_integer;
    number.unsigned_value = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    // A tree built in code can hold 5 as a signed integer; it is reported as unsigned, so the
    // negative type stays for values below zero.
    if (signed_value >= 0) {
      number.type = Number::Type::unsigned_integer;
      number.unsigned_value = static_cast<std::uint64_t>(signed_value);
    } else {
      number.type = Number::Type::negative_integer;
      number.negative_value = signed_value;
    }
  } else {
    number.type = Number::Type::floating;
    number.floating_value = value.get<double>();
    // The text is gone by now, so the float comes from rounding the double.
    number.single_value = narrow_to_f32(number.floating_value);
  }
  return number;
}

// Uses the same words as TextReader::invalid_type(), so both sources describe a wrong value alike.
std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return describe_number(classify_number(value));
    case nlohmann::json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "null";
  }
}

// Reading never writes to a borrowed tree; the non-const pointer only serves the consuming reader's moves.
ValueSource::ValueSource(nlohmann::json& value) : current_(&value), consume_(true) {}
// consume_ is what keeps a const tree unchanged, so code that moves out of current_ must test it
// first.
ValueSource::ValueSource(const nlohmann::json& value)
    : current_(const_cast<nlohmann::json*>(&value)), consume_(false) {}

Decoded<Kind> ValueSource::peek() {
  switch (current_->type()) {
    case nlohmann::json::value_t::boolean:
      return Kind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Kind::number;
    case nlohmann::json::value_t::string:
      return Kind::string;
    case nlohmann::json::value_t::array:
      return Kind::array;
    case nlohmann::json::value_t::object:
      return Kind::object;
    default:
      return Kind::null;
  }
}

Decoded<std::string> ValueSource::take_string() {
  if (!current_->is_string()) return decode_failure(invalid_type("a string"));
  auto& text = current_->get_ref<std::string&>();
  // The node stays a string but its content is unspecified afterwards, so a consuming source
  // should read it once.
  if (consume_) return std::move(text);
  return text;
}

Decoded<bool> ValueSource::take_bool() {
  if (!current_->is_boolean()) return decode_failure(invalid_type("a boolean"));
  return current_->get<bool>();
}

Decoded<void> ValueSource::take_null() {
  if (!current_->is_null()) return decode_failure(invalid_type("null"));
  return {};
}

Decoded<Number> ValueSource::take_number() {
  if (!current_->is_number()) return decode_failure(invalid_type("a number"));
  return classify_number(*current_);
}

Decoded<nlohmann::json> ValueSource::take_value() {
  // nlohmann leaves a moved-from value null. The node stays in its container, so sizes and
  // iterators of open frames still hold.
  if (consume_) return std::move(*current_);
  return *current_;
}

// Expects current_ to be an object, as reported by peek(). Members come in the tree's order, which
// nlohmann sorts by key by default, not in document order.
Decoded<void> ValueSource::begin_object() {
  frames_.push_back(Frame{current_, current_->begin(), 0});
  return {};
}

Decoded<std::optional<std::string>> ValueSource::next_key() {
  Frame& frame = frames_.back();
  if (frame.member == frame.node->end()) {
    // The finished object becomes current again, so an error raised now describes the object and
    // not its last member.
    current_ = frame.node;
    frames_.pop_back();
    return std::optional<std::string>();
  }
  std::string key = frame.member.key();
  current_ = &frame.member.value();
  // Progress is stored before returning, so a member left unread is simply passed over by the next
  // call.
  ++frame.member;
  return std::optional<std::string>(std::move(key));
}

Decoded<void> ValueSource::begin_array() {
  // Arrays advance by index, so the iterator is only a placeholder.
  frames_.push_back(Frame{current_, nlohmann::json::iterator(), 0});
  return {};
}

Decoded<bool> ValueSource::next_element() {
  Frame& frame = frames_.back();
  if (frame.index >= frame.node->size()) {
    current_ = frame.node;
    frames_.pop_back();
    return false;
  }
  current_ = &(*frame.node)[frame.index++];
  return true;
}

Decoded<void> ValueSource::end_record_array() {
  // Copied, because pop_back() destroys the original.
  const Frame frame = frames_.back();
  frames_.pop_back();
  current_ = frame.node;
  // Elements left over are an error that names the full size: an array of 3 with 2 read gives
  // "invalid length 3".
  if (frame.index < frame.node->size()) {
    return decode_failure(
        DecodeError{fmt::format("invalid length {}, expected fewer elements in array", frame.node->size())});
  }
  return {};
}

Decoded<std::size_t> ValueSource::take_variant(std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  const nlohmann::json* content = nullptr;
  if (current_->is_string()) {
    name = &current_->get_ref<const std::string&>();
  } else if (current_->is_object()) {
    // Checked before begin() is dereferenced, which an empty object would not allow.
    if (current_->size() != 1) {
      return decode_failure(DecodeError{"invalid value: map, expected map with a single key"});
    }
    name = &current_->begin().key();
    content = &current_->begin().value();
  } else {
    return decode_failure(invalid_type("string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != *name) continue;
    // A null pointer here means the bare string form. The content is checked after the name
    // matches, so an unknown name is reported first whatever its content.
    if (content != nullptr && !content->is_null()) {
      return decode_failure(DecodeError{fmt::format("invalid type: {}, expected unit", describe_value(*content))});
    }
    return i;
  }
  return decode_failure(DecodeError{fmt::format("unknown variant {}, expected {}", quoted_name(*name), name_list(names))});
}

// Describes the node without consuming it, so current_ stays as it was.
DecodeError ValueSource::invalid_type(std::string_view expected) {
  return DecodeError{fmt::format("invalid type: {}, expected {}", describe_value(*current_), expected)};
}

}  // namespace murmia::json
