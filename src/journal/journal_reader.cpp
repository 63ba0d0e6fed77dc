/*
 * Turns journal text back into typed records and works out which run wrote last and whether its
 * exit was recorded. Data goes from a segment's bytes to lines, from a line to a JsonValue, and
 * from there to a run id and an Event; a refusal at a lower level refuses the whole line. The
 * read_value overloads decode single fields, and the object and array readers apply them through
 * E::fields, so an event type's own field list drives both forms. Disk access happens only under
 * read_previous_run; the rest works on the text and values it is given.
 */
#include "journal/journal_reader.h"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "journal/runtime_journal.h"
#include "journal/strict_json.h"
#include "platform/text.h"

namespace murmia::journal {
namespace {

using detail::JsonValue;
using Kind = JsonValue::Kind;

// Tells read_event_object whether a member may be missing from the JSON: a std::optional member
// may, any other type may not.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Returns -1 for a character that is not a hex digit, so callers must test the sign before they
// combine two digits into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> uuid_from_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "4f" gives 4 << 4 | 15, which is 79.
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Checks only the length and the four hyphen positions, then hands the remaining 32 characters to
// uuid_from_hex32. A hyphen anywhere else is copied along and refused there, because it is not a
// hex digit.
std::optional<Uuid> uuid_from_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
    } else {
      hex += text[i];
    }
  }
  return uuid_from_hex32(hex);
}

// ---- field values

bool read_value(const JsonValue& v, bool& out) {
  if (!v.is(Kind::boolean)) return false;
  out = v.boolean;
  return true;
}
bool read_value(const JsonValue& v, std::uint32_t& out) {
  // The limit is checked before the cast below, so 4294967296 is refused rather than cut down to
  // 0.
  auto n = detail::json_unsigned(v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}
bool read_value(const JsonValue& v, std::uint64_t& out) {
  auto n = detail::json_unsigned(v, std::numeric_limits<std::uint64_t>::max());
  if (!n) return false;
  out = *n;
  return true;
}
bool read_value(const JsonValue& v, std::int32_t& out) {
  auto n = detail::json_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!n) return false;
  out = static_cast<std::int32_t>(*n);
  return true;
}
bool read_value(const JsonValue& v, std::string& out) {
  if (!v.is(Kind::string)) return false;
  out = v.text;
  return true;
}
bool read_value(const JsonValue& v, Uuid& out) {
  if (!v.is(Kind::string)) return false;
  auto id = deserialize_run_id(v.text);
  if (!id) return false;
  out = *id;
  return true;
}
// Accepts a set value as a plain string or as an object with one member whose payload is null or
// {}, so "x", {"x":null} and {"x":{}} read alike. The position of the name in ValueSet<T>::tokens
// becomes the enumerator, so T must number its enumerators from 0 in the order of that table.
// Names match exactly, case included.
template <ValueSetType T>
bool read_value(const JsonValue& v, T& out) {
  const std::string* name = nullptr;
  if (v.is(Kind::string)) {
    name = &v.text;
  } else if (v.is(Kind::object) && v.members.size() == 1) {
    const JsonValue& inner = v.members[0].second;
    const bool empty_payload = inner.is(Kind::null) || (inner.is(Kind::object) && inner.members.empty());
    if (!empty_payload) return false;
    name = &v.members[0].first;
  } else {
    return false;
  }
  const auto& tokens = ValueSet<T>::tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == *name) {
      out = static_cast<T>(i);
      return true;
    }
  }
  return false;
}
template <class T>
bool read_value(const JsonValue& v, std::optional<T>& out) {
  if (v.is(Kind::null)) {
    out.reset();
    return true;
  }
  // Read into a separate value, so a refused payload leaves out as it was.
  T inner{};
  if (!read_value(v, inner)) return false;
  out = std::move(inner);
  return true;
}

// ---- events

