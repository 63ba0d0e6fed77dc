// Local time under the TZ variable, through the C library (g++ 12 has no chrono time-zone database).
#include <ctime>

#include "platform/clock.h"
#include "platform/detail/local_tm.h"

namespace murmia::platform {

LocalDateTime to_local(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  tzset();
  localtime_r(&secs, &tm);
  return detail::local_date_time(tm, tm.tm_gmtoff);
}

SystemTime from_local(const LocalDateTime& local) {
  std::tm tm = detail::local_tm(local, local.year);
  tzset();
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

}  // namespace murmia::platform
