// Local calendar time over the whole span of the program's clock, in zones given the way the tests name them.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "support/time_zone.h"

namespace murmia::platform {
namespace {

using namespace std::chrono;

TEST(LocalTime, EveryInstantOfTheClockHasItsLocalDateAndComesBackFromIt) {
  struct Case {
    const char* zone;
    sys_days day;
    seconds at;
    LocalDateTime local;
  };
  // Zones and dates where the zone's rules agree on every system (before 1883 New York kept its own mean time).
  const std::vector<Case> cases = {
      {"America/New_York", 2024y / 7 / 1, 12h, {2024, 7, 1, 8, 0, 0, -4 * 3600}},
      {"America/New_York", 2024y / 1 / 15, 12h, {2024, 1, 15, 7, 0, 0, -5 * 3600}},
      {"America/New_York", 1970y / 1 / 1, 3h, {1969, 12, 31, 22, 0, 0, -5 * 3600}},
      {"America/New_York", 1969y / 12 / 31, 23h + 30min, {1969, 12, 31, 18, 30, 0, -5 * 3600}},
      {"America/New_York", 1960y / 7 / 1, 12h, {1960, 7, 1, 8, 0, 0, -4 * 3600}},
      {"America/New_York", 1900y / 1 / 15, 12h + 34min + 56s, {1900, 1, 15, 7, 34, 56, -5 * 3600}},
      {"UTC", 1678y / 1 / 1, 12h, {1678, 1, 1, 12, 0, 0, 0}},
      {"UTC", 1800y / 3 / 1, -1s, {1800, 2, 28, 23, 59, 59, 0}},
      {"UTC", 2261y / 12 / 31, 23h + 59min + 59s, {2261, 12, 31, 23, 59, 59, 0}},
  };
  // One zone for all its cases: Wine's C runtime loses the summer-time rules of a TZ set again after TZ was unset.
  std::optional<testing::ScopedTimeZone> zone;
  std::string zone_name;
  for (const Case& c : cases) {
    const SystemTime t = c.day + c.at;
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(duration_cast<seconds>(t.time_since_epoch()).count()));
    if (zone_name != c.zone) {
      zone.reset();
      zone.emplace(c.zone);
      zone_name = c.zone;
    }
    const LocalDateTime got = to_local(t);
    EXPECT_EQ(got.year, c.local.year);
    EXPECT_EQ(got.month, c.local.month);
    EXPECT_EQ(got.day, c.local.day);
    EXPECT_EQ(got.hour, c.local.hour);
    EXPECT_EQ(got.minute, c.local.minute);
    EXPECT_EQ(got.second, c.local.second);
    EXPECT_EQ(got.utc_offset_seconds, c.local.utc_offset_seconds);
    EXPECT_EQ(from_local(c.local), t);
  }
}

}  // namespace
}  // namespace murmia::platform
