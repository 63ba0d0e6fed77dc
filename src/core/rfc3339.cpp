/*
 * Converts between system clock times and RFC 3339 text. Writing splits the time into day, time of
 * day and fraction by flooring. Reading checks fixed character positions first, then walks the
 * optional fraction and the required zone, and refuses text with anything left over.
 */
#include "core/rfc3339.h"

#include <cstdint>
#include <fmt/format.h>

namespace murmia {
namespace {

using namespace std::chrono;

bool read_digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
  if (at + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_rfc3339_utc(SystemTime t, int fraction_digits) {
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring keeps the fraction non-negative before 1970: -0.25 s becomes second -1 plus
  // 750,000,000 ns.
  auto secs = floor<seconds>(ns_total);
  const auto frac_ns = (ns_total - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd{sys_days{day}};
  const hh_mm_ss hms{secs - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int digits = fraction_digits <= 0 ? 0 : fraction_digits <= 3 ? 3 : fraction_digits <= 6 ? 6 : 9;
  if (digits > 0) {
    std::int64_t scaled = frac_ns;
    // Each division drops one digit: 123,999,999 ns at 3 digits becomes 123.
    for (int i = digits; i < 9; ++i) scaled /= 10;
    out += fmt::format(".{:0{}}", scaled, digits);
  }
  out += 'Z';
  return out;
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the first direct index, so the separators up to s[16] are in
  // bounds.
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !read_digits(s, 11, 2, h) || s[13] != ':' ||
      !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60, a leap second, is accepted and carries over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t frac_ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac_ns += (s[at] - '0') * scale;
      // After nine digits the scale is 0, so further digits are consumed but add nothing.
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!read_digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !read_digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  // The offset is subtracted to reach UTC: 03:00+02:00 becomes 01:00. Any fraction finer than the
  // clock's tick is cut off.
  return time_point_cast<SystemTime::duration>(local - minutes{offset_minutes} + nanoseconds{frac_ns});
}

}  // namespace murmia