template <class E>
std::size_t field_count() {
  // E::fields runs on a throwaway instance here, just to count how often it calls back.
  std::size_t n = 0;
  E probe{};
  E::fields(probe, [&](std::string_view, auto&) { ++n; });
  return n;
}

template <class E>
bool is_field_key(std::string_view key) {
  bool found = false;
  E probe{};
  E::fields(probe, [&](std::string_view k, auto&) { found = found || k == key; });
  return found;
}

template <class E>
std::optional<Event> read_event_object(const JsonValue& object) {
  E event{};
  if (field_count<E>() == 0) return Event(std::move(event));  // other members are ignored
  // Strict: only its own fields, each at most once.
  std::vector<std::string_view> seen;
  // This pass refuses unknown and repeated keys before any value is decoded. The views in seen
  // point into the keys of object, which does not change meanwhile. "name" is passed over because
  // deserialize_journal_event has already made sure it occurs once.
  for (const auto& [key, value] : object.members) {
    if (key == "name") continue;
    if (!is_field_key<E>(key)) return std::nullopt;
    for (std::string_view s : seen) {
      if (s == key) return std::nullopt;
    }
    seen.push_back(key);
  }
  bool ok = true;
  E::fields(event, [&](std::string_view key, auto& member) {
    // The callback cannot stop E::fields early, so after the first failure the remaining calls do
    // nothing.
    if (!ok) return;
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : object.members) {
      if (k == key) found = &v;
    }
    if (!found) {
      // A missing optional member keeps its empty default, the same result as an explicit null.
      // Any other missing member refuses the event.
      ok = IsOptional<std::decay_t<decltype(member)>>::value;
      return;
    }
    ok = read_value(*found, member);
  });
  if (!ok) return std::nullopt;
  return Event(std::move(event));
}

// Reads the array form: the name at index 0, then one item per field in the order of E::fields. An
// event with two fields needs exactly three items; an optional field cannot be left out here and
// has to be null.
template <class E>
std::optional<Event> read_event_array(const JsonValue& array) {
  E event{};
  if (array.items.size() != 1 + field_count<E>()) return std::nullopt;
  bool ok = true;
  std::size_t at = 1;
  E::fields(event, [&](std::string_view, auto& member) {
    if (ok) ok = read_value(array.items[at++], member);
  });
  if (!ok) return std::nullopt;
  return Event(std::move(event));
}

template <std::size_t... I>
std::optional<Event> read_named_event(std::string_view name, const JsonValue& value, std::index_sequence<I...>) {
  std::optional<Event> out;
  bool matched = false;
  // Called once for each alternative of Event through the fold below, which turns the run-time
  // name into a compile-time type. After a match the later calls return at once, and a name that
  // matches nothing leaves out empty, which refuses the event.
  auto try_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using E = std::variant_alternative_t<K, Event>;
    if (matched || E::name != name) return;
    matched = true;
    // The value is an object or an array here, since deserialize_journal_event lets no other kind
    // through.
    out = value.is(Kind::object) ? read_event_object<E>(value) : read_event_array<E>(value);
  };
  (try_one(std::integral_constant<std::size_t, I>{}), ...);
  return out;
}

std::optional<Event> deserialize_journal_event(const JsonValue& value) {
  const JsonValue* name = nullptr;
  if (value.is(Kind::object)) {
    // The loop goes on after the first "name" so that a second one is noticed.
    for (const auto& [key, member] : value.members) {
      if (key != "name") continue;
      if (name) return std::nullopt;  // repeated
      name = &member;
    }
  } else if (value.is(Kind::array)) {
    if (value.items.empty()) return std::nullopt;
    name = &value.items[0];
  } else {
    return std::nullopt;
  }
  if (!name || !name->is(Kind::string)) return std::nullopt;
  return read_named_event(name->text, value, std::make_index_sequence<event_kind_count>{});
}

// ---- segments

