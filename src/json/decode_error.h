// The one outcome of a failed reading: an English message built from the reading templates. Text input adds
// " at line L column C"; value-tree input carries no position.
#pragma once

#include <expected>
#include <string>

namespace murmia::json {

struct DecodeError {
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> decode_failure(DecodeError error) { return std::unexpected(std::move(error)); }

}  // namespace murmia::json
