// The command bodies that live in the shell: the history page's list, search and deletion, the overlay's snapshot,
// pointer test and timing marks, the level meter, the folder, page, notification and build-fact commands, the
// session state, and the two diagnostic commands that always refuse. Each takes the values the dispatcher read
// for it and answers compact JSON text or an AppError; none of them throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "platform/opener.h"

namespace murmia::commands {

// History. The deletion holds the context's operation lock for its whole run; "history://changed" goes out after
// every attempt that reached the deletion, whether it succeeded or not.
Result<std::string> delete_history_item(session::AppContext& ctx, const platform::AppHandle& app,
                                        const RecordingId& id);
// A missing limit is 50; the store bounds any other.
Result<std::string> list_history_summaries(session::AppContext& ctx, const std::optional<std::string>& cursor,
                                           std::optional<std::int64_t> limit, const std::optional<std::string>& query);
Result<std::string> search_history(session::AppContext& ctx, const std::string& query,
                                   const std::optional<std::string>& cursor, std::optional<std::int64_t> limit);

// The overlay.
std::string get_overlay_snapshot(session::AppContext& ctx);
// Whether the pointer lies within 8 physical pixels of the page point (clientX, clientY) of the window labelled
// so. Every failed window or pointer query, a scale that is not positive and finite, a hidden window, a pointer
// outside the client area and a coordinate that is not finite answer false.
bool overlay_pointer_matches(const platform::AppHandle& app, std::string_view window_label, double client_x,
                             double client_y);
inline constexpr double pointer_match_tolerance = 8.0;

// The level meter of the first running capture of dictation, filter sample, comparison and input meter, or 48
// zeros when none runs: {"rms":…,"peak":…,"levels":[…]}, a value that is not finite written null.
std::string get_meter(session::AppContext& ctx);
// Diagnostics of the debug page: always RequestValidationFailed "debug only", nothing played or shown.
Result<std::string> play_cue(session::AppContext& ctx, std::string_view kind);
Result<std::string> preview_error_notification();

Result<std::string> get_session_state(session::AppContext& ctx);

// Folders: created with their missing parents, then opened; StorageFailed with the system's or the opener's text.
Result<std::string> open_logs(session::AppContext& ctx, platform::Opener& opener);
Result<std::string> open_audio_dir(session::AppContext& ctx, platform::Opener& opener);
Result<std::string> open_settings_dir(session::AppContext& ctx, platform::Opener& opener);
// Shows the toast unless a context exists whose notifications setting is off. Always null: whether the toast
// appeared is never reported back.
Result<std::string> show_system_notification(const platform::AppHandle& app, session::AppContext* ctx,
                                             std::string_view title, std::string_view body);
// "issues" exactly opens the project's issues page; anything else (absent, empty, other case) the project page.
Result<std::string> open_github(platform::Opener& opener, const std::optional<std::string>& page);
std::string project_issues_url();
// {"localBuild":…,"buildDate":"YYYY-MM-DD","settingsRecovered":…}
Result<std::string> get_runtime_info(session::AppContext& ctx);

// Overlay timing. The dictation start calls the first two (its shortcut press, then the overlay shown once it has
// advanced the overlay's generation and marked it visible); the overlay page reports "react" and "frame".
void mark_dictation_start(session::AppContext& ctx);
void mark_overlay_shown(session::AppContext& ctx);
Result<std::string> overlay_mark_frame(session::AppContext& ctx, std::string_view phase);
Result<std::string> overlay_timing(session::AppContext& ctx);
Result<std::string> overlay_timeline(session::AppContext& ctx);
// Whole milliseconds from `from` to `to`, rounded down; 0 when `to` is not after `from`.
std::uint64_t elapsed_ms(platform::Instant from, platform::Instant to);

}  // namespace murmia::commands
