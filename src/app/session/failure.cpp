#include "app/session/failure.h"

#include <algorithm>
#include <mutex>

#include "app/lifecycle/app_identity.h"
#include "app/locale/ui_text.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "audio/wav_file.h"
#include "history/audio_file.h"
#include "app/notify/system_toast.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace murmia::session {
namespace {

bool is_plain_file(const std::filesystem::path& path) {
  auto meta = platform::sys_fs().metadata(path, platform::Follow::no);
  return meta && meta->type == platform::FileType::regular;
}

// A stored name is kept while it names a regular file inside the audio folder, or its unfinished ".wav.tmp".
// Anything that is not a bare name in that folder counts as missing, so nothing outside it is ever examined.
void clear_missing_audio(const std::filesystem::path& audio_dir, std::optional<std::string>& stored) {
  if (!stored) return;
  auto path = history::resolve_audio_file(audio_dir, *stored);
  if (!path) {
    stored.reset();
    return;
  }
  if (is_plain_file(*path)) return;
  if (path->extension() == ".wav") {
    auto tmp = *path;
    tmp.replace_extension(".wav.tmp");
    if (is_plain_file(tmp)) return;
  }
  stored.reset();
}

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The duration of one candidate: none to skip it silently, 0 to move on, or the error to log.
Result<std::optional<std::uint64_t>> candidate_duration(const std::filesystem::path& audio_dir,
                                                        const std::string& stored) {
  auto path = history::resolve_audio_file(audio_dir, stored);
  if (!path) return std::nullopt;
  auto& fs = platform::sys_fs();
  auto meta = fs.metadata(*path, platform::Follow::yes);
  if (!meta || meta->type != platform::FileType::regular) return std::nullopt;
  auto file = fs.canonicalize(*path);
  if (!file) return std::unexpected(storage_failed(file.error().text));
  auto folder = fs.canonicalize(audio_dir);
  if (!folder) return std::unexpected(storage_failed(folder.error().text));
  if (!starts_with_components(*file, *folder)) return std::unexpected(storage_failed("audio path escaped"));
  auto ms = audio::probe_wav_duration(*file);
  if (!ms) return std::unexpected(ms.error());
  return *ms;
}

}  // namespace

Result<void> persist_recording_failure(AppContext& ctx, std::string_view recording_id, const AppError& error) {
  auto history = ctx.history.lock();
  auto found = history::find_recording(*history, recording_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  history::HistoryRecording row = std::move(**found);
  row.status =
      error.kind() == ErrorKind::Interrupted ? history::RecordingStatus::interrupted : history::RecordingStatus::failed;
  row.last_error_message = error_kind_message_ru(error.kind());
  row.last_error_code = std::string(error_code_name(error.kind()));
  row.updated_at = platform::sys_clock().system_now();
  const auto audio_dir = ctx.audio_dir();
  clear_missing_audio(audio_dir, row.raw_audio_path);
  clear_missing_audio(audio_dir, row.processed_audio_path);
  restore_capture_duration(audio_dir, row);
  auto committed = history::commit_recording_update(*history, row);
  if (!committed) return std::unexpected(committed.error());
  return {};
}

void show_error_toast(const platform::AppHandle& app, ErrorKind kind) {
  locale::NotificationLanguage choice;
  if (auto ctx = app.try_state<AppContext>()) {
    const settings::AppSettings copy = ctx->settings.get();
    choice = locale::notification_language(&copy);
  } else {
    choice = locale::notification_language(nullptr);
  }
  if (kind == ErrorKind::Cancelled || !choice.enabled) return;
  const std::string title = lifecycle::load_app_identity().name;
  std::string body = locale::notification_text(locale::error_notification_key(kind), choice.language);
  auto shown = notify::show_system_toast(app, title, std::move(body));
  if (!shown) {
    log::warn("murmia_lib::notify", "system error toast failed", {{"error", error_kind_message(shown.error())}});
  }
}

void schedule_auto_dismiss(const platform::AppHandle& app, std::uint64_t generation) {
  auto ctx = app.state<AppContext>();
  const std::uint64_t epoch = ctx->overlay.lock()->epoch;
  AutoDismissTask task{app, auto_dismiss_delay, generation, epoch};
  platform::Runtime::global().spawn([task = std::move(task)]() mutable { run_auto_dismiss(std::move(task)); });
}

void run_auto_dismiss(AutoDismissTask task) {
  platform::Runtime::sleep_for(task.delay);
  auto ctx = task.app.state<AppContext>();
  bool dismissed = false;
  {
    std::unique_lock exit_flags(ctx->exit_flags_lock);
    if (task.generation == 0 || task.generation != ctx->session_generation.load()) return;
    if (task.epoch != ctx->overlay.lock()->epoch) return;
    const SessionState current = read_session_state(*ctx);
    if (!std::holds_alternative<state::Completed>(current) && !std::holds_alternative<state::Failed>(current)) return;
    dismissed = apply_session_event(*ctx, event::Dismiss{}).has_value();
  }
  if (!dismissed) return;
  request_overlay_hide(task.app, task.generation);
  publish_session_state(*ctx, task.app);
}

void restore_capture_duration(const std::filesystem::path& audio_dir, history::HistoryRecording& row) {
  if (row.duration_ms > 0) return;
  for (const auto* candidate : {&row.raw_audio_path, &row.processed_audio_path}) {
    if (!*candidate) continue;
    auto ms = candidate_duration(audio_dir, **candidate);
    if (!ms) {
      log::warn(log_target, "could not restore capture duration",
                {{"error", error_kind_message(ms.error())}, {"recording_id", row.id}});
      continue;
    }
    if (!*ms || **ms == 0) continue;
    row.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(**ms, INT64_MAX));
    return;
  }
}

AppError clone_app_error(const AppError& error) { return AppError(error.kind(), error.detail()); }

void persist_interrupted_capture_result(AppContext& ctx, std::string_view recording_id,
                                        const audio::CaptureOutcome& outcome) {
  auto history = ctx.history.lock();
  auto found = history::find_recording(*history, recording_id);
  if (!found || !*found) return;
  history::HistoryRecording row = std::move(**found);
  const bool stream_failed = outcome.stream_error.has_value();
  row.status = stream_failed ? history::RecordingStatus::failed : history::RecordingStatus::interrupted;
  row.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(outcome.duration_ms, INT64_MAX));
  if (outcome.path.has_filename()) {
    row.raw_audio_path = outcome.path.filename().string();
  } else {
    row.raw_audio_path.reset();
  }
  // The code follows `truncated` and the message follows `limit_reached` first: the flags are tested apart.
  if (stream_failed) {
    row.last_error_code = "AudioCaptureFailed";
    row.last_error_message = error_kind_message_ru(ErrorKind::AudioCaptureFailed);
  } else {
    row.last_error_code = outcome.truncated ? "RecordingTruncated" : "Interrupted";
    if (outcome.limit_reached) {
      row.last_error_message = "Recording reached the maximum size before shutdown";
    } else if (outcome.truncated) {
      row.last_error_message = "Recording truncated before shutdown";
    } else {
      row.last_error_message = error_kind_message_ru(ErrorKind::Interrupted);
    }
  }
  row.updated_at = platform::sys_clock().system_now();
  auto committed = history::commit_recording_update(*history, row);
  if (!committed) {
    log::error(log_target, "persist interrupted capture result",
               {{"error", error_kind_message(committed.error())}, {"recording_id", std::string(recording_id)}});
  }
}

}  // namespace murmia::session
