// Where windows are and where the pointer is, through the platform face. The same cases run against every backend.
#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/window_geometry.h"

namespace murmia::platform {
namespace {

// Gives each test a window of its own. Handle 0 stands for no window or monitor, and the tests
// pass it to check that such calls report failure.
class WindowGeometryTest : public ::testing::Test {
 protected:
  void SetUp() override { window_ = create_window("Geometry", "MurmiaGeometryTestWindow", false); }
  void TearDown() override {
    destroy_window(window_);
    // Runs what the destruction left in the shared loop, so that it does not reach the next test.
    MainLoop::instance().drain();
  }
  Hwnd window_ = 0;
};

TEST_F(WindowGeometryTest, ThePrimaryMonitorHasAWorkAreaAndADpi) {
  // The primary monitor has its corner at the origin, so this point lies on it. The checks below
  // also need the work area to start within 10 pixels of that corner.
  const Hmonitor monitor = monitor_from_point({10, 10});
  ASSERT_NE(monitor, 0u);
  const auto work = get_monitor_work_area(monitor);
  ASSERT_TRUE(work.has_value());
  EXPECT_LE(work->left, 10);
  EXPECT_LE(work->top, 10);
  EXPECT_GT(work->right - work->left, 0);
  EXPECT_GT(work->bottom - work->top, 0);
  const auto dpi = get_dpi_for_monitor(monitor);
  ASSERT_TRUE(dpi.has_value());
  // 96 is the system's DPI at a scale of 100 percent.
  EXPECT_GE(*dpi, 96u);
  EXPECT_FALSE(get_monitor_work_area(0).has_value());
  EXPECT_FALSE(get_dpi_for_monitor(0).has_value());

  // A point far off every screen belongs to the nearest monitor.
  EXPECT_NE(monitor_from_point({-100000, -100000}), 0u);
}

TEST_F(WindowGeometryTest, AWindowIsWhereItIsPutAndScalesWithItsMonitor) {
  // A Rect holds edges, not a size: this one is 400 by 300 and ends at 500, 420. Its middle is
  // 300, 270, the point used below to find the same monitor.
  const Rect rect{100, 120, 100 + 400, 120 + 300};
  ASSERT_TRUE(set_window_rect(window_, rect));
  EXPECT_EQ(get_window_rect(window_), rect);
  EXPECT_EQ(monitor_from_window(window_), monitor_from_point({300, 270}));

  const auto scale = window_scale_factor(window_);
  ASSERT_TRUE(scale.has_value()) << scale.error();
  const auto dpi = get_dpi_for_monitor(monitor_from_window(window_));
  ASSERT_TRUE(dpi.has_value());
  // A DPI of 144 gives a factor of 1.5.
  EXPECT_DOUBLE_EQ(*scale, *dpi / 96.0);

  EXPECT_FALSE(set_window_rect(0, rect));
  EXPECT_FALSE(get_window_rect(0).has_value());
  EXPECT_FALSE(window_scale_factor(0).has_value());
}

TEST_F(WindowGeometryTest, ScreenPointsAreReadInTheClientArea) {
  set_client_area(window_, {200, 150}, 320, 240);
  EXPECT_EQ(get_client_rect(window_), (Rect{0, 0, 320, 240}));
  EXPECT_EQ(screen_to_client(window_, {200, 150}), (Point{0, 0}));
  // The client area's corner is subtracted: 210 - 200 is 10 and 175 - 150 is 25.
  EXPECT_EQ(screen_to_client(window_, {210, 175}), (Point{10, 25}));
  // A point outside the area is still converted and gives negative coordinates.
  EXPECT_EQ(screen_to_client(window_, {190, 140}), (Point{-10, -10}));
  EXPECT_FALSE(screen_to_client(0, {0, 0}).has_value());
  EXPECT_FALSE(get_client_rect(0).has_value());
}

TEST_F(WindowGeometryTest, TheTitleKeepsItsText) {
  ASSERT_TRUE(set_window_text(window_, "Murmia \xE2\x80\x94 \xD0\x98\xD1\x81\xD1\x82\xD0\xBE\xD1\x80\xD0\xB8\xD1\x8F"));
  EXPECT_EQ(get_window_text(window_), "Murmia \xE2\x80\x94 \xD0\x98\xD1\x81\xD1\x82\xD0\xBE\xD1\x80\xD0\xB8\xD1\x8F");
  EXPECT_FALSE(set_window_text(0, "x"));
  // A missing window reads as an empty title, not as an error.
  EXPECT_EQ(get_window_text(0), "");
}

TEST_F(WindowGeometryTest, TheCursorIsWhereItWasPut) {
  // The pointer belongs to the whole desktop, so its place is kept and put back at the end.
  const auto before = get_cursor_pos();
  ASSERT_TRUE(before.has_value());
  set_cursor_pos({321, 123});
  EXPECT_EQ(get_cursor_pos(), (Point{321, 123}));
  set_cursor_pos(*before);
}

}  // namespace
}  // namespace murmia::platform
