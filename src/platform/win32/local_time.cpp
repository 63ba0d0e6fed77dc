// Local time on Windows, through the C runtime: the system's time zone, or the TZ variable when it is set (the
// runtime reads it in its own form, such as "EST5EDT").
//
// The runtime converts only instants from 1970 on, and applies summer time reliably only up to 2037, while the
// program's clock spans 1677 to 2262 and stored times from before 1970 are read back too. The runtime applies one
// set of summer-time rules to every year, and those rules name weekdays, so a year outside that span is converted
// as the year of the span that has the same length and begins on the same weekday, shifted by whole days, and the
// answer's year is moved back.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/detail/local_tm.h"
#include "platform/log.h"

namespace murmia::platform {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

bool is_leap(int year) { return std::chrono::year{year}.is_leap(); }

unsigned weekday_of_new_year(int year) {
  return std::chrono::weekday{sys_days{std::chrono::year{year} / 1 / 1}}.c_encoding();
}

// The year of 1972..2036 that has the length of `year` and begins on its weekday (every pair of the two appears
// within any 28 years of that span); `year` itself when it lies there.
int stand_in_year(int year) {
  if (year >= 1972 && year <= 2036) return year;
  const bool leap = is_leap(year);
  const unsigned weekday = weekday_of_new_year(year);
  for (int candidate = 2008; candidate < 2036; ++candidate) {
    if (is_leap(candidate) == leap && weekday_of_new_year(candidate) == weekday) return candidate;
  }
  return year;  // not reached
}

// Seconds from the new year of `from` to the new year of `to`.
std::int64_t seconds_between_new_years(int from, int to) {
  const auto span = sys_days{std::chrono::year{to} / 1 / 1} - sys_days{std::chrono::year{from} / 1 / 1};
  return static_cast<std::int64_t>(span.count()) * 86400;
}

constexpr std::string_view local_time_log_target = "murmia::platform::local_time";

// Tells once that the runtime refused a conversion, which it should never do after the shift; the callers then get
// the instant's calendar in UTC, the nearest answer there is, rather than a date far from it.
void report_refusal(std::string_view what, int code) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  log::warn(local_time_log_target, "the C runtime refused a local time conversion; using UTC",
            {{"call", std::string(what)}, {"errno", std::to_string(code)}});
}

LocalDateTime utc_fields(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  return LocalDateTime{static_cast<int>(ymd.year()),       static_cast<int>(static_cast<unsigned>(ymd.month())),
                       static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                       static_cast<int>(hms.minutes().count()),          static_cast<int>(hms.seconds().count()),
                       0};
}

}  // namespace

LocalDateTime to_local(SystemTime t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const int year = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<days>(whole)}.year());
  const int stand_in = stand_in_year(year);
  const std::int64_t shift = seconds_between_new_years(year, stand_in);
  const __time64_t secs = whole.time_since_epoch().count() + shift;
  std::tm tm{};
  _tzset();
  if (const errno_t rc = _localtime64_s(&tm, &secs); rc != 0) {
    report_refusal("_localtime64_s", rc);
    return utc_fields(std::chrono::sys_seconds(whole.time_since_epoch()));
  }
  // The offset is the local fields read back as if they were UTC, less the instant.
  std::tm copy = tm;
  const __time64_t as_utc = _mkgmtime64(&copy);
  return detail::local_date_time(tm, static_cast<long>(as_utc - secs), year - stand_in);
}

SystemTime from_local(const LocalDateTime& local) {
  const int stand_in = stand_in_year(local.year);
  std::tm tm = detail::local_tm(local, stand_in);
  _tzset();
  const __time64_t secs = _mktime64(&tm);
  if (secs == -1) {
    report_refusal("_mktime64", errno);
    const auto day = sys_days{std::chrono::year{local.year} / std::chrono::month(static_cast<unsigned>(local.month)) /
                              std::chrono::day(static_cast<unsigned>(local.day))};
    return SystemTime(day + std::chrono::hours(local.hour) + std::chrono::minutes(local.minute) +
                      std::chrono::seconds(local.second));
  }
  return SystemTime(std::chrono::seconds(secs - seconds_between_new_years(local.year, stand_in)));
}

}  // namespace murmia::platform
