/*
 * Checks which window may call which command. The app's capabilities are resolved into a table of
 * grants and refusals, and the tests ask that table about a command name, a window label and a
 * page origin. Further tests add a denial, compare the sizes and names of the granted sets, and
 * check the permission names derived from the command list. Many expected counts are plain
 * numbers, so a new or removed command means updating them.
 */
#include "ui_config/command_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ui_config/command_names.h"
#include "ui_config/startup_context.h"

namespace murmia::ui_config {
namespace {

// Resolved on the first call and shared from then on. It is const, so a test that needs other
// capabilities resolves a table of its own.
const CommandAccessTable& table() {
  static const CommandAccessTable t = resolve_access_table(window_capabilities());
  return t;
}

// Passes the window's name for both label arguments, so calls made through this helper cover the
// case where the two are equal. The origin is the app's own page unless the caller gives another.
bool allowed(std::string_view command, std::string_view window, const PageOrigin& origin = PageOrigin::local()) {
  return check_command_access(table(), command, window, window, origin).has_value();
}

TEST(CommandAccess, DecidesEachCallByNameWindowAndOrigin) {
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string_view window;
    bool local;
    bool expected;
  };
  // A call passes when name, window and origin all fit. Names and labels must match exactly: a
  // trailing space, a missing last letter or a different case is refused. The last two rows repeat
  // calls that are granted to a local page, this time from a remote one, so the origin alone
  // decides them.
  const Case cases[] = {
      {"overlay may not save settings", "save_settings", "overlay", true, false},
      {"main saves settings", "save_settings", "main", true, true},
      {"main may not read the overlay snapshot", "get_overlay_snapshot", "main", true, false},
      {"main may not match the overlay pointer", "overlay_pointer_matches", "main", true, false},
      {"main may not cancel the overlay's dictation", "cancel_overlay_dictation", "main", true, false},
      {"overlay reads its snapshot", "get_overlay_snapshot", "overlay", true, true},
      {"overlay cancels its dictation", "cancel_overlay_dictation", "overlay", true, true},
      {"both read settings (main)", "get_settings", "main", true, true},
      {"both read settings (overlay)", "get_settings", "overlay", true, true},
      {"granted but uncalled: toggle from main", "toggle_dictation", "main", true, true},
      {"granted but uncalled: session state from overlay", "get_session_state", "overlay", true, true},
      {"overlay may not drag", "plugin:window|start_dragging", "overlay", true, false},
      {"overlay may not close", "plugin:window|close", "overlay", true, false},
      {"overlay may not minimize", "plugin:window|minimize", "overlay", true, false},
      {"overlay toggles maximize internally", "plugin:window|internal_toggle_maximize", "overlay", true, true},
      {"overlay hides itself", "plugin:window|hide", "overlay", true, true},
      {"overlay sets its position", "plugin:window|set_position", "overlay", true, true},
      {"main drags", "plugin:window|start_dragging", "main", true, true},
      {"main toggles maximize", "plugin:window|toggle_maximize", "main", true, true},
      {"nobody maximizes", "plugin:window|maximize", "main", true, false},
      {"nobody sets always on top", "plugin:window|set_always_on_top", "main", true, false},
      {"nobody sets the title", "plugin:window|set_title", "overlay", true, false},
      {"nobody creates web views", "plugin:webview|create_webview_window", "main", true, false},
      {"nobody registers all shortcuts", "plugin:global-shortcut|register_all", "main", true, false},
      {"no dialogs", "plugin:dialog|open", "main", true, false},
      {"no opener", "plugin:opener|open_url", "main", true, false},
      {"no process exit", "plugin:process|exit", "main", true, false},
      {"no updater", "plugin:updater|check", "main", true, false},
      {"main notifies", "plugin:notification|notify", "main", true, true},
      {"overlay may not notify", "plugin:notification|notify", "overlay", true, false},
      {"main enables autostart", "plugin:autostart|enable", "main", true, true},
      {"overlay may not enable autostart", "plugin:autostart|enable", "overlay", true, false},
      {"main registers a shortcut", "plugin:global-shortcut|register", "main", true, true},
      {"overlay may not register a shortcut", "plugin:global-shortcut|register", "overlay", true, false},
      {"both listen", "plugin:event|listen", "overlay", true, true},
      {"main reads the version", "plugin:app|version", "main", true, true},
      {"case-changed name", "Save_Settings", "main", true, false},
      {"upper-case name", "GET_SETTINGS", "overlay", true, false},
      {"extra characters", "get_settings ", "main", true, false},
      {"prefix of a name", "get_setting", "main", true, false},
      {"unknown name", "format_disk", "main", true, false},
      {"empty name", "", "main", true, false},
      {"unknown window", "get_settings", "settings", true, false},
      {"label with a different case", "get_settings", "Main", true, false},
      {"empty window label", "get_settings", "", true, false},
      {"foreign page inside main", "get_settings", "main", false, false},
      {"foreign page inside the overlay", "plugin:event|listen", "overlay", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageOrigin origin = c.local ? PageOrigin::local() : PageOrigin::remote("https://example.com/");
    EXPECT_EQ(allowed(c.command, c.window, origin), c.expected);
  }
  EXPECT_EQ(refusal_text("save_settings"), "Command save_settings not allowed by ACL");
}

TEST(CommandAccess, ADeniedCommandIsRefusedOverEveryGrant) {
  // Works on a copy of the capability list, so the shared table keeps its grants.
  std::vector<Capability> capabilities = window_capabilities();
  // This capability names the overlay and grants nothing; the last list holds the command it
  // denies.
  capabilities.push_back(Capability{"deny-save", {"overlay"}, true, {}, {"save_settings"}});
  const CommandAccessTable denied = resolve_access_table(capabilities);
  ASSERT_EQ(denied.refusals.size(), 1u);
  // A refusal is matched by origin alone, so the main window's grant no longer admits the name either.
  EXPECT_FALSE(check_command_access(denied, "save_settings", "main", "main", PageOrigin::local()));
  EXPECT_FALSE(check_command_access(denied, "save_settings", "overlay", "overlay", PageOrigin::local()));
  // The refusal takes away one name, not a window's access: other commands are still granted to
  // both windows.
  EXPECT_TRUE(check_command_access(denied, "get_settings", "main", "main", PageOrigin::local()));
  EXPECT_TRUE(check_command_access(denied, "get_settings", "overlay", "overlay", PageOrigin::local()));
}

TEST(CommandAccess, GrantsTheExpectedSetsAndSharesTheCommandList) {
  // The shared list is sorted, unique and 64 long: the dispatcher and the permissions rely on that.
  EXPECT_TRUE(std::is_sorted(command_names.begin(), command_names.end()));
  EXPECT_EQ(std::set<std::string_view>(command_names.begin(), command_names.end()).size(), 64u);

  // 64 app commands and 126 framework commands make 190 names; the checks below count the two
  // groups separately.
  EXPECT_EQ(table().grants.size(), 190u);
  EXPECT_TRUE(table().refusals.empty());

  std::vector<std::string> main_app, overlay_app;
  std::set<std::string> app_names;
  for (const auto& [name, grants] : table().grants) {
    EXPECT_FALSE(grants.empty());
    // Pins the shape of the grants: local pages, one window pattern, no web view pattern and no
    // scope. A grant that broke this could admit more callers than the window labels suggest.
    for (const CommandGrant& g : grants) {
      EXPECT_TRUE(g.page_origin.is_local);
      EXPECT_EQ(g.window_patterns.size(), 1u);
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_ref.has_value());
    }
    // Framework commands carry the plugin: prefix and are counted in the second loop, so the names
    // left here are the app's own.
    if (name.starts_with("plugin:")) continue;
    app_names.insert(name);
    if (allowed(name, "main")) main_app.push_back(name);
    if (allowed(name, "overlay")) overlay_app.push_back(name);
  }
  // Equal sets work in both directions: no command in the shared list lacks a grant, and no grant
  // names an app command outside the list.
  EXPECT_EQ(app_names, std::set<std::string>(command_names.begin(), command_names.end()));
  // 64 minus the three that the first test shows are refused to the main window: the overlay's
  // snapshot, pointer match and dictation cancel.
  EXPECT_EQ(main_app.size(), 61u);
  // Six of these nine are also open to the main window, since 61 + 9 - 64 = 6. The vectors are
  // compared in order, so the grants have to be walked sorted by name.
  EXPECT_EQ(overlay_app,
            (std::vector<std::string>{"cancel_dictation", "cancel_overlay_dictation", "get_meter",
                                      "get_overlay_snapshot", "get_session_state", "get_settings", "overlay_mark_frame",
                                      "overlay_pointer_matches", "overlay_timeline"}));
  std::size_t framework_main = 0, framework_overlay = 0;
  for (const auto& [name, grants] : table().grants) {
    if (!name.starts_with("plugin:")) continue;
    // A bool adds 1 or 0, so both totals count the framework commands that a window may call.
    framework_main += allowed(name, "main");
    framework_overlay += allowed(name, "overlay");
  }
  // This is the number of all framework names in the table, 190 - 64, so the main window may call
  // each of them.
  EXPECT_EQ(framework_main, 126u);
  // The overlay gets 126 - 29 = 97 of them.
  EXPECT_EQ(framework_overlay, 126u - 5 - 3 - 4 - 17);
}

TEST(CommandAccess, PermissionManifestFollowsTheOneRule) {
  PermissionManifest m = app_permission_manifest();
  // Two permissions for each of the 64 commands, one that allows it and one that denies it.
  ASSERT_EQ(m.permissions.size(), 128u);
  const Permission& allow = m.permissions.at("allow-get-meter");
  EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{"get_meter"});
  EXPECT_TRUE(allow.denied_commands.empty());
  const Permission& deny = m.permissions.at("deny-toggle-dictation");
  EXPECT_TRUE(deny.allowed_commands.empty());
  EXPECT_EQ(deny.denied_commands, std::vector<std::string>{"toggle_dictation"});
  EXPECT_TRUE(m.permissions.contains("allow-acknowledge-first-run-disclosure"));
  // The rule turns underscores into hyphens and puts allow- or deny- in front, so get_meter gives
  // allow-get-meter and deny-get-meter. The commands inside a permission keep their underscores,
  // as the checks above show. With the count of 128, finding both names for every command leaves
  // no room for others.
  for (std::string_view name : command_names) {
    std::string dashed(name);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    EXPECT_TRUE(m.permissions.contains("allow-" + dashed)) << name;
    EXPECT_TRUE(m.permissions.contains("deny-" + dashed)) << name;
  }
}

}  // namespace
}  // namespace murmia::ui_config
