// Local time on Windows, through the C runtime: the system's time zone, or the TZ variable when it is set (the
// runtime reads it in its own form, such as "EST5EDT").
#include <ctime>

#include "platform/clock.h"

namespace murmia::platform {

LocalDateTime to_local(SystemTime t) {
  const __time64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  _tzset();
  if (_localtime64_s(&tm, &secs) != 0) return LocalDateTime{1970, 1, 1, 0, 0, 0, 0};
  // The offset is the local fields read back as if they were UTC, less the instant.
  std::tm copy = tm;
  const __time64_t as_utc = _mkgmtime64(&copy);
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<long>(as_utc - secs)};
}

SystemTime from_local(const LocalDateTime& local) {
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;
  _tzset();
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(_mktime64(&tm)));
}

}  // namespace murmia::platform
