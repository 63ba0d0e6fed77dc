/*
 * Answers the commands around the shell: history pages and deletion, the overlay's snapshot,
 * pointer test and timing, the level meter, folders and web pages, notifications and runtime
 * information. Most of them copy state out of the shared session context and write it as JSON
 * text, with "null" as the answer when there is nothing to report. The overlay timeline is a
 * sequence: a dictation start sets its zero point, later calls add marks, and the timing commands
 * measure from that start. Deleting a recording is the one command here that holds the operation
 * lock throughout.
 */
#include "commands/shell_commands.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/capture/capture_controller.h"
#include "app/history/protected_ids.h"
#include "app/history/startup_recovery.h"
#include "app/notify/system_toast.h"
#include "app/session/app_context.h"
#include "app/session/publication.h"
#include "audio/capture/capture_levels.h"
#include "history/history_page.h"
#include "history/staged_delete.h"
#include "json/json_writer.h"
#include "platform/build_info.h"
#include "platform/credential_store.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/webview_window.h"
#include "platform/window_geometry.h"

namespace murmia::commands {
namespace {

constexpr std::string_view null_json = "null";

Result<std::string> page_json(Result<history::HistoryPage> page) {
  if (!page) return std::unexpected(page.error());
  std::string out;
  history::serialize_history_page(*page, out);
  return out;
}

// The folder is created before it is opened, so the command also works when nothing has been
// written there yet. A failure of either step is answered as StorageFailed with that step's own
// text.
Result<std::string> open_folder(const std::filesystem::path& folder, platform::Opener& opener) {
  if (auto made = platform::sys_fs().create_dir_all(folder); !made) {
    return std::unexpected(storage_failed(made.error().text));
  }
  if (auto opened = opener.open_path(folder); !opened) return std::unexpected(storage_failed(opened.error()));
  return std::string(null_json);
}

// The key is written in either case, so the object keeps the same shape; the value is null unless
// both readings exist. A mark without a start has nothing to be measured from.
void write_optional_ms(json::JsonWriter& w, std::string_view key, const std::optional<platform::Instant>& start,
                       const std::optional<platform::Instant>& mark) {
  w.key(key);
  if (start && mark) {
    w.u64(elapsed_ms(*start, *mark));
  } else {
    w.null();
  }
}

}  // namespace

// Lock order matters: the operation lock comes first and is held to the end, and the history lock
// is taken inside it, twice and briefly. Taking them the other way round elsewhere could deadlock
// with this function.
Result<std::string> delete_history_item(session::AppContext& ctx, const platform::AppHandle& app,
                                        const RecordingId& id) {
  // Stands in for the context's retention lock, which the retention passes and the reprocessing will share: the
  // operation lock is taken first of all and keeps a dictation start or stop out while the row goes.
  std::lock_guard retention(ctx.operation_lock());
  // Checked while the operation lock is held, so a dictation cannot start or stop between this
  // answer and the deletion. A protected recording is refused and its row stays.
  if (app_history::collect_protected_recording_ids(ctx).contains(std::string(id))) {
    return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  }
  std::optional<history::HistoryRecording> row;
  {
    // The row is moved out of the lookup result, so it remains usable after this scope releases
    // the history lock.
    auto store = ctx.history().lock();
    auto found = history::find_recording(*store, id);
    if (!found) return std::unexpected(found.error());
    row = std::move(*found);
  }
  if (!row) return std::unexpected(storage_failed("not found"));
  // Declared outside the scope so that the result outlives the history lock. The lock is released
  // before the change event is sent, and whoever reacts to the event by reading history does not
  // find it held by this call.
  Result<bool> deleted;
  {
    auto store = ctx.history().lock();
    deleted = history::delete_history_entry(*store, ctx.audio_dir(), *row);
  }
  // Sent before the result is checked, so it goes out after a failed deletion as well and the
  // pages can reload what is really there.
  session::emit_history_changed(app);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return std::unexpected(storage_failed("recording missing"));
  return std::string(null_json);
}

Result<std::string> list_history_summaries(session::AppContext& ctx, const std::optional<std::string>& cursor,
                                           std::optional<std::int64_t> limit, const std::optional<std::string>& query) {
  // The history lock stays held until the page has been serialized, not just for the query, since
  // `store` lives to the end of the function.
  auto store = ctx.history().lock();
  return page_json(history::list_recordings_page(*store, cursor, limit.value_or(history::default_page_limit), query));
}

Result<std::string> search_history(session::AppContext& ctx, const std::string& query,
                                   const std::optional<std::string>& cursor, std::optional<std::int64_t> limit) {
  // The query is always present on this path, even when it is an empty string, whereas
  // list_history_summaries can also be called with none. Mind the order of the arguments, which
  // differs between the two.
  return list_history_summaries(ctx, cursor, limit, query);
}

std::string get_overlay_snapshot(session::AppContext& ctx) {
  return session::overlay_snapshot_json(session::read_overlay_snapshot(ctx));
}

// Tells whether the position a page reports agrees with where the system's cursor really is over
// that window. The page counts in CSS pixels and the system in physical ones, so the page's
// numbers are scaled before they are compared. Whatever cannot be found out, from a missing window
// to an unreadable cursor, answers false.
bool overlay_pointer_matches(const platform::AppHandle& app, std::string_view window_label, double client_x,
                             double client_y) {
  auto window = platform::get_webview_window(app, window_label);
  if (!window) return false;
  auto hwnd = window->hwnd();
  if (!hwnd) return false;
  auto scale = platform::window_scale_factor(*hwnd);
  if (!scale) return false;
  // A scale that is zero, negative or not finite would make the products below meaningless, so it
  // counts as no match.
  if (*hwnd == 0 || !std::isfinite(*scale) || *scale <= 0.0) return false;
  if (!platform::is_window_visible(*hwnd)) return false;
  auto cursor = platform::get_cursor_pos();
  if (!cursor) return false;
  auto pointer = platform::screen_to_client(*hwnd, *cursor);
  if (!pointer) return false;
  auto rect = platform::get_client_rect(*hwnd);
  if (!rect) return false;
  if (!std::isfinite(client_x) || !std::isfinite(client_y)) return false;
  // A client rectangle begins at 0,0, so `right` and `bottom` are its width and height and lie
  // just outside it: in a window 300 wide, x = 299 is inside and x = 300 is not.
  if (pointer->x < 0 || pointer->x >= rect->right || pointer->y < 0 || pointer->y >= rect->bottom) return false;
  // At a scale of 1.5, a reported x of 100 stands for physical pixel 150; with the cursor at 152,
  // dx is 2. Each axis is held against the tolerance separately, so the accepted area is a square
  // and not a circle.
  const double dx = std::abs(static_cast<double>(pointer->x) - *scale * client_x);
  const double dy = std::abs(static_cast<double>(pointer->y) - *scale * client_y);
  return dx <= pointer_match_tolerance && dy <= pointer_match_tolerance;
}

std::string get_meter(session::AppContext& ctx) {
  std::optional<audio::CaptureLevelsData> snapshot;
  // The order is the priority: dictation, filter sample, comparison, then the plain meter. The
  // first slot that holds a capture ends the search.
  for (session::CaptureSlot* slot : {&ctx.dictation().dictation_capture(), &ctx.aux().filter_sample_capture(),
                                     &ctx.comparison().compare_capture(), &ctx.aux().meter_capture()}) {
    const bool found = slot->read([&](const auto& held) {
      if (!held) return false;
      // The levels are copied inside the callback, while the slot is being read. A capture without
      // levels still returns true, so the meter shows idle and does not fall through to a lower
      // slot.
      if (held->levels) snapshot = audio::snapshot_capture_levels(*held->levels);
      return true;
    });
    if (found) break;
  }
  if (!snapshot) snapshot.emplace();  // the idle meter: 48 zeros
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member_f32("rms", snapshot->rms);
  w.member_f32("peak", snapshot->peak);
  w.key("levels");
  w.begin_array();
  for (float level : snapshot->levels) w.f32(level);
  w.end_array();
  w.end_object();
  return out;
}

Result<std::string> play_cue(session::AppContext&, std::string_view) {
  return std::unexpected(validation_failed("debug only"));
}

Result<std::string> preview_error_notification() { return std::unexpected(validation_failed("debug only")); }

Result<std::string> get_session_state(session::AppContext& ctx) {
  const session::SessionState state = session::read_session_state(ctx);
  std::string out;
  json::JsonWriter w(out);
  session::serialize_session_state(state, w);
  return out;
}

Result<std::string> open_logs(session::AppContext& ctx, platform::Opener& opener) {
  return open_folder(ctx.data_dir / "logs", opener);
}

Result<std::string> open_audio_dir(session::AppContext& ctx, platform::Opener& opener) {
  return open_folder(ctx.audio_dir(), opener);
}

Result<std::string> open_settings_dir(session::AppContext& ctx, platform::Opener& opener) {
  const std::filesystem::path parent = ctx.settings_path.parent_path();
  // A settings path that is a bare file name has an empty parent, which cannot be opened as a
  // folder; the data folder is used then.
  return open_folder(parent.empty() ? ctx.data_dir : parent, opener);
}

Result<std::string> show_system_notification(const platform::AppHandle& app, session::AppContext* ctx,
                                             std::string_view title, std::string_view body) {
  // Without a context there is no preference to ask, and the notification is shown. The settings
  // lock lasts only for this condition, so it is not held while the toast is started.
  if (ctx && !ctx->settings().lock()->notifications) return std::string(null_json);
  // A toast that cannot be started is logged and the command still answers "null", so callers
  // cannot learn from the answer whether it appeared.
  if (auto shown = notify::show_system_toast(app, title, body); !shown) {
    log::warn("murmia_lib::notify", "system notification not started: {}", shown.error().detail());
  }
  return std::string(null_json);
}

// Built by appending into one string: GCC 12 reads `std::string(view) + "literal"`, inlined into a larger file, as
// writing past the temporary's inline buffer (a false -Warray-bounds).
std::string project_issues_url() {
  constexpr std::string_view issues = "/issues";
  std::string url;
  url.reserve(platform::project_page_url.size() + issues.size());
  url.append(platform::project_page_url).append(issues);
  return url;
}

Result<std::string> open_github(platform::Opener& opener, const std::optional<std::string>& page) {
  // The caller picks between two fixed addresses and never supplies one: a missing or unknown page
  // name opens the project page.
  const std::string target = page == "issues" ? project_issues_url() : std::string(platform::project_page_url);
  if (auto opened = opener.open_url(target); !opened) return std::unexpected(storage_failed(opened.error()));
  return std::string(null_json);
}

Result<std::string> get_runtime_info(session::AppContext& ctx) {
  const bool recovered = *ctx.settings_recovered().lock();
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member("localBuild", platform::program_local_build);
  w.member("buildDate", platform::program_build_date);
  w.member("settingsRecovered", recovered);
  // Where this build keeps the API keys, so that the pages say it truly.
  switch (platform::key_store()) {
    case platform::KeyStore::credential_manager:
      w.member("keyStore", "credentialManager");
      break;
    case platform::KeyStore::secret_service:
      w.member("keyStore", "secretService");
      break;
    case platform::KeyStore::memory:
      w.member("keyStore", "memory");
      break;
  }
  w.end_object();
  return out;
}

std::uint64_t elapsed_ms(platform::Instant from, platform::Instant to) {
  // Guards the unsigned cast below, where a negative difference would turn into an enormous
  // number. The division drops fractions: 1,999,999 ns give 1 ms.
  if (to <= from) return 0;
  // Both readings come from one steady clock, so the difference of their counts fits its representation.
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

void mark_dictation_start(session::AppContext& ctx) {
  ctx.overlay().start_overlay_timeline(platform::sys_clock().now());
}

void mark_overlay_shown(session::AppContext& ctx) { ctx.overlay().mark_window_created(platform::sys_clock().now()); }

Result<std::string> overlay_mark_frame(session::AppContext& ctx, std::string_view phase) {
  // The time is read on entry, ahead of any work on the overlay state, so that work does not count
  // towards the mark. A phase other than "react" or "frame" records nothing and is answered the
  // same way.
  const auto now = platform::sys_clock().now();
  if (phase == "react") ctx.overlay().mark_page_mounted(now);
  if (phase == "frame") ctx.overlay().mark_first_frame(now);
  return std::string(null_json);
}

Result<std::string> overlay_timing(session::AppContext& ctx) {
  // Measures from the start to this very moment, not to a mark, so repeated calls give growing
  // values. Before any start the answer is "null".
  std::optional<platform::Instant> start = ctx.overlay().overlay_timeline_marks().start;
  if (!start) return std::string(null_json);
  return std::to_string(elapsed_ms(*start, platform::sys_clock().now()));
}

Result<std::string> overlay_timeline(session::AppContext& ctx) {
  std::string out;
  json::JsonWriter w(out);
  // All fields come from this one copy, so a dictation starting meanwhile cannot mix marks of two
  // timelines in one answer. A start at 1000 ms and a window created at 1040 ms give hotkeyMs 0
  // and windowCreatedMs 40.
  const session::OverlayTimeline marks = ctx.overlay().overlay_timeline_marks();
  const auto& start = marks.start;
  w.begin_object();
  w.key("hotkeyMs");
  if (start) {
    w.u64(0);
  } else {
    w.null();
  }
  write_optional_ms(w, "windowCreatedMs", start, marks.window_created);
  write_optional_ms(w, "reactMountedMs", start, marks.page_mounted);
  write_optional_ms(w, "firstFrameMs", start, marks.first_frame);
  w.end_object();
  return out;
}

}  // namespace murmia::commands
