// The clipboard through the platform face: writing text through an owner window and a movable block, another
// program's copies of several formats, and a clipboard another program holds open. The same cases run against
// every backend.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/test_desk.h"
#include "support/clock_scope.h"
#include "support/eventually.h"
#include "support/utf16_bytes.h"

namespace murmia::platform {
namespace {

// The tests need a format number that is not text, so they can hold arbitrary bytes beside
// cf_unicode_text.
constexpr std::uint32_t cf_private_first = 0x0200;
constexpr std::uint32_t error_access_denied = 5;

using murmia::testing::utf16_bytes;

// The copy happens between lock and unlock, since a movable block has a usable address only while
// locked. A result of 0 means allocation or locking failed, so check it before handing the block
// on.
HGlobal block_of(const std::vector<std::uint8_t>& bytes) {
  const HGlobal block = global_alloc(gmem_moveable, bytes.size());
  if (block == 0) return 0;
  void* p = global_lock(block);
  if (p == nullptr) return 0;
  std::memcpy(p, bytes.data(), bytes.size());
  global_unlock(block);
  return block;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { owner_ = create_window("Clipboard owner", "MurmiaClipboardTestOwner", false); }
  void TearDown() override { destroy_window(owner_); }
  Hwnd owner_ = 0;
};

TEST_F(ClipboardTest, TextWrittenThroughABlockIsWhatTheClipboardHolds) {
  const std::u16string text = u"Привет, мир.\r\nline two \u00e9";
  ASSERT_TRUE(open_clipboard(owner_));
  ASSERT_TRUE(empty_clipboard());
  // The clipboard is opened and emptied before the data is set, because emptying is what makes the
  // owner window the clipboard's owner.
  const HGlobal block = block_of(utf16_bytes(text));
  ASSERT_NE(block, 0u);
  // Success is reported by returning the same handle. From then on the block belongs to the
  // system, so this test does not free it.
  EXPECT_EQ(set_clipboard_data(cf_unicode_text, block), block);
  ASSERT_TRUE(close_clipboard());
  EXPECT_EQ(test_desk::clipboard_text(), text);
  EXPECT_EQ(test_desk::clipboard_formats()[cf_unicode_text], utf16_bytes(text));
}

TEST_F(ClipboardTest, WritingNeedsTheClipboardOpen) {
  const HGlobal block = block_of(utf16_bytes(u"x"));
  // Cleared first, so that the code read below can only come from the failing call.
  set_last_error(0);
  EXPECT_EQ(set_clipboard_data(cf_unicode_text, block), 0u);
  EXPECT_EQ(last_error(), error_clipboard_not_open);
  EXPECT_FALSE(close_clipboard());
  EXPECT_EQ(global_free(block), 0u);  // a block the clipboard did not take stays the program's to free
}

TEST_F(ClipboardTest, AnotherProgramsCopyOfSeveralFormatsIsKeptByteForByte) {
  const std::map<std::uint32_t, std::vector<std::uint8_t>> formats{
      {cf_unicode_text, utf16_bytes(u"copied \u0436")},
      {cf_private_first, {1, 2, 3, 4, 0, 255}},
  };
  ASSERT_TRUE(test_desk::copy_clipboard_formats(formats));
  const auto held = test_desk::clipboard_formats();
  // Only the formats copied are looked up, so others that the system derives from the text do no
  // harm.
  for (const auto& [format, bytes] : formats) {
    ASSERT_TRUE(held.contains(format)) << format;
    EXPECT_EQ(held.at(format), bytes) << format;
  }
  EXPECT_EQ(test_desk::clipboard_text(), u"copied \u0436");

  // While the program has it open, no other program copies.
  ASSERT_TRUE(open_clipboard(owner_));
  EXPECT_FALSE(test_desk::copy_clipboard_formats({{cf_unicode_text, utf16_bytes(u"late")}}));
  ASSERT_TRUE(close_clipboard());
  // The refused copy must leave the earlier text in place, not an emptied clipboard.
  EXPECT_EQ(test_desk::clipboard_text(), u"copied \u0436");
}

TEST_F(ClipboardTest, AClipboardHeldByAnotherProgramOpensOnceItIsLetGo) {
  testing::ClockScope<> clock;
  // The hold ends at an instant of the scoped clock, so advancing by the same 5 seconds releases
  // it.
  test_desk::hold_clipboard_until(clock->now() + std::chrono::seconds(5));
  set_last_error(0);
  EXPECT_FALSE(open_clipboard(owner_));
  EXPECT_EQ(last_error(), error_access_denied);
  clock->advance(std::chrono::seconds(5));
  bool opened = false;
  // The result is kept in opened so that the clipboard is closed only if it was really opened.
  EXPECT_TRUE(testing::eventually([&] { return opened = open_clipboard(owner_); }));
  if (opened) EXPECT_TRUE(close_clipboard());
}

}  // namespace
}  // namespace murmia::platform
