// The reading rules every record shares, over either source: the object and the array form, name tables,
// skipped or refused unknown names, repeated and missing members, values for absent members, the plain-value
// readers with their expectation texts, lists and enumeration name forms. A record is described once as a table
// of members; its readers for text and for value trees come from that one table.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/source.h"

namespace murmia::json {

template <class Record>
struct Field {
  std::string_view key;
  Decoded<void> (*read)(Source&, Record&);
  // The value an absent member takes; none marks a required member.
  void (*absent)(Record&) = nullptr;
};

template <class Record>
struct RecordDescription {
  std::string_view name;  // "AppSettings": gives "struct AppSettings" and "struct AppSettings with 30 elements"
  std::span<const Field<Record>> fields;
  bool refuses_unknown = false;  // "unknown field `x`, expected ..." instead of skipping
};

// The position of the member `key` names, or none: the name table never fails.
template <class Record>
std::optional<std::size_t> field_index(const RecordDescription<Record>& record, std::string_view key) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (record.fields[i].key == key) return i;
  }
  return std::nullopt;
}

template <class Record>
std::string record_keys_list(const RecordDescription<Record>& record) {
  std::vector<std::string_view> keys;
  for (const auto& field : record.fields) keys.push_back(field.key);
  return name_list(keys);
}

template <class Record>
std::string record_length_text(const RecordDescription<Record>& record) {
  const std::size_t count = record.fields.size();
  return fmt::format("struct {} with {} element{}", record.name, count, count == 1 ? "" : "s");
}

// Reads `record` in object or array form into `out`, which holds the starting values.
template <class Record>
Decoded<void> read_record_into(Source& source, const RecordDescription<Record>& record, Record& out) {
  auto kind = source.peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  if (*kind == Kind::object) {
    if (auto ok = source.begin_object(); !ok) return ok;
    std::vector<bool> seen(record.fields.size(), false);
    while (true) {
      auto key = source.next_key();
      if (!key) return decode_failure(std::move(key.error()));
      if (!*key) break;
      const auto index = field_index(record, **key);
      if (!index) {
        if (record.refuses_unknown) {
          return decode_failure(
              source.error(fmt::format("unknown field {}, expected {}", quoted_name(**key), record_keys_list(record))));
        }
        if (auto ok = source.skip(); !ok) return ok;
        continue;
      }
      // Decided before the value is looked at, so two equal values are refused as well.
      if (seen[*index]) return decode_failure(source.error(fmt::format("duplicate field {}", quoted_name(**key))));
      seen[*index] = true;
      if (auto ok = record.fields[*index].read(source, out); !ok) return ok;
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (seen[i]) continue;
      if (record.fields[i].absent == nullptr) {
        return decode_failure(source.error(fmt::format("missing field `{}`", record.fields[i].key)));
      }
      record.fields[i].absent(out);
    }
    return {};
  }
  if (*kind == Kind::array) {
    if (auto ok = source.begin_array(); !ok) return ok;
    bool ended = false;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (!ended) {
        auto more = source.next_element();
        if (!more) return decode_failure(std::move(more.error()));
        ended = !*more;
      }
      if (!ended) {
        if (auto ok = record.fields[i].read(source, out); !ok) return ok;
        continue;
      }
      if (record.fields[i].absent == nullptr) {
        return decode_failure(
            source.error(fmt::format("invalid length {}, expected {}", i, record_length_text(record))));
      }
      record.fields[i].absent(out);
    }
    if (!ended) return source.end_record_array();
    return {};
  }
  return decode_failure(source.invalid_type(fmt::format("struct {}", record.name)));
}

template <class Record>
Decoded<Record> read_record(Source& source, const RecordDescription<Record>& record) {
  Record out{};
  if (auto ok = read_record_into(source, record, out); !ok) return decode_failure(std::move(ok.error()));
  return out;
}

// Plain values.
Decoded<std::string> read_text(Source& source);
Decoded<bool> read_flag(Source& source);
Decoded<std::optional<std::string>> read_optional_text(Source& source);
Decoded<std::uint8_t> read_u8(Source& source);
Decoded<std::uint16_t> read_u16(Source& source);
Decoded<std::uint32_t> read_u32(Source& source);
Decoded<std::uint64_t> read_u64(Source& source);
// Every number, integers included; beyond single precision it becomes an infinity of its sign.
Decoded<float> read_f32(Source& source);
// The nearest float to `value`, saturating to infinities instead of the undefined out-of-range conversion.
float narrow_to_f32(double value);

// A list read element by element with `read_element`, keeping the array's order.
template <class T, class ReadElement>
Decoded<std::vector<T>> read_list(Source& source, ReadElement&& read_element) {
  auto kind = source.peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  if (*kind != Kind::array) return decode_failure(source.invalid_type("a sequence"));
  if (auto ok = source.begin_array(); !ok) return decode_failure(std::move(ok.error()));
  std::vector<T> out;
  while (true) {
    auto more = source.next_element();
    if (!more) return decode_failure(std::move(more.error()));
    if (!*more) return out;
    Decoded<T> element = read_element(source);
    if (!element) return decode_failure(std::move(element.error()));
    out.push_back(std::move(*element));
  }
}

Decoded<std::vector<std::string>> deserialize_text_list(Source& source);

// An enumeration written by name: the index of the name in `names`.
inline Decoded<std::size_t> read_variant(Source& source, std::span<const std::string_view> names) {
  return source.take_variant(names);
}

// Member readers for a description table: `member<&R::field, read_u32>`.
template <auto Member, auto Read>
Decoded<void> member(Source& source, auto& record) {
  auto value = Read(source);
  if (!value) return decode_failure(std::move(value.error()));
  record.*Member = std::move(*value);
  return {};
}

}  // namespace murmia::json
