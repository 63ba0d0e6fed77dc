/*
 * Pins down the byte-level text helpers with tables of inputs and expected results. Sequence
 * length, validation and encoding are checked against one another, so a change to one that
 * disagrees with the others shows up here. The case and trim helpers are held to ASCII: bytes of
 * longer sequences must pass through them unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text.h"

namespace murmia::platform {
namespace {

struct SequenceCase {
  const char* name;
  std::string_view bytes;
  // Zero means that no well-formed sequence starts at the first byte.
  std::size_t length;
};

// The rules every reader of UTF-8 in the program relies on: ASCII is a sequence of one, and what is not
// well-formed UTF-8 (RFC 3629) starts no sequence at all.
TEST(Utf8SequenceLength, AcceptsWellFormedSequencesOnly) {
  // Only the first sequence counts, so a bad byte after "a" does no harm. The NUL case gives its
  // length because a view made from a plain literal would end before it. The overlong cases sit
  // just under each limit: E0 9F BF would spell U+07FF, which fits in two bytes.
  const SequenceCase cases[] = {
      {"empty", "", 0},
      {"ascii", "a\xff", 1},
      {"nul", std::string_view("\0", 1), 1},
      {"two bytes", "\xc3\xa9", 2},
      {"three bytes", "\xe2\x82\xac", 3},
      {"four bytes", "\xf0\x9f\x98\x80", 4},
      {"largest scalar", "\xf4\x8f\xbf\xbf", 4},
      {"stray continuation", "\x80", 0},
      {"overlong two", "\xc1\xbf", 0},
      {"overlong three", "\xe0\x9f\xbf", 0},
      {"overlong four", "\xf0\x8f\xbf\xbf", 0},
      {"surrogate", "\xed\xa0\x80", 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lead F5", "\xf5\x80\x80\x80", 0},
      {"cut off", "\xe2\x82", 0},
      {"bad continuation", "\xe2\x28\xa1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_sequence_length(c.bytes), c.length) << c.name;
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("ends cut \xe2\x82"));
  // Faults at every place of a long ASCII text, which is read several bytes at a time.
  const std::string ascii = "0123456789abcdefghijklmnopqrstu";
  EXPECT_TRUE(is_valid_utf8(ascii));
  // The end is included, so 31 characters give 32 places, and the cut sequence is tried both
  // before ASCII and at the very end.
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    for (std::string_view bad : {"\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
      std::string text = ascii;
      text.insert(at, bad);
      EXPECT_FALSE(is_valid_utf8(text)) << at;
    }
    std::string good = ascii;
    good.insert(at, "\xc3\xa9");
    EXPECT_TRUE(is_valid_utf8(good)) << at;
  }
}

TEST(AppendUtf8, WritesEachScalarValueAndNothingForOthers) {
  const struct {
    std::uint32_t code_point;
    std::string_view bytes;
  } cases[] = {
      {0x24, "$"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, ""},
      {0xdfff, ""},
      {0x110000, ""},
  };
  for (const auto& c : cases) {
    // The text already there must survive, also when nothing is appended.
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << c.code_point;
    if (!c.bytes.empty()) {
      EXPECT_EQ(utf8_sequence_length(c.bytes), c.bytes.size()) << std::hex << c.code_point;
    }
  }
}

TEST(AsciiCase, ChangesAsciiLettersOnly) {
  // The characters @ and [ are the direct neighbours of A and Z, so a range off by one would
  // change them.
  EXPECT_EQ(lower_ascii("Content-Type: \xc3\x89T\xc3\x89 [Z@]"), "content-type: \xc3\x89t\xc3\x89 [z@]");
  EXPECT_TRUE(equals_ignoring_ascii_case("URN:uuid:", "urn:UUID:"));
  // The last bytes, 89 and A9, differ only in the bit 0x20, so folding case by that bit alone
  // would wrongly match them.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equals_ignoring_ascii_case("abc", "abcd"));
}

TEST(TrimAscii, DropsTheGivenSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_ascii(" \t value \r\n"), "value");
  EXPECT_EQ(trim_ascii("a b"), "a b");
  EXPECT_EQ(trim_ascii(" \r\n\t"), "");
  EXPECT_EQ(trim_ascii(""), "");
  EXPECT_EQ(trim_ascii("\fkey\v"), "\fkey\v") << "form feed and vertical tab are not in the default set";
  // A given set replaces the default one.
  EXPECT_EQ(trim_ascii("\fkey\v", " \f\v"), "key");
  EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0") << "a no-break space is not ASCII space";
}

}  // namespace
}  // namespace murmia::platform
