// The notification-area icon as the shell and the test desk see it: what it shows, the pointer events and menu
// choices it delivers to the main thread, and when its menu opens.
#include "platform/tray_icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/main_loop.h"
#include "platform/test_desk.h"

namespace murmia::platform {
namespace {

using Kind = TrayIconEvent::Kind;

// Builds opaque pixels of four bytes each, with no width or height stored: a side of 16 gives 256
// pixels and 1024 bytes.
std::vector<std::uint8_t> square_icon(std::uint32_t side) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < side * side; ++i) rgba.insert(rgba.end(), {0x20, 0x80, 0xE0, 0xFF});
  return rgba;
}

// A 2 × 2 RGBA PNG: red and half-transparent blue.
const std::vector<std::uint8_t> png_icon = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xB6, 0x0D, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x42, 0x0D, 0x0C, 0x30, 0x06, 0x00, 0x3E, 0x59, 0x06,
    0xFB, 0xC0, 0xE4, 0xFE, 0x7B, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Compares the three fields that the pointer cases set.
bool same_event(const TrayIconEvent& a, const TrayIconEvent& b) {
  return a.kind == b.kind && a.button == b.button && a.state == b.state;
}

// Gives each test its own loop and app and records what the icon delivers. The handlers write to
// the fixture's members through this, so an icon must not outlive the fixture; the tests keep
// theirs in locals, which end first. Deliveries are looked at after loop.drain(), the point where
// queued work runs on the test's own thread.
class TrayIconTest : public ::testing::Test {
 protected:
  // Builds the icon under the id "main", by which the test desk later finds it. An entry that
  // cannot be made ends the build early with that entry's error, so a test sees one kind of
  // failure for both steps.
  std::expected<TrayIcon, std::string> build(bool menu_on_left_click, std::vector<std::uint8_t> image) {
    std::vector<MenuItem> items;
    // The third entry is disabled so that a test can try to choose it and be refused.
    for (auto [id, label, enabled] : {std::tuple{"open", "Открыть", true}, std::tuple{"quit", "Выход", true},
                                      std::tuple{"about", "About", false}}) {
      auto item = make_menu_item(id, label, enabled);
      if (!item) return std::unexpected(item.error());
      items.push_back(*item);
    }
    return TrayIconBuilder("main")
        .icon(std::move(image))
        .tooltip("Murmia")
        .menu(*make_menu(std::move(items)))
        .show_menu_on_left_click(menu_on_left_click)
        .on_menu_event([this](const AppHandle&, std::string_view id) { chosen.emplace_back(id); })
        .on_tray_icon_event([this](const AppHandle&, const TrayIconEvent& event) { events.push_back(event); })
        .build(app);
  }
  std::expected<TrayIcon, std::string> build() { return build(false, square_icon(16)); }

  // Declared before app, which is created from it: members are built in this order and destroyed
  // in reverse, so the loop is there for the app's whole life.
  MainLoop loop;
  AppHandle app = AppHandle::create(loop);
  // Holds the ids in the order they were delivered. It is not cleared within a test, so later
  // checks there see the earlier choices too.
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> events;
};

TEST_F(TrayIconTest, TheBuiltIconShowsItsTooltipAndMenuAndTakesChanges) {
  auto icon = build();
  ASSERT_TRUE(icon.has_value()) << icon.error();
  auto view = test_desk::read_tray(app, "main");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->tooltip, "Murmia");
  ASSERT_EQ(view->items.size(), 3u);
  EXPECT_EQ(view->items[0].id, "open");
  EXPECT_EQ(view->items[0].label, "Открыть");
  EXPECT_EQ(view->items[1].label, "Выход");
  EXPECT_FALSE(view->items[2].enabled);
  EXPECT_FALSE(view->menu_on_left_click);
  // Building the icon must not open the menu by itself.
  EXPECT_EQ(view->menu_opened, 0);
  // The lookup goes by the id given to the builder; an unknown id gives an empty result.
  EXPECT_TRUE(tray_by_id(app, "main").has_value());
  EXPECT_FALSE(tray_by_id(app, "other").has_value());
  EXPECT_FALSE(test_desk::read_tray(app, "other").has_value());

  // A tooltip longer than the shell shows is still the icon's whole tooltip.
  const std::string long_tooltip = "Murmia — " + std::string(200, 'x');
  ASSERT_TRUE(icon->set_tooltip(long_tooltip).has_value());
  EXPECT_EQ(test_desk::read_tray(app, "main")->tooltip, long_tooltip);
  ASSERT_TRUE(icon->set_tooltip("Murmia").has_value());
  // The new menu replaces the old one as a whole, so three entries become two and "about" is gone.
  // The tooltip, set separately, must stay as it was.
  ASSERT_TRUE(icon->set_menu(*make_menu({*make_menu_item("open", "Open", true), *make_menu_item("quit", "Quit", true)}))
                  .has_value());
  // The view is read again because the earlier one was taken before the changes.
  view = test_desk::read_tray(app, "main");
  ASSERT_EQ(view->items.size(), 2u);
  EXPECT_EQ(view->items[0].label, "Open");
  EXPECT_EQ(view->items[1].label, "Quit");
  EXPECT_EQ(view->tooltip, "Murmia");
}

