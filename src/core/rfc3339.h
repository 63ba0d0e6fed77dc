// RFC 3339 times in UTC, the form every stored time takes ("2026-01-02T03:04:05.123Z"). Stored times are compared
// as text, so one writer always produces the same number of fraction digits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murmia {

using SystemTime = std::chrono::system_clock::time_point;

// `fraction_digits` is 0, 3, 6 or 9 (other values are rounded up to the next of these); the fraction is
// truncated, never rounded, so a time never moves into the next second.
std::string format_rfc3339_utc(SystemTime t, int fraction_digits);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; 't' and 'z' are accepted too.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace murmia
