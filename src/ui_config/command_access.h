// Which window may call which command. Built once with the start-up context and only read afterwards; every
// command call from a page passes check_command_access before anything runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmia::ui_config {

// Where the calling page comes from: the program's own pages (served from the embedded assets) or another address.
struct PageOrigin {
  bool is_local = false;
  std::string url;  // only for a remote page

  static PageOrigin local() { return {true, {}}; }
  static PageOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct CommandGrant {
  PageOrigin page_origin;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::size_t> scope_ref;
};

// The program's own commands need a grant exactly like the framework's: a name without one is refused.
struct CommandAccessTable {
  // Keyed by wire name ("get_settings", "plugin:window|close"), compared byte for byte.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;
  // Filled by denied commands; a refusal whose origin matches wins over every grant of the name.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> refusals;
};

// One capability: the windows it applies to and the wire names its permissions allow and deny, already resolved.
struct Capability {
  std::string identifier;
  std::vector<std::string> window_patterns;
  bool local = true;
  std::vector<std::string> commands;
  std::vector<std::string> denied_commands;  // from "deny-" permissions; the program's capabilities name none
};

// The two capabilities of the program: "main-window" and "overlay-window".
std::vector<Capability> window_capabilities();
CommandAccessTable resolve_access_table(const std::vector<Capability>& capabilities);

// The grants that admit the call, or none when it is refused.
std::optional<std::vector<CommandGrant>> check_command_access(const CommandAccessTable& table, std::string_view command,
                                                              std::string_view window_label,
                                                              std::string_view webview_label, const PageOrigin& origin);

// The text a refused call fails with.
std::string refusal_text(std::string_view command);

}  // namespace murmia::ui_config
