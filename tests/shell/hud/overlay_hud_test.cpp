// The overlay window's placement and style, and the native HUD's window on the desktop with real pixels: its ticks,
// frames (written as PNG for a person to look at), hover, click-to-cancel and failed frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/delivery/insertion_target.h"
#include "app/dictation/dictation_control.h"
#include "app/dictation/hud_snapshot.h"
#include "app/session/publication.h"
#include "app/session/session_fixture.h"
#include "platform/gdi.h"
#include "platform/registry.h"
#include "platform/test_desk.h"
#include "platform/testing/gdi_probe.h"
#include "platform/testing/monitor_probe.h"
#include "platform/testing/registry_probe.h"
#include "platform/testing/window_probe.h"
#include "platform/webview_window.h"
#include "shell/hud/native_hud.h"
#include "shell/placement.h"
#include "shell/setup.h"
#include "support/clock_scope.h"

namespace murmia::session::testing {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::probes::Gdi;
using platform::probes::Monitors;

const platform::probes::Monitor primary{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, false};
// Lies directly to the right of primary and is equally large in pixels, so an x from 1920 on
// belongs to this monitor and a wrong choice of monitor or scale shows in the expected numbers.
const platform::probes::Monitor wide150{{1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}, 1.5, false};

// Where a person finds the frames: HUD_FRAME_DIR, else hud_frames/ in the working folder (the build folder).
std::filesystem::path frame_dir() {
  const char* env = std::getenv("HUD_FRAME_DIR");
  std::filesystem::path dir = env ? env : "hud_frames";
  // A folder that already exists is no error, so repeated runs can share it.
  std::filesystem::create_directories(dir);
  return dir;
}

// Gives each test a fresh simulated desktop with known monitors and a known cursor, and puts them
// back afterwards. The probes are reached through static functions, so what one test sets could
// otherwise carry over into the next.
class DesktopGeometryTest : public SessionTest {
 protected:
  // The desktop's own monitors (the simulated desktop's one is `primary`), the pointer on the first of them.
  DesktopGeometryTest() {
    platform::test_desk::reset_desktop();
    platform::probes::Registry::reset();
    Gdi::reset();
    Monitors::reset();
    Monitors::set_cursor(platform::Point{960, 540});
  }
  ~DesktopGeometryTest() override {
    Monitors::reset();
    Monitors::set_cursor(platform::Point{960, 540});
    Gdi::reset();
    platform::test_desk::reset_desktop();
  }
  // Makes a window that belongs to another program and moves it to r, so that this rectangle
  // decides which monitor is the target's.
  platform::Hwnd editor_on(const Rect& r) {
    const platform::Hwnd w = platform::test_desk::create_foreign_window("Notes", "Edit", 4242, 777);
    platform::set_window_rect(w, r);
    return w;
  }
  // A window of the program's own, hidden, as the overlay's is before it is shown.
  static platform::Hwnd overlay_window() { return platform::create_window("Murmia Overlay", "Overlay", false); }
};

struct PlacementCase {
  const char* name;
  std::vector<platform::probes::Monitor> monitors;
  std::optional<Rect> target;  // the editor's rectangle, when a target is recorded
  // Empty when the cursor position cannot be read.
  std::optional<platform::Point> cursor;
  Rect expected;
  // The overlay takes its scale from its own monitor when no target is recorded, the HUD from the cursor's.
  std::optional<Rect> overlay_expected = std::nullopt;
};

TEST_F(DesktopGeometryTest, OverlayAndHudPlacementFollowTargetThenCursorThenFallback) {
  // Centring 320 pixels in a width of 200 would give x = -60, so the left edge of the work area
  // takes over and x is 0.
  const platform::probes::Monitor narrow{{0, 0, 200, 1080}, {0, 0, 200, 1040}, 1.0, false};
  // Counting up from the bottom gives y = 1040 - 48 - 72 = 920, which is above the work area, so
  // its top edge at 1000 is used.
  const platform::probes::Monitor low{{0, 0, 1920, 1080}, {0, 1000, 1920, 1040}, 1.0, false};
  // The last member makes reading this monitor's details fail. Without a cursor as well, nothing
  // is left but the built-in fallback, which gives the same place as primary.
  const platform::probes::Monitor unreadable{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
  // The surface is 320 × 72 units, centred, 48 units above the bottom of the work area. On primary
  // that is x = (1920 - 320) / 2 = 800 and y = 1040 - 48 - 72 = 920. At scale 1.5 it is 480 × 108
  // with a margin of 72, so x = 1920 + 720 = 2640 and y = 860. In the case with no target, the
  // overlay's position is worked out at scale 1, giving 2720 and 920, while its size comes out at
  // 1.5.
  const std::vector<PlacementCase> cases{
      {"96 dpi target",
       {primary, wide150},
       Rect{100, 100, 500, 400},
       platform::Point{2500, 500},
       {800, 920, 1120, 992}},
      {"144 dpi target",
       {primary, wide150},
       Rect{2000, 100, 2400, 400},
       platform::Point{10, 10},
       {2640, 860, 3120, 968}},
      {"no target: cursor's monitor",
       {primary, wide150},
       std::nullopt,
       platform::Point{3000, 500},
       {2640, 860, 3120, 968},
       Rect{2720, 920, 3200, 1028}},
      {"narrow work area keeps to the left", {narrow}, Rect{10, 10, 100, 100}, std::nullopt, {0, 920, 320, 992}},
      {"low work area keeps to the top", {low}, Rect{10, 10, 100, 100}, std::nullopt, {800, 1000, 1120, 1072}},
      {"no monitor info, no cursor", {unreadable}, std::nullopt, std::nullopt, {800, 920, 1120, 992}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Monitors::set(c.monitors));
    ASSERT_TRUE(Monitors::set_cursor(c.cursor));
    dictation::HudSnapshot snapshot;
    if (c.target) snapshot.target_window = editor_on(*c.target);
    shell::HudDrawState draw;
    shell::place_hud(draw, snapshot);
    // The draw state gives a position and a scale, so the size is worked out here to compare whole
    // rectangles.
    const auto width = shell::hud_physical(320, draw.scale);
    const auto height = shell::hud_physical(72, draw.scale);
    EXPECT_EQ((Rect{draw.x, draw.y, draw.x + width, draw.y + height}), c.expected) << "HUD";

    // The overlay window, from the insertion target recorded in the context.
    if (c.target) {
      ctx->dictation().set_insertion_target(
          InsertionTarget{snapshot.target_window, ~std::uint64_t{0}, snapshot.target_window});
    } else {
      // The context lives through the whole loop, so a case without a target has to clear the one
      // left by the case before it.
      ctx->dictation().set_insertion_target(std::nullopt);
    }
    // Made anew in each round, so the position and scale from an earlier case do not influence
    // this one.
    const platform::Hwnd hwnd = overlay_window();
    platform::WebviewWindow overlay(app, "overlay", hwnd);
    shell::place_overlay_window(overlay);
    EXPECT_EQ(platform::get_window_rect(hwnd), c.overlay_expected.value_or(c.expected)) << "overlay";
  }
}

TEST_F(DesktopGeometryTest, PlacementRoundsHalfAwayFromZero) {
  // 1.25: 400 × 90, margin 60; 1.75: 560 × 126, margin 84; 0.5 × 72 = 36 exactly, 1.0625 × 72 = 76.5 → 77.
  EXPECT_EQ(shell::overlay_placement({0, 0, 1000, 1000}, 1.25).y, 1000 - 60 - 90);
  EXPECT_EQ(shell::overlay_placement({0, 0, 1000, 1000}, 1.75).width, 560);
  EXPECT_EQ(shell::overlay_placement({0, 0, 1000, 1000}, 1.0625).height, 77);
  // A scale that is not a number gives width 0; converting NaN to an integer directly would be
  // undefined behaviour.
  EXPECT_EQ(shell::overlay_placement({0, 0, 1000, 1000}, std::nan("")).width, 0);
}

TEST_F(DesktopGeometryTest, OverlayStyleChangesOnceAndRestoresAlpha) {
  LogCapture logs;
  const platform::Hwnd hwnd = overlay_window();
  // Starts with one bit that the style must clear and one that it must keep, so both effects can
  // be seen below.
  platform::set_window_ex_style(hwnd, platform::ws_ex::app_window | platform::ws_ex::layered);
  shell::apply_overlay_window_style(hwnd);
  // The second call finds the style already in place, which is the case where no frame change
  // should be announced.
  shell::apply_overlay_window_style(hwnd);
  // The bits the overlay's style sets and clears; the system keeps its own beside them (a framed window's edge).
  constexpr std::uint32_t owned = platform::ws_ex::app_window | platform::ws_ex::layered |
                                  platform::ws_ex::no_activate | platform::ws_ex::tool_window |
                                  platform::ws_ex::topmost;
  EXPECT_EQ(platform::get_window_ex_style(hwnd) & owned, platform::ws_ex::layered | platform::ws_ex::no_activate |
                                                             platform::ws_ex::tool_window | platform::ws_ex::topmost);
  const std::uint32_t base = platform::swp::no_activate | platform::swp::no_move | platform::swp::no_size;
  // The first call changes the style and asks for a new frame; the second still sets the window
  // position, but without frame_changed.
  EXPECT_EQ(Gdi::window_pos_calls(hwnd), (std::vector<std::uint32_t>{base | platform::swp::frame_changed, base}));
  // The blur is applied on both calls, even though the style changed just once.
  EXPECT_EQ(Gdi::blur_calls(hwnd), 2u);

  Gdi::fail(Gdi::Call::dwm, 5);
  // Counted after the two successful calls, so any object left over by the failing call shows up
  // as a difference.
  const std::size_t before = Gdi::live_objects();
  shell::apply_overlay_window_style(hwnd);
  EXPECT_TRUE(logs.contains("WARN murmia_lib::windows_int::overlay overlay alpha blending restoration failed"));
  EXPECT_EQ(Gdi::live_objects(), before) << "the region is deleted in every case";

  // Presenting shows without activating: the window becomes visible, the foreground stays where it was.
  const platform::Hwnd editor = editor_on({0, 0, 10, 10});
  // Another window has to be in front first, otherwise a stolen foreground could not be noticed.
  platform::probes::Windows::set_foreground(editor);
  shell::present_overlay_window(platform::WebviewWindow(app, "overlay", hwnd));
  EXPECT_TRUE(platform::is_window_visible(hwnd));
  EXPECT_EQ(platform::get_foreground_window(), editor);
}

// A window manager that blurs behind windows takes the overlay's empty blur region: nothing is warned about.
TEST_F(DesktopGeometryTest, AWindowManagerThatBlursBehindTakesTheOverlayWithoutAWarning) {
  LogCapture logs;
  const platform::Hwnd hwnd = overlay_window();
  shell::apply_overlay_window_style(hwnd);
  // The call is counted too, because a missing warning alone would also be seen if the blur had
  // never been asked for.
  EXPECT_EQ(Gdi::blur_calls(hwnd), 1u);
  EXPECT_FALSE(logs.contains("overlay alpha blending restoration failed")) << ::testing::PrintToString(logs.lines());
}

TEST_F(DesktopGeometryTest, TheMainWindowAsksForRoundedCornersAndARefusalIsADebugLine) {
  // No main window yet: nothing is asked, nothing logged.
  {
    LogCapture logs(LogCapture::Levels::every_level);
    shell::request_rounded_corners(app);
    EXPECT_FALSE(logs.contains("corner preference"));
  }
  const platform::Hwnd main = *platform::create_webview_window(app, "main", "Murmia").hwnd();
  struct Case {
    const char* name;
    bool refused;
  };
  for (const Case c : {Case{"accepted", false}, Case{"refused by the window manager", true}}) {
    SCOPED_TRACE(c.name);
    // Clears the calls recorded in the previous round, so each case sees just its own.
    Gdi::reset();
    if (c.refused) Gdi::fail(Gdi::Call::dwm, 120);
    LogCapture logs(LogCapture::Levels::every_level);
    shell::request_rounded_corners(app);
    const auto accepted = Gdi::window_attribute_calls(main);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> round{{33u, 2u}};
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> none;
    // A refused request is not recorded as an attribute call, so the list stays empty in that
    // case.
    EXPECT_EQ(accepted, c.refused ? none : round);
    // The window manager's error 120 is 0x78 and appears in the low half of 0x80070078. The log
    // prints the code as a signed number, hence the cast, which gives -2147024776.
    EXPECT_EQ(logs.contains(fmt::format(
                  "DEBUG murmia_lib::windows_int::main_window Main window corner preference isn't available error={}",
                  static_cast<std::int32_t>(0x80070078u))),
              c.refused);
  }
}

TEST_F(DesktopGeometryTest, SnapshotJsonIsCompactAndInvisibleWhileIdle) {
  {
    // The values are, in order, the revision, generation, epoch, visible and limitReached of the
    // JSON below.
    ctx->overlay().change_overlay([&](OverlayCounters& o) { o = OverlayCounters{12, 4, 7, true, false}; });
  }
  *ctx->session().lock() = state::Recording{};
  EXPECT_EQ(
      overlay_snapshot_json(read_overlay_snapshot(*ctx)),
      R"({"revision":12,"generation":4,"epoch":7,"visible":true,"state":{"kind":"recording"},"limitReached":false})");
  *ctx->session().lock() = state::Idle{};
  // The stored visible flag is still true here; the idle session alone turns it to false in the
  // snapshot. The counters do not change.
  EXPECT_EQ(overlay_snapshot_json(read_overlay_snapshot(*ctx)),
            R"({"revision":12,"generation":4,"epoch":7,"visible":false,"state":{"kind":"idle"},"limitReached":false})");
}

// A HUD window on the test thread, fed with the context's own snapshots.
class HudWindowTest : public DesktopGeometryTest {
 protected:
  // Wires a HUD window to the fixture: snapshots come from the context, cancel requests are
  // recorded, and the cell and the stop flag are shared with the window. The window runs on the
  // test thread, and the tests drive it by sending it messages. The handle goes into the cell
  // last, as it does not exist before the window is created.
  HudWindowTest() {
    state = std::make_shared<shell::HudWindowState>();
    state->snapshot_source = [this]() -> std::optional<dictation::HudSnapshot> {
      auto s = dictation::read_hud_snapshot(ctx);
      // Replaces the levels just when a test has set some, so the other tests draw what the
      // context reports.
      if (s && levels) s->levels = *levels;
      return s;
    };
    state->cancel = [this](std::uint64_t g, std::uint64_t e) { cancels.emplace_back(g, e); };
    state->window_cell = cell;
    state->stop = stop;
    // Taken from the test clock, so that elapsed times depend on advance() and not on real time.
    state->draw.change_time = clock->now();
    window = shell::create_hud_window(state);
    cell->store(window);
  }
  ~HudWindowTest() override {
    // Several tests make the window destroy itself, so it may be gone by now. If it still exists
    // it must go before the members do, because the callbacks in its state point into this
    // fixture.
    if (platform::is_window(window)) platform::destroy_window(window);
  }
  // Puts a session in place under the given generation and epoch, the pair that a cancel request
  // reports back. The HUD takes notice on the next tick.
  void start(SessionState s, std::uint64_t generation = 3, std::uint64_t epoch = 5) {
    *ctx->session().lock() = std::move(s);
    ctx->overlay().set_overlay(OverlayCounters{1, generation, epoch, true, false});
  }
  // Sends the timer message instead of waiting for it. Sending calls the window procedure before
  // it returns, so the frame and its effects can be checked straight away.
  void tick() { platform::send_message(window, platform::wm::timer, 1, 0); }
  // Where the HUD stands at scale 1 on the desktop's first monitor (800, 920 on the simulated one).
  static platform::Point hud_at() {
    // Asks for the real work area, so the tests also hold on a desktop whose first monitor is not
    // 1920 × 1080.
    const auto work = platform::get_monitor_work_area(platform::monitor_from_point({0, 0}));
    const auto placed = shell::overlay_placement(work.value_or(primary.work), 1.0);
    return {placed.x, placed.y};
  }
  // A failed ASSERT leaves just this helper, and the calling test goes on. It compiles here
  // because the function returns void.
  static void cursor_at(platform::Point p) { ASSERT_TRUE(Monitors::set_cursor(p)); }
  platform::probes::Frame frame(const std::string& png) {
    auto f = Gdi::last_frame(window);
    // The picture is for looking at; the tests check the frame in memory.
    EXPECT_TRUE(Gdi::write_png(f, (frame_dir() / png).string()));
    return f;
  }
  static theme_tokens::Rgb pixel(const platform::probes::Frame& f, int x, int y) {
    // Rows follow each other without padding, four bytes to a pixel in the order blue, green, red,
    // alpha. In a frame 320 wide, pixel (35, 34) starts at (34 × 320 + 35) × 4 = 43660.
    const std::uint8_t* p = &f.bgra[(static_cast<std::size_t>(y) * f.width + x) * 4];
    return {p[2], p[1], p[0]};
  }
  static std::uint8_t alpha(const platform::probes::Frame& f, int x, int y) {
    return f.bgra[(static_cast<std::size_t>(y) * f.width + x) * 4 + 3];
  }
  // Looks the colour up through the accent in the current snapshot, so the expected colours follow
  // the settings. It needs a snapshot to exist and a name the theme knows, as both results are
  // used unchecked.
  theme_tokens::Rgb token(std::string_view name, bool dark = true) {
    auto s = dictation::read_hud_snapshot(ctx);
    return *theme_tokens::resolve_theme_color({s->accent_family, s->accent_shade}, name, dark);
  }
  // Lists the texts in the order they were drawn, so front() is the oldest since the last reset
  // and back() the newest.
  std::vector<std::u16string> texts() {
    std::vector<std::u16string> out;
    for (const auto& t : Gdi::text_calls()) out.push_back(t.text);
    return out;
  }

  murmia::testing::ClockScope<> clock;
  // Holds the HUD's window handle, with 0 for no window. The window state and the handle given to
  // the context share it, so both see it when the window goes away.
  std::shared_ptr<std::atomic<platform::Hwnd>> cell = std::make_shared<std::atomic<platform::Hwnd>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<shell::HudWindowState> state;
  std::optional<std::vector<float>> levels;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cancels;
  platform::Hwnd window = 0;
};

TEST_F(HudWindowTest, RecordingFrameShowsDotBarsAndTimer) {
  ctx->settings().lock()->theme = "dark";
  levels = std::vector<float>{0.0f, 0.25f, 1.0f, 0.5f};
  // Keeps the cursor away from the HUD, since a hovered pill is drawn without the dot.
  cursor_at({0, 0});
  start(state::Recording{});
  tick();
  // The clock is moved by hand; 7.4 seconds show as 0:07.
  clock->advance(7s + 400ms);
  tick();
  const auto f = frame("recording_dark.png");
  ASSERT_EQ(f.width, 320);
  ASSERT_EQ(f.height, 72);
  EXPECT_EQ(f.at, hud_at());
  EXPECT_TRUE(platform::is_window_visible(window));
  EXPECT_EQ(texts().back(), u"0:07");
  EXPECT_EQ(pixel(f, 35, 34), token("armed")) << "recording dot";
  EXPECT_EQ(pixel(f, 58, 34 - 9), token("fg")) << "full-level bar reaches 11 units up";
  // Row 21 is 13 above the centre row 34 and so past the end of the bar, while row 25, checked
  // before, is inside it.
  EXPECT_NE(pixel(f, 58, 34 - 13), token("fg"));
  EXPECT_EQ(pixel(f, 64, 34 - 2), token("bg")) << "a silent bar is 2 units high";
  EXPECT_EQ(pixel(f, 64, 34), token("fg"));
  EXPECT_EQ(alpha(f, 0, 0), 0) << "transparent corner";
  // The pill is opaque at its middle, unlike the window's corners.
  EXPECT_EQ(alpha(f, 160, 34), 255);
}

TEST_F(HudWindowTest, FramesForEachLookAndScale) {
  struct Case {
    const char* name;
    SessionState state;
    std::string theme;
    // The registry's light theme value; when empty, the value is left out of the registry.
    std::optional<std::uint32_t> light_value;
    std::u16string text;
  };
  // RetryWaiting{1, 500} is shown as try 2, one more than its first member, while Transcribing{1}
  // shows no number.
  const std::vector<Case> cases{
      {"retry_dark", state::RetryWaiting{1, 500}, "dark", std::nullopt, u"Transcribing (try 2)"},
      {"transcribing_first_light", state::Transcribing{1}, "light", std::nullopt, u"Transcribing"},
      {"failed_system_light", state::Failed{}, "system", 1u, u"Error"},
      {"saving_system_unset", state::Saving{}, "system", std::nullopt, u"Saving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gdi::reset();
    // The case before the last writes the light theme value, and the last one relies on its
    // absence.
    platform::probes::Registry::reset();
    if (c.light_value) {
      const std::uint32_t v = *c.light_value;
      platform::probes::Registry::set_value(
          platform::Hive::current_user, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
          platform::RegValue{u"AppsUseLightTheme", platform::reg::dword, {static_cast<std::uint8_t>(v), 0, 0, 0}});
    }
    ctx->settings().lock()->theme = c.theme;
    start(c.state, 10 + Gdi::frame_count(window));
    tick();
    const auto f = frame(std::string(c.name) + ".png");
    // A system theme without a registry value counts as dark. The table's one registry value is 1,
    // which means light, so its mere presence is enough here.
    const bool dark = c.theme == "dark" || (c.theme == "system" && !c.light_value);
    EXPECT_EQ(pixel(f, 160, 12), token("bg", dark));
    EXPECT_EQ(texts().front(), c.text);
  }

  // Hovered: the pill in hover colours with the centred cancel text, no dot.
  Gdi::reset();
  ctx->settings().lock()->theme = "dark";
  start(state::Recording{}, 40, 1);
  cursor_at({hud_at().x + 200, hud_at().y + 34});
  tick();
  tick();
  const auto hovered = frame("recording_hovered.png");
  EXPECT_EQ(pixel(hovered, 160, 12), token("hover-bg"));
  // The same spot holds the recording dot when the pill is not hovered.
  EXPECT_EQ(pixel(hovered, 35, 34), token("hover-bg"));
  EXPECT_EQ(Gdi::text_calls().back().text, u"Cancel recording");
  EXPECT_TRUE(Gdi::text_calls().back().flags & platform::dt::center);
}

TEST_F(HudWindowTest, AtScaleOneAndAHalfTheSurfacesAndTheFontAreLarger) {
  // Scale 1.5: 480 × 108 surfaces and a font of height -20.
  ctx->settings().lock()->theme = "dark";
  cursor_at({0, 0});
  // Has to be set before the first tick, because the HUD keeps its placement for as long as
  // nothing changes.
  ASSERT_TRUE(Monitors::set({{{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5, false}}));
  start(state::Recording{}, 41, 1);
  tick();
  const auto big = frame("recording_scale150.png");
  EXPECT_EQ(big.width, 480);
  EXPECT_EQ(big.height, 108);
  // A negative font height asks GDI for a character height, where a positive one would mean the
  // height of the whole cell.
  EXPECT_EQ(Gdi::text_calls().front().font_height, -20);
}

TEST_F(HudWindowTest, ClickOnThePillCancelsOnceAndNotOverACorner) {
  start(state::Recording{}, 3, 5);
  cursor_at({0, 0});
  tick();  // shown
  // Transparent corner of the window: WindowFromPoint does not find the HUD.
  const platform::Point at = hud_at();
  // This point is inside the window's rectangle but on a fully transparent pixel, so neither the
  // press nor the release counts.
  cursor_at({at.x + 2, at.y + 2});
  tick();
  platform::send_message(window, platform::wm::lbutton_down, 0, 0);
  platform::send_message(window, platform::wm::lbutton_up, 0, 0);
  EXPECT_TRUE(cancels.empty());
  // Over the pill.
  cursor_at({at.x + 160, at.y + 34});
  tick();
  platform::send_message(window, platform::wm::lbutton_down, 0, 0);
  platform::send_message(window, platform::wm::lbutton_up, 0, 0);
  // The first release used up the press, so this second one must not cancel again.
  platform::send_message(window, platform::wm::lbutton_up, 0, 0);
  // The request carries the generation and epoch given to start(), which tie it to that one
  // dictation.
  EXPECT_EQ(cancels, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 5}}));
  // A new dictation between press and release cancels nothing.
  platform::send_message(window, platform::wm::lbutton_down, 0, 0);
  start(state::Recording{}, 4, 6);
  // Lets the window take in the new generation and epoch while the button is still down.
  tick();
  platform::send_message(window, platform::wm::lbutton_up, 0, 0);
  EXPECT_EQ(cancels.size(), 1u);
  // An idle HUD is hidden and never armed.
  *ctx->session().lock() = state::Idle{};
  tick();
  EXPECT_FALSE(platform::is_window_visible(window));
  platform::send_message(window, platform::wm::lbutton_down, 0, 0);
  platform::send_message(window, platform::wm::lbutton_up, 0, 0);
  EXPECT_EQ(cancels.size(), 1u);
  // Refusing activation keeps the keyboard focus in the window the user is working in when the HUD
  // is clicked.
  EXPECT_EQ(platform::send_message(window, platform::wm::mouse_activate, 0, 0), platform::ma_no_activate);
}

TEST_F(HudWindowTest, FailedFrameDestroysTheWindowAndTheNextStartUsesTheOverlay) {
  LogCapture logs;
  auto handle = std::make_shared<NativeHudHandle>();
  // The handle shares the fixture's cell and stop flag, so the context sees the same window as the
  // tests.
  handle->hwnd = cell;
  handle->stop = stop;
  ctx->overlay().set_native_hud(handle);
  EXPECT_TRUE(shell::native_hud_shows_session(*ctx));
  start(state::Recording{});
  // The failure hits the step that puts the finished picture on the screen, on the first tick of
  // the recording.
  Gdi::fail(Gdi::Call::update_layered_window, 8);
  tick();
  EXPECT_FALSE(platform::is_window(window));
  // Clearing the cell matters because others hold it and would otherwise go on using the handle of
  // a destroyed window.
  EXPECT_EQ(cell->load(), 0u);
  EXPECT_TRUE(logs.contains("ERROR murmia_lib::windows_int::native_hud native HUD frame failed"));
  EXPECT_FALSE(shell::native_hud_shows_session(*ctx));
  // The context drops the handle as well, so the next session is not left to a HUD that is gone.
  EXPECT_EQ(ctx->overlay().native_hud(), nullptr);
}

TEST_F(HudWindowTest, TheRunningHudIsNeverTheInsertionTarget) {
  auto handle = std::make_shared<NativeHudHandle>();
  handle->hwnd = cell;
  handle->stop = stop;
  ctx->overlay().set_native_hud(handle);
  ASSERT_TRUE(platform::set_window_rect(window, {200, 200, 520, 272}));
  platform::probes::Windows::set_foreground(window);
  ASSERT_EQ(platform::get_foreground_window(), window);

  // The HUD counts as one of the program's own windows, and that list is what keeps the capture
  // below from choosing it although it is in front.
  EXPECT_EQ(dictation::own_window_handles(app), std::vector<platform::Hwnd>{window});
  EXPECT_FALSE(delivery::capture_insertion_target(dictation::own_window_handles(app), 7).has_value());
  const auto names = platform::test_desk::window_property_names(window);
  EXPECT_EQ(std::count(names.begin(), names.end(), session::insert_target_property_name()), 0) << "no mark on the HUD";
}

// Another program's window where the HUD stands is the reference, and the insertion target, once it is in front.
TEST_F(HudWindowTest, TheRunningHudIsNeverThePlacementReference) {
  // The HUD in front on the wide monitor, the cursor on the primary one.
  ASSERT_TRUE(Monitors::set({primary, wide150}));
  cursor_at({960, 540});
  // Lies entirely on the wide monitor while the cursor is on primary, so the two possible
  // references give different work areas.
  ASSERT_TRUE(platform::set_window_rect(window, {2000, 900, 2480, 1008}));
  auto handle = std::make_shared<NativeHudHandle>();
  handle->hwnd = cell;
  handle->stop = stop;
  ctx->overlay().set_native_hud(handle);
  platform::probes::Windows::set_foreground(window);
  ASSERT_EQ(platform::get_foreground_window(), window);
  EXPECT_EQ(shell::choose_work_area(app), primary.work) << "the cursor's monitor, not the HUD's";

  // Another program's window in the same place is the reference.
  const platform::Hwnd other = editor_on({2000, 900, 2480, 1008});
  platform::probes::Windows::set_foreground(other);
  EXPECT_EQ(shell::choose_work_area(app), wide150.work);
  EXPECT_TRUE(delivery::capture_insertion_target(dictation::own_window_handles(app), 7).has_value());
}

TEST_F(HudWindowTest, TheStopFlagDestroysTheWindowOnTheNextTick) {
  start(state::Recording{});
  tick();
  ASSERT_TRUE(platform::is_window(window));
  // Setting the flag does nothing by itself; the window looks at it on its timer. Windows lets a
  // window be destroyed only by the thread that created it, so a flag also serves callers on other
  // threads.
  stop->store(true);
  tick();
  EXPECT_FALSE(platform::is_window(window));
}

TEST_F(HudWindowTest, ADisplayChangeReplacesTheHud) {
  start(state::Recording{});
  tick();
  // The monitors change without any message at first, so the tick that follows must still draw at
  // the old size.
  ASSERT_TRUE(Monitors::set({wide150}));
  tick();
  EXPECT_EQ(Gdi::last_frame(window).width, 320) << "placement is kept while nothing changed";
  platform::send_message(window, platform::wm::display_change, 0, 0);
  // Runs whatever the message has queued on the main loop, so that the next tick can draw at the
  // new scale, 320 × 1.5 = 480 wide.
  platform::MainLoop::instance().drain();
  tick();
  EXPECT_EQ(Gdi::last_frame(window).width, 480);
}

}  // namespace
}  // namespace murmia::session::testing
