/*
 * Turns a recorded sample into two WAV files, one as recorded and one filtered, and returns their
 * paths with the level figures. A render takes a generation number under the operation lock, reads
 * and filters without the lock, and takes it again to reserve the file names and later to register
 * the result. Each of those two steps gives up when a newer render or the exit has come in
 * between. A shared guard owns the files from before the first write, so every early return cleans
 * up after itself. The command at the end runs this on the blocking pool and turns the result into
 * JSON.
 */
#include "app/aux_captures/filter_preview_render.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "app/history/audio_names_in_use.h"
#include "app/history/startup_recovery.h"
#include "app/session/app_context.h"
#include "app/session/dictation_settings.h"
#include "audio/wav_file.h"
#include "core/uuid.h"
#include "dsp/filter_preview_dsp.h"
#include "json/json_writer.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "settings/settings_validation.h"

namespace murmia::aux_captures {
namespace {

// An attempt is used up by a failed id as well as by a name already taken.
constexpr int uuid_attempts = 3;
constexpr std::uint32_t preview_rate = 48000;

// Only ENOENT counts as free; any other error, such as a refused permission, counts as taken.
// Links are not followed, so a dangling link also blocks its name.
bool name_is_free(const std::filesystem::path& dir, const std::string& name) {
  auto found = platform::sys_fs().metadata(dir / name, platform::Follow::no);
  return !found && found.error().code == ENOENT;
}

}  // namespace

std::string serialize_filter_result(const FilterPreview& preview) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member("originalPath", preview.original_path);
  w.member("processedPath", preview.processed_path);
  w.member_f32("peak", preview.peak);
  w.member_f32("rms", preview.rms);
  w.member_u64("clipCount", preview.clip_count);
  w.member_u64("nonce", preview.nonce);
  w.end_object();
  return out;
}

std::filesystem::path filter_sample_path(const session::AppContext& ctx) {
  return ctx.audio_dir() / "filter-sample.wav";
}

Result<FilterPreview> render_filter_preview(session::AppContext& ctx, const std::filesystem::path& sample_path) {
  std::uint64_t generation = 0;
  {
    std::unique_lock operation(ctx.operation_lock());
    // Makes every render begun earlier stale: if one holds 7 and this one gets 8, the first finds
    // 8 at its next check and ends Cancelled.
    generation = ctx.aux().advance_preview_generation();
  }

  auto sample = audio::read_capture_wav(sample_path);
  if (!sample) return std::unexpected(sample.error());
  // The preset is resolved while the settings are locked for this one statement; the slow
  // filtering below then works without that lock.
  const settings::DspPreset preset = session::resolve_active_preset(*ctx.settings().lock());
  auto buffers = dsp::render_preview_buffers(preset, sample->samples);
  if (!buffers) return std::unexpected(buffers.error());

  auto& fs = platform::sys_fs();
  auto audio_dir = fs.canonicalize(ctx.audio_dir());
  if (!audio_dir) return std::unexpected(storage_failed(audio_dir.error().text));

  std::optional<Uuid> chosen;
  for (int attempt = 0; attempt < uuid_attempts && !chosen; ++attempt) {
    auto id = new_uuid_v4();
    if (!id) continue;
    bool free = true;
    // Both names of the pair must be free, or the id is dropped and a new one tried.
    for (const auto& name : history::format_filter_preview_names(*id)) {
      if (!name_is_free(*audio_dir, name)) {
        free = false;
        break;
      }
    }
    if (free) chosen = *id;
  }
  if (!chosen) return std::unexpected(storage_failed("Couldn't reserve unique filter preview paths"));

  // From here on the guard is the only record of the files: dropping it on a failure removes what was written.
  auto guard = std::make_shared<history::GeneratedFilterPreview>(*audio_dir, *chosen);
  const auto names = guard->names();

  std::optional<app_history::AudioNamesInUse> reservation;
  {
    std::unique_lock operation(ctx.operation_lock());
    const std::uint64_t current = ctx.aux().preview_generation();
    // Reading and filtering ran without the lock, so the generation is compared before anything is
    // written.
    if (current != generation || ctx.exit().exit_in_progress()) return std::unexpected(AppError(ErrorKind::Cancelled));
    // Held until the function returns, so the names stay reserved through both writes and the
    // registration.
    reservation = app_history::reserve_audio_names(ctx, {names.begin(), names.end()});
    if (!reservation) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  }

  const auto original_path = guard->path_of(names[0]);
  const auto processed_path = guard->path_of(names[1]);
  if (auto written = audio::write_wav_file(original_path, preview_rate, buffers->original); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = audio::write_wav_file(processed_path, preview_rate, buffers->processed); !written) {
    return std::unexpected(written.error());
  }

  std::shared_ptr<history::GeneratedFilterPreview> previous;
  {
    std::unique_lock operation(ctx.operation_lock());
    // Checked once more, because a newer render or the exit may have begun during the writes. On
    // refusal the files go with the guard.
    auto registered =
        ctx.aux().register_filter_preview_if(generation, guard, [&] { return !ctx.exit().exit_in_progress(); });
    if (!registered) return std::unexpected(AppError(ErrorKind::Cancelled));
    previous = std::move(*registered);
  }
  // Dropped after the lock is released, so removing the older pair's files does not hold up others
  // waiting for it. Another holder of that guard still keeps them.
  previous.reset();

  FilterPreview preview;
  preview.original_path = platform::display_path(original_path);
  preview.processed_path = platform::display_path(processed_path);
  preview.guard = std::move(guard);
  preview.nonce = generation;
  preview.peak = buffers->metrics.peak;
  preview.rms = buffers->metrics.rms;
  preview.clip_count = buffers->metrics.clip_count;
  return preview;
}

Result<std::optional<FilterPreview>> preview_filter_sample(session::AppContext& ctx) {
  {
    // Works on a copy, so the settings are not locked during the check. A bad value is refused
    // even when there is no sample.
    const settings::MicTune tune = ctx.settings().lock()->mic_tune;
    if (auto valid = settings::validate_mic_tune(tune); !valid) return std::unexpected(valid.error());
  }
  const auto path = filter_sample_path(ctx);
  auto found = platform::sys_fs().metadata(path, platform::Follow::yes);
  if (!found) {
    // A missing sample is an ordinary answer, which the command reports as null; other errors are
    // storage failures.
    if (found.error().code == ENOENT) return std::optional<FilterPreview>{};
    return std::unexpected(storage_failed(found.error().text));
  }
  auto rendered = render_filter_preview(ctx, path);
  if (!rendered) return std::unexpected(rendered.error());
  return std::optional<FilterPreview>(std::move(*rendered));
}

AppError blocking_task_failed(ErrorKind kind, const platform::JoinError& error) { return AppError(kind, error.text); }

Result<std::string> preview_dsp(std::shared_ptr<session::AppContext> ctx, platform::Runtime& runtime) {
  auto task = runtime.spawn_blocking([ctx] { return preview_filter_sample(*ctx); });
  auto joined = task.join();
  // Three layers are opened in turn: the task itself failed, the render returned an error, or
  // there was no sample to render.
  if (!joined) return std::unexpected(blocking_task_failed(ErrorKind::AudioProcessingFailed, joined.error()));
  if (!*joined) return std::unexpected(joined->error());
  if (!**joined) return std::string("null");
  return serialize_filter_result(***joined);
}

}  // namespace murmia::aux_captures