// The first `limit` bytes of a segment, read without following a link and without blocking on a FIFO that
// appeared after the check.
std::optional<std::string> read_segment_head(const platform::Path& path, std::size_t limit) {
  auto file = platform::sys_fs().open(path, platform::OpenMode{.read = true, .nofollow = true, .nonblock = true});
  if (!file) return std::nullopt;
  // The type is asked of the open file, not of the path, so it describes the very file that is
  // read even if the entry was replaced after check_journal_segment.
  auto meta = file->metadata();
  if (!meta || meta->type != platform::FileType::regular) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the limit is reached
  // or a read of zero bytes marks the end.
  while (filled < limit) {
    auto n = file->read(std::as_writable_bytes(std::span(text.data() + filled, limit - filled)));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    filled += *n;
  }
  text.resize(filled);
  return text;
}

}  // namespace

std::optional<Uuid> deserialize_run_id(std::string_view text) {
  // The length alone selects the form: 38 is 36 plus two braces, and 45 is 36 plus the nine
  // characters of the prefix.
  switch (text.size()) {
    case 32:
      return uuid_from_hex32(text);
    case 36:
      return uuid_from_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return uuid_from_hyphenated(text.substr(1, 36));
    case 45:
      if (!platform::equals_ignoring_ascii_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return uuid_from_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

std::optional<ReadRecord> read_journal_line(std::string_view line) {
  // A torn write can cut a character in two; only that line is lost.
  if (!platform::is_valid_utf8(line)) return std::nullopt;
  auto doc = detail::parse_strict_json(line);
  if (!doc) return std::nullopt;
  const JsonValue* run_id = nullptr;
  const JsonValue* event = nullptr;
  if (doc->is(Kind::object)) {
    // Other members, such as time_utc or process_id, are ignored, but run_id and event must each
    // occur exactly once.
    for (const auto& [key, value] : doc->members) {
      if (key == "run_id") {
        if (run_id) return std::nullopt;
        run_id = &value;
      } else if (key == "event") {
        if (event) return std::nullopt;
        event = &value;
      }
    }
  } else if (doc->is(Kind::array)) {
    if (doc->items.size() != 2) return std::nullopt;
    run_id = &doc->items[0];
    event = &doc->items[1];
  } else {
    return std::nullopt;
  }
  if (!run_id || !event) return std::nullopt;
  ReadRecord record{};
  if (!read_value(*run_id, record.run_id)) return std::nullopt;
  auto parsed = deserialize_journal_event(*event);
  if (!parsed) return std::nullopt;
  record.event = std::move(*parsed);
  return record;
}

std::optional<PreviousRun> read_previous_run(const platform::Path& folder) {
  std::optional<Uuid> candidate;
  bool completed = false;
  auto outcome = [&]() -> std::optional<PreviousRun> {
    if (!candidate) return std::nullopt;
    return PreviousRun{*candidate,
                       completed ? PreviousRunStatus::completion_recorded : PreviousRunStatus::no_completion_record};
  };
  // Goes from the newest segment to older ones. If 00 and 01 hold lines of run B and 02 starts
  // with run A, the scan reads all of B and stops at the first line of A.
  for (std::size_t index = 0; index < journal_segment_count; ++index) {
    const platform::Path path = journal_segment_path(folder, index);
    auto state = check_journal_segment(path);
    if (!state) return std::nullopt;
    // A gap does not end the scan, because rotation carries gaps along with the segments.
    if (*state == SegmentState::absent) continue;
    auto text = read_segment_head(path, journal_segment_byte_limit);
    if (!text) return std::nullopt;

    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // The last line may lack its line feed. It is still tried, and one cut short fails to parse
      // and is skipped.
      if (lf == std::string_view::npos) {
        rest = {};
      } else {
        rest.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      }
      auto record = read_journal_line(line);
      if (!record) continue;
      // The first readable line decides which run is reported.
      if (!candidate) {
        candidate = record->run_id;
      } else if (record->run_id != *candidate) {
        return outcome();
      }
      if (std::holds_alternative<events::ExitComplete>(record->event)) completed = true;
    }
  }
  return outcome();
}

}  // namespace murmia::journal
