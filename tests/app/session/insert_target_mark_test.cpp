// The insertion-target mark on another program's window: removed only while it holds the dictation's own marker,
// and nothing else of the window is touched.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/session/publication.h"
#include "platform/desktop.h"
#include "platform/os.h"
#include "platform/test_desk.h"
#include "publication_fixture.h"

namespace murmia::session {
namespace {

using testing::Publication;

std::vector<std::u16string> sorted_property_names(platform::Hwnd window) {
  auto names = platform::test_desk::window_property_names(window);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Publication, InsertTargetMarkIsRemovedOnlyWhileItHoldsOurMarker) {
  const auto name = insert_target_property_name();
  EXPECT_EQ(std::string(name.begin(), name.end()), "Murmia.InsertTarget." + std::to_string(platform::process_id()));
  const auto editor = platform::test_desk::create_foreign_window("Another Editor", "Edit", 4242, 777);
  ASSERT_NE(editor, 0u);
  // What the window holds of its own (a system control may keep properties) is left as it is.
  const auto own_properties = sorted_property_names(editor);

  // Re-marked by a later dictation (marker 8): the older dictation's clear (marker 7) leaves it.
  ASSERT_TRUE(platform::set_prop(editor, name, 8 + 1));
  clear_insert_target_mark(editor, 7);
  EXPECT_EQ(platform::get_prop(editor, name), 9u);
  // A marker of all ones never touches the window.
  clear_insert_target_mark(editor, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(platform::get_prop(editor, name), 9u);
  clear_insert_target_mark(editor, 8);
  EXPECT_EQ(platform::get_prop(editor, name), 0u);
  EXPECT_EQ(sorted_property_names(editor), own_properties);
  platform::test_desk::reset_desktop();
}

}  // namespace
}  // namespace murmia::session
