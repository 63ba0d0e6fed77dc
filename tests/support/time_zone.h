// Puts the process in a named time zone for a test's lifetime and restores the previous one afterwards.
#pragma once

#include <optional>
#include <string>

namespace murmia::testing {

class ScopedTimeZone {
 public:
  // An IANA zone name the tests use ("America/New_York").
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace murmia::testing
