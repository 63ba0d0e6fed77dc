// Local time under the TZ variable, through the C library (g++ 12 has no chrono time-zone database).
#include <ctime>

#include "platform/clock.h"

namespace murmia::platform {

LocalDateTime to_local(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  tzset();
  localtime_r(&secs, &tm);
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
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
  tzset();
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

}  // namespace murmia::platform
