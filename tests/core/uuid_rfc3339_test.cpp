/*
 * Tests the text forms used around recordings: ids made from random UUIDs, the check that a string
 * is a UUID, and RFC 3339 times. A UUID goes from new_uuid_v4 to text and back through parse_uuid,
 * and the same text can become a RecordingId. Times are formatted from and parsed to one fixed
 * instant, so both directions are held to the same value.
 */
#include <gtest/gtest.h>

#include <set>
#include <type_traits>

#include "core/recording_id.h"
#include "core/rfc3339.h"
#include "core/uuid.h"
#include "platform/testing/os_probe.h"

namespace murmia {
namespace {

using namespace std::chrono;

// A recording's id is never made from text by accident, and always reads back as the text the history keeps.
static_assert(!std::is_convertible_v<std::string, RecordingId>);
static_assert(!std::is_convertible_v<std::string_view, RecordingId>);
static_assert(!std::is_convertible_v<const char*, RecordingId>);
static_assert(!std::is_convertible_v<RecordingId, std::string>);

TEST(RecordingIdTest, ANewIdReadsBackAsItsUuidTextAndComparesByIt) {
  auto uuid = new_uuid_v4();
  ASSERT_TRUE(uuid.has_value());
  const RecordingId id(*uuid);
  EXPECT_EQ(id.text(), uuid->to_string());
  EXPECT_EQ(std::string_view(id), uuid->to_string());
  EXPECT_EQ(id, RecordingId(uuid->to_string()));
  EXPECT_NE(id, RecordingId(std::string("other")));
  // The repeated "b" collapses and "a" comes first, so both equality and order follow the text.
  std::set<RecordingId> ids{RecordingId("b"), RecordingId("a"), RecordingId("b")};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.begin()->text(), "a");
  EXPECT_TRUE(RecordingId().empty());
}

TEST(Uuid, NewIdsAreVersionFourAndReadBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value());
    const std::string text = id->to_string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the version digit; index 19 carries the variant bits 10xx, so it can be only 8,
    // 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(parse_uuid(text), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Armed after the loop, so the 64 ids above still draw from a working random source.
  platform::probes::fail_random(5);
  EXPECT_FALSE(new_uuid_v4().has_value());
}

TEST(Uuid, TextFormIsChecked) {
  struct Row {
    std::string_view text;
    bool ok;
  };
  // Either letter case passes. Missing dashes, 35 or 37 characters, a wrong separator and a
  // non-hex digit do not.
  const Row rows[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},  {"123E4567-E89B-42D3-A456-426614174000", true},
      {"123e4567e89b42d3a456426614174000", false},     {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false}, {"123e4567-e89b-42d3-a456_426614174000", false},
      {"../../etc/passwd-e89b-42d3-a456-4266141", false}, {"g23e4567-e89b-42d3-a456-426614174000", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_uuid_text(row.text), row.ok) << row.text;
}

TEST(Rfc3339, FormatsTruncatedFractionsAndReadsOffsets) {
  const SystemTime t = sys_days{2026y / 12 / 15} + 20h + 14min + 37s + 123456789ns;
  EXPECT_EQ(format_rfc3339_utc(t, 0), "2026-12-15T20:14:37Z");
  EXPECT_EQ(format_rfc3339_utc(t, 3), "2026-12-15T20:14:37.123Z");
  EXPECT_EQ(format_rfc3339_utc(t, 6), "2026-12-15T20:14:37.123456Z");
  EXPECT_EQ(format_rfc3339_utc(t, 9), "2026-12-15T20:14:37.123456789Z");
  // One nanosecond before the epoch must floor to the previous second; rounding would print 1970.
  EXPECT_EQ(format_rfc3339_utc(SystemTime{} - 1ns, 3), "1969-12-31T23:59:59.999Z");

  EXPECT_EQ(parse_rfc3339("2026-12-15T20:14:37.123456789Z"), t);
  EXPECT_EQ(parse_rfc3339("2026-12-15T23:14:37.123456789+03:00"), t);
  EXPECT_EQ(parse_rfc3339("2026-12-15t20:14:37z"), SystemTime{sys_days{2026y / 12 / 15} + 20h + 14min + 37s});
  // A missing offset, an impossible day, hour 24, a dot without digits and trailing text are
  // refused.
  for (std::string_view bad : {"", "2026-12-15", "2026-12-15T20:14:37", "2026-02-30T00:00:00Z",
                               "2026-12-15T24:00:00Z", "2026-12-15T20:14:37.Z", "2026-12-15T20:14:37Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace murmia
