// The C library's broken-down time and the face's local date and time, one into the other; each backend's
// local_time.cpp converts through its own C library.
#pragma once

#include <ctime>

#include "platform/clock.h"

namespace murmia::platform::detail {

// The fields of `local` with the year `year` in their place, summer time left to the library (tm_isdst -1).
inline std::tm local_tm(const LocalDateTime& local, int year) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;
  return tm;
}

// The local date and time of `tm`, `utc_offset` seconds ahead of UTC, its year moved by `year_shift`.
inline LocalDateTime local_date_time(const std::tm& tm, long utc_offset, int year_shift = 0) {
  return LocalDateTime{tm.tm_year + 1900 + year_shift, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       utc_offset};
}

}  // namespace murmia::platform::detail
