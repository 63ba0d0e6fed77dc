// What the program reads from its own command line and from a second launch's: the removed diagnostic switches,
// the local-rebuild flag, the login start and the experimental native HUD. Every element is taken as bytes; none
// of these can fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murmia::shell {

inline constexpr std::string_view quit_for_local_rebuild_flag = "--quit-for-local-rebuild";
inline constexpr std::string_view native_hud_flag = "--native-hud";
inline constexpr std::string_view removed_diagnostics_text = "The experimental native interface has been removed";

enum class LocalRebuildFlag { absent, valid, invalid };

// True for an argument that begins with "--native-ui" or "--cleanup-native-ui-fixture".
bool is_removed_diagnostic_arg(std::string_view arg);
// The first argument after the program path that is a removed diagnostic switch.
std::optional<std::string> first_removed_diagnostic_arg(std::span<const std::string> args);

// The flag itself, or the flag immediately followed by "=".
bool match_quit_for_local_rebuild_arg(std::string_view arg);
// The program path (first element) is never examined.
LocalRebuildFlag has_quit_for_local_rebuild_flag(std::span<const std::string> args);

// Any argument, the program path included, holds "--autostart" as one of its pieces split at Unicode white space.
bool is_login_start(std::span<const std::string> args);
// Some argument, the program path included, is exactly "--native-hud".
bool wants_native_hud(std::span<const std::string> args);

}  // namespace murmia::shell