TEST_F(TrayIconTest, AChosenEntryReachesTheMenuHandlerOnTheMainThread) {
  auto icon = build();
  ASSERT_TRUE(icon.has_value()) << icon.error();
  ASSERT_TRUE(test_desk::choose_tray_item(app, "main", "quit"));
  EXPECT_TRUE(chosen.empty()) << "the handler runs on the main thread's loop, not inside the choice";
  loop.drain();
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  EXPECT_FALSE(test_desk::choose_tray_item(app, "main", "about")) << "a disabled entry cannot be chosen";
  EXPECT_FALSE(test_desk::choose_tray_item(app, "main", "missing"));
  EXPECT_FALSE(test_desk::choose_tray_item(app, "other", "quit"));
  // Drained once more to show that the refused choices queued nothing: the list still holds the
  // single "quit" from before.
  loop.drain();
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  // After a menu swap the new entries are the ones chosen.
  ASSERT_TRUE(icon->set_menu(*make_menu({*make_menu_item("open", "Open", true)})).has_value());
  // The id was valid in the old menu, so accepting it here would mean the swap left old entries
  // behind.
  EXPECT_FALSE(test_desk::choose_tray_item(app, "main", "quit"));
  ASSERT_TRUE(test_desk::choose_tray_item(app, "main", "open"));
  loop.drain();
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "open"}));
}

TEST_F(TrayIconTest, PointerEventsReachTheIconHandlerAndTheContextClickOpensTheMenu) {
  struct Case {
    const char* name;
    bool menu_on_left_click;
    TrayIconEvent event;
    // Whether this one event should open the menu.
    bool opens;
  };
  // The menu opens on release, never on press: for the right button whatever the setting, for the
  // left only when the setting is on. The other cases turn the setting on where they can, to show
  // that it does not spread to the middle button, a double click or plain movement.
  const Case cases[] = {
      {"right button released", false, {Kind::click, MouseButton::right, MouseButtonState::up}, true},
      {"right button pressed", false, {Kind::click, MouseButton::right, MouseButtonState::down}, false},
      {"left button released", false, {Kind::click, MouseButton::left, MouseButtonState::up}, false},
      {"left button released, menu on left click", true, {Kind::click, MouseButton::left, MouseButtonState::up}, true},
      {"left button pressed, menu on left click",
       true,
       {Kind::click, MouseButton::left, MouseButtonState::down},
       false},
      {"middle button released", true, {Kind::click, MouseButton::middle, MouseButtonState::up}, false},
      {"double click", true, {Kind::double_click, MouseButton::left, MouseButtonState::up}, false},
      {"pointer enters", true, {Kind::enter, MouseButton::left, MouseButtonState::up}, false},
      {"pointer moves", true, {Kind::move, MouseButton::left, MouseButtonState::up}, false},
      {"pointer leaves", true, {Kind::leave, MouseButton::left, MouseButtonState::up}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's list lives through all the cases, so without this the count of one below would
    // fail from the second case on.
    events.clear();
    // Each case has a fresh icon under the same id. The one before ended with its pass of the
    // loop, so menu_opened counts this case's event alone.
    auto icon = build(c.menu_on_left_click, square_icon(16));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    ASSERT_TRUE(test_desk::send_tray_event(app, "main", c.event));
    loop.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(same_event(events[0], c.event));
    // The event reaches the handler in every case, and opening the menu comes on top of that
    // rather than instead of it.
    EXPECT_EQ(test_desk::read_tray(app, "main")->menu_opened, c.opens ? 1 : 0);
  }
  EXPECT_FALSE(test_desk::send_tray_event(app, "other", {Kind::click, MouseButton::right, MouseButtonState::up}));
  EXPECT_TRUE(chosen.empty()) << "opening the menu chooses nothing";
}

TEST_F(TrayIconTest, TheImageIsASquareIconOrAPngAndABuildCanFailWithItsText) {
  // Raw pixels are tried at two sizes, 1024 and 4096 bytes, next to an encoded image, which the
  // builder has to tell apart from raw pixels by itself.
  for (auto image : {square_icon(16), square_icon(32), png_icon}) {
    auto icon = build(false, image);
    EXPECT_TRUE(icon.has_value()) << icon.error();
  }
  auto empty = build(false, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "the tray icon has no image");

  // Arms a failure that the next build uses up, so no other build may come between this line and
  // the one meant to fail.
  test_desk::fail_next_tray_build("the tray refused");
  auto refused = TrayIconBuilder("second").icon(square_icon(16)).tooltip("Murmia").build(app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the tray refused");
  // A failed build must leave nothing under its id, and the same id is then built again with
  // success.
  EXPECT_FALSE(test_desk::read_tray(app, "second").has_value());
  EXPECT_TRUE(TrayIconBuilder("second").icon(square_icon(16)).tooltip("Murmia").build(app).has_value())
      << "the failure is for one build only";
}

}  // namespace
}  // namespace murmia::platform
