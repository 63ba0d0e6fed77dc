// A recording's id as the rooms above the history pass it: the text the history keeps in its `id` column (a new
// dictation's is the canonical text of a random version-4 UUID), in a type of its own so that no other text is
// handed on as one by mistake. Made only on purpose, from a new UUID or from text read at a boundary (a command's
// argument, a history row); read as a view wherever the history or a log takes text.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/uuid.h"

namespace murmia {

class RecordingId {
 public:
  RecordingId() = default;
  explicit RecordingId(std::string text) : text_(std::move(text)) {}
  explicit RecordingId(std::string_view text) : text_(text) {}
  explicit RecordingId(const char* text) : text_(text) {}
  explicit RecordingId(const Uuid& uuid) : text_(uuid.to_string()) {}

  const std::string& text() const { return text_; }
  operator std::string_view() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const RecordingId&, const RecordingId&) = default;
  // Reading an id against text (a stored row's id, a name) compares the text; it never makes an id.
  friend bool operator==(const RecordingId& id, std::string_view text) { return id.text_ == text; }
  friend std::strong_ordering operator<=>(const RecordingId&, const RecordingId&) = default;

 private:
  std::string text_;
};

}  // namespace murmia

template <>
struct std::hash<murmia::RecordingId> {
  std::size_t operator()(const murmia::RecordingId& id) const noexcept { return std::hash<std::string>{}(id.text()); }
};

// Log lines and file names write the text.
template <>
struct fmt::formatter<murmia::RecordingId> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const murmia::RecordingId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};
