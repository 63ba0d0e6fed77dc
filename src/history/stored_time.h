// The time texts of the history: the one stored form (UTC, "+00:00", a 0/3/6/9-digit fraction) that SQL compares
// as text, the "Z" form sent to the front end, and the lenient reader used for stored and command-supplied times.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace murmia::history {

using SystemTime = std::chrono::system_clock::time_point;

// The only writer of stored times: "2025-03-01T08:15:02+00:00", "2025-03-01T08:15:02.123456700+00:00".
std::string format_rfc3339(SystemTime t);
// The same instant ending in "Z", for JSON answers.
std::string format_rfc3339_z(SystemTime t);

// Reads an RFC 3339 date-time: date and time separated by "T", "t" or a space, any fraction length, "Z"/"z" or
// a "+HH:MM"/"-HH:MM" offset, converted to UTC. The error is a short reader text such as
// "input contains invalid characters" or "premature end of input".
std::expected<SystemTime, std::string> read_rfc3339(std::string_view text);

// Stored time or, when the text is damaged, the current time (stored rows never fail a read over their times).
SystemTime read_stored_time(std::string_view text);

// The local calendar date of `t` under the process time zone, as "YYYY-MM-DD".
std::string local_date_text(SystemTime t);

}  // namespace murmia::history
