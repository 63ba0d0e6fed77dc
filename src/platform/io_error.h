#pragma once

#include <string>

namespace murmia::platform {

// A failed file or OS call: errno and "<system message> (os error N)", or a fixed text such as
// "failed to write whole buffer".
struct IoError {
  int code = 0;
  std::string text;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The error of errno value `code`, worded as the system words it.
IoError io_error_from_errno(int code);

}  // namespace murmia::platform
