/*
 * Decides which window may call which command. window_capabilities lists the commands of the main
 * and the overlay window, resolve_access_table turns such lists into grants and refusals keyed by
 * command, and check_command_access looks a call up there by its command, labels and page origin.
 * Nothing is allowed by default: a command without a matching grant is refused, and a refusal that
 * fits the origin outweighs the grants.
 */
#include "ui_config/command_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/glob.h"
#include "platform/text.h"
#include "ui_config/command_names.h"

namespace murmia::ui_config {
namespace {

// Commands named here go to the overlay and are kept from the main window. A name has an effect
// only if it is also in command_names, which window_capabilities walks through.
constexpr std::array<std::string_view, 3> overlay_only_commands = {"cancel_overlay_dictation", "get_overlay_snapshot",
                                                                   "overlay_pointer_matches"};
// Both windows get these. A command in neither list goes to the main window alone, so a new entry
// in command_names is closed to the overlay until it is added here or above.
constexpr std::array<std::string_view, 6> shared_commands = {
    "cancel_dictation", "get_meter", "get_session_state", "get_settings", "overlay_mark_frame", "overlay_timeline"};

// Commands of one framework group, written without their prefix: group "window" with "close"
// becomes "plugin:window|close".
struct FrameworkGroup {
  std::string_view group;
  std::vector<std::string_view> both;
  std::vector<std::string_view> main_only;
};

const std::vector<FrameworkGroup>& framework_groups() {
  static const std::vector<FrameworkGroup> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "framework_version"},
       {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, {}},
      {"window",
       {// the default set
        "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "scene_identifier", "theme", "title",
        // window operations of both windows
        "hide", "set_ignore_cursor_events", "set_position", "set_size", "show"},
       {"close", "minimize", "set_focus", "start_dragging", "toggle_maximize"}},
      {"autostart", {}, {"disable", "enable", "is_enabled"}},
      {"global-shortcut", {}, {"is_registered", "register", "unregister", "unregister_all"}},
      {"notification",
       {},
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
  };
  return groups;
}

bool contains(auto const& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool origin_matches(const PageOrigin& granted, const PageOrigin& caller) {
  // If either side is local, both have to be. URL patterns are compared only between two remote
  // origins, so a pattern such as "*" does not let a local page in.
  if (granted.is_local || caller.is_local) return granted.is_local && caller.is_local;
  return platform::glob_match(granted.url, caller.url);
}

// An empty pattern list matches no label, so a grant without webview patterns depends on its
// window patterns alone.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return platform::glob_match(p, label); });
}

}  // namespace

std::vector<Capability> window_capabilities() {
  Capability main{"main-window", {"main"}, true, {}};
  Capability overlay{"overlay-window", {"overlay"}, true, {}};
  for (std::string_view name : command_names) {
    // The two tests are separate because a shared command has to reach both lists: "get_meter"
    // passes both, "overlay_pointer_matches" only the second.
    if (!contains(overlay_only_commands, name)) main.commands.emplace_back(name);
    if (contains(overlay_only_commands, name) || contains(shared_commands, name)) overlay.commands.emplace_back(name);
  }
  for (const FrameworkGroup& g : framework_groups()) {
    for (std::string_view c : g.both) {
      std::string wire = fmt::format("plugin:{}|{}", g.group, c);
      main.commands.push_back(wire);
      overlay.commands.push_back(wire);
    }
    for (std::string_view c : g.main_only) main.commands.push_back(fmt::format("plugin:{}|{}", g.group, c));
  }
  return {main, overlay};
}

CommandAccessTable resolve_access_table(const std::vector<Capability>& capabilities) {
  CommandAccessTable table;
  for (const Capability& cap : capabilities) {
    CommandGrant record;
    // Grants made here hold for local pages only, and by window label, since no webview patterns
    // are filled in.
    record.page_origin = PageOrigin::local();
    record.window_patterns = cap.window_patterns;
    for (const std::string& command : cap.commands) table.grants[command].push_back(record);
    for (const std::string& command : cap.denied_commands) table.refusals[command].push_back(record);
  }
  return table;
}

std::optional<std::vector<CommandGrant>> check_command_access(const CommandAccessTable& table, std::string_view command,
                                                              std::string_view window_label,
                                                              std::string_view webview_label,
                                                              const PageOrigin& origin) {
  // Refusals come first and look only at the origin, not at the labels, so a command denied in one
  // capability is closed to every window with a matching origin.
  if (auto refused = table.refusals.find(command); refused != table.refusals.end()) {
    for (const CommandGrant& r : refused->second) {
      if (origin_matches(r.page_origin, origin)) return std::nullopt;
    }
  }
  auto found = table.grants.find(command);
  if (found == table.grants.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const CommandGrant& g : found->second) {
    if (!origin_matches(g.page_origin, origin)) continue;
    // Either label is enough: a grant for window "main" also covers a webview with another label
    // inside it.
    if (any_matches(g.webview_patterns, webview_label) || any_matches(g.window_patterns, window_label)) {
      kept.push_back(g);
    }
  }
  // An empty list becomes none, so a caller that gets a list has at least one grant in it.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", platform::echo_text(command));
}

bool is_command_name(std::string_view name) {
  // The binary search relies on command_names being sorted; an entry out of order could be
  // reported as unknown.
  return std::binary_search(command_names.begin(), command_names.end(), name);
}

}  // namespace murmia::ui_config
