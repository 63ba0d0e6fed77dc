// The insertion-target mark on a window of the simulated desktop: removed only while it holds the dictation's own
// marker, and nothing else of the window is touched.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/session/publication.h"
#include "platform/desktop.h"
#include "platform/os.h"
#include "platform/sim/desktop_probe.h"
#include "publication_fixture.h"

namespace murmia::session {
namespace {

using testing::Publication;

TEST_F(Publication, InsertTargetMarkIsRemovedOnlyWhileItHoldsOurMarker) {
  const auto name = insert_target_property_name();
  EXPECT_EQ(std::string(name.begin(), name.end()), "Murmia.InsertTarget." + std::to_string(platform::process_id()));
  const auto editor = platform::sim::Desktop::create_window({"Simulated Editor", "Edit", true});

  // Re-marked by a later dictation (marker 8): the older dictation's clear (marker 7) leaves it.
  ASSERT_TRUE(platform::set_prop(editor, name, 8 + 1));
  clear_insert_target_mark(editor, 7);
  EXPECT_EQ(platform::get_prop(editor, name), 9u);
  // A marker of all ones never touches the window.
  clear_insert_target_mark(editor, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(platform::get_prop(editor, name), 9u);
  clear_insert_target_mark(editor, 8);
  EXPECT_TRUE(platform::sim::Desktop::properties(editor).empty());
  platform::sim::Desktop::destroy_window(editor);
}

}  // namespace
}  // namespace murmia::session
