/*
 * Turns instants into RFC 3339 text and back. Writing picks the number of fraction digits from the
 * value; reading walks the text once with a Reader, checks its form before the ranges of date and
 * time, and shifts the result to UTC. read_rfc3339 reports why a text was refused, while
 * read_stored_time replaces a refused text with the current time.
 */
#include "history/stored_time.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/rfc3339.h"
#include "platform/clock.h"

namespace murmia::history {
namespace {

using namespace std::chrono;

std::string format_with_suffix(SystemTime t, std::string_view suffix) {
  // The shortest of 0, 3, 6 or 9 digits that shows the fraction exactly, so equal instants give equal texts.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, unlike truncation, keeps the fraction non-negative before 1970: -0.25 s floors to -1 s
  // and leaves 750,000,000 ns, so 3 digits.
  const std::int64_t frac = (ns - floor<seconds>(ns)).count();
  const int digits = frac == 0 ? 0 : frac % 1'000'000 == 0 ? 3 : frac % 1'000 == 0 ? 6 : 9;
  std::string out = format_rfc3339_utc(t, digits);
  out.pop_back();  // the "Z"
  out += suffix;
  return out;
}

constexpr std::string_view invalid = "input contains invalid characters";
constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view too_long = "trailing input";
constexpr std::string_view out_of_range = "input is out of range";
constexpr std::string_view impossible = "no possible date and time matching input";

// Cursor over the caller's text, which must outlive it. It moves past accepted characters only, so
// a failure leaves it at the offending one.
struct Reader {
  std::string_view s;
  std::size_t at = 0;

  bool done() const { return at >= s.size(); }

  // Exactly `count` digits.
  std::expected<int, std::string_view> digits(std::size_t count) {
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (done()) return std::unexpected(too_short);
      const char c = s[at];
      if (c < '0' || c > '9') return std::unexpected(invalid);
      v = v * 10 + (c - '0');
      ++at;
    }
    return v;
  }

  std::expected<void, std::string_view> expect(char c) {
    if (done()) return std::unexpected(too_short);
    if (s[at] != c) return std::unexpected(invalid);
    ++at;
    return {};
  }
};

}  // namespace

std::string format_rfc3339(SystemTime t) { return format_with_suffix(t, "+00:00"); }

std::string format_rfc3339_z(SystemTime t) { return format_with_suffix(t, "Z"); }

std::expected<SystemTime, std::string> read_rfc3339(std::string_view text) {
  Reader r{text};
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  auto y = r.digits(4);
  if (!y) return fail(y.error());
  if (auto e = r.expect('-'); !e) return fail(e.error());
  auto mo = r.digits(2);
  if (!mo) return fail(mo.error());
  if (auto e = r.expect('-'); !e) return fail(e.error());
  auto d = r.digits(2);
  if (!d) return fail(d.error());
  if (r.done()) return fail(too_short);
  if (r.s[r.at] != 'T' && r.s[r.at] != 't' && r.s[r.at] != ' ') return fail(invalid);
  ++r.at;
  auto h = r.digits(2);
  if (!h) return fail(h.error());
  if (auto e = r.expect(':'); !e) return fail(e.error());
  auto mi = r.digits(2);
  if (!mi) return fail(mi.error());
  if (auto e = r.expect(':'); !e) return fail(e.error());
  auto sec = r.digits(2);
  if (!sec) return fail(sec.error());
  std::int64_t frac_ns = 0;
  if (!r.done() && r.s[r.at] == '.') {
    ++r.at;
    const std::size_t start = r.at;
    std::int64_t scale = 100'000'000;
    while (!r.done() && r.s[r.at] >= '0' && r.s[r.at] <= '9') {
      // ".25" adds 200,000,000 and 50,000,000. After nine digits scale is 0, so further digits are
      // read but add nothing: they are cut off, not rounded.
      frac_ns += (r.s[r.at] - '0') * scale;
      scale /= 10;
      ++r.at;
    }
    if (r.at == start) return fail(r.done() ? too_short : invalid);
  }
  if (r.done()) return fail(too_short);
  int offset_minutes = 0;
  const char sign = r.s[r.at];
  if (sign == 'Z' || sign == 'z') {
    ++r.at;
  } else if (sign == '+' || sign == '-') {
    ++r.at;
    auto oh = r.digits(2);
    if (!oh) return fail(oh.error());
    if (auto e = r.expect(':'); !e) return fail(e.error());
    auto om = r.digits(2);
    if (!om) return fail(om.error());
    if (*oh > 23 || *om > 59) return fail(out_of_range);
    // Minutes to subtract from the local time: "+05:30" gives 330, "-05:30" gives -330.
    offset_minutes = (*oh * 60 + *om) * (sign == '-' ? -1 : 1);
  } else {
    return fail(invalid);
  }
  if (!r.done()) return fail(too_long);
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *sec > 60) return fail(out_of_range);
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Catches days the month lacks, such as 2023-02-29, which the range check above lets through.
  if (!ymd.ok()) return fail(impossible);
  // A leap second reads as the last second of its minute plus the fraction beyond it.
  int whole_sec = *sec;
  // 23:59:60.5 becomes 23:59:59 plus 1.5 s, which is 00:00:00.5 on the next day. A 60 is accepted
  // in any minute, not only where a real leap second fell.
  if (whole_sec == 60) {
    whole_sec = 59;
    frac_ns += 1'000'000'000;
  }
  // The nanosecond clock spans about 1677 to 2262.
  if (*y < 1678 || *y > 2261) return fail(out_of_range);
  // The year limits above leave more than a day of room at both ends, so an offset of up to 23:59
  // cannot overflow the nanosecond count.
  const auto local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{whole_sec};
  return time_point_cast<SystemTime::duration>(local - minutes{offset_minutes} + nanoseconds{frac_ns});
}

// Reports no failure: text that cannot be read gives the current time, so repeated reads of a bad
// value differ.
SystemTime read_stored_time(std::string_view text) {
  auto parsed = read_rfc3339(text);
  if (parsed) return *parsed;
  return platform::sys_clock().system_now();
}

// The day is the local one and can differ from the UTC date: 23:30 UTC is already the next day in
// a zone two hours ahead.
std::string local_date_text(SystemTime t) {
  const auto local = platform::to_local(t);
  return fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
}

}  // namespace murmia::history
