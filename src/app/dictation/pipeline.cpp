/*
 * Takes one dictation from its recorded audio to an outcome, in the order prepare, admit, process,
 * release the slot, discard the stream's leftovers, publish. The generation number taken at the
 * start ties the steps together: it is compared again after each long step, and a mismatch diverts
 * the run to file cleanup instead of publishing. The exit flags lock guards admission and outcome,
 * so neither can interleave with other holders of that lock. Errors travel as a Result to a single
 * place that turns them into a row state, a session event and a notification.
 */
#include "app/dictation/pipeline.h"

#include <array>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "app/capture/deferred_exit.h"
#include "app/dictation/capture_save.h"
#include "app/history/retention.h"
#include "app/processing/processing.h"
#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "app/session/slots.h"
#include "audio/resample/resampler.h"
#include "audio/wav_file.h"
#include "history/audio_file.h"
#include "history/history_store.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::dictation {
namespace {

using ExitFlags = std::unique_lock<platform::RankedMutex>;

bool names(const std::optional<std::string>& stored, std::string_view name) { return stored && *stored == name; }

// The raw WAV of a failed preparation is removed unless the row still lists it.
void clean_failed_preparation(session::AppContext& ctx, const PipelineStart& start) {
  bool keep_raw = false;
  Result<std::optional<history::HistoryRecording>> found;
  {
    auto h = ctx.history().lock();
    found = history::find_recording(*h, start.recording_id);
  }
  if (!found) {
    log::warn(session::log_target, "preserve WAV after history lookup failure",
              {{"error", error_kind_message(found.error())}, {"recording_id", start.recording_id}});
    // When the row cannot be read it may still list the file, so the WAV is kept.
    keep_raw = true;
  } else if (*found) {
    const auto name = start.raw_wav_path.filename().string();
    // The empty-name test keeps a path without a file name from matching a column that stores an
    // empty string.
    keep_raw = !name.empty() && (names((*found)->raw_audio_path, name) || names((*found)->processed_audio_path, name));
  }
  auto temporary = start.raw_wav_path;
  // Only the last extension is replaced: "a.raw.wav" becomes "a.raw.wav.tmp". This temporary is
  // removed even when the WAV itself is kept.
  temporary.replace_extension("wav.tmp");
  session::remove_discarded_audio(temporary);
  if (!keep_raw) session::remove_discarded_audio(start.raw_wav_path);
}

// Makes the final checks and reserves the slot under one hold of the exit flags lock, so no other
// holder can start an exit or change the state between a check and the reservation. The lock is
// gone when this returns, before the long processing begins.
Result<platform::CancelSignal> admit(session::AppContext& ctx, const PipelineStart& start) {
  const AppError cancelled(ErrorKind::Cancelled);
  ExitFlags exit_flags(ctx.exit().exit_flags_lock());
  if (!capture::is_current_generation(ctx, start.generation)) return std::unexpected(cancelled);
  if (ctx.exit().exit_in_progress()) return std::unexpected(cancelled);
  if (!ctx.dictation().is_active_recording(start.recording_id)) return std::unexpected(cancelled);
  std::optional<platform::CancelSignal> signal = ctx.dictation().pipeline_signal();
  if (!signal) return std::unexpected(cancelled);
  if (signal->is_cancelled()) return std::unexpected(cancelled);
  // The reservation comes last, so a refusal by an earlier check leaves nothing to give back.
  // After a success the caller owns the slot and must release it.
  if (auto reserved = reserve_transcription_slot(ctx, start.recording_id); !reserved) {
    return std::unexpected(reserved.error());
  }
  return *signal;
}

// Publishes a failure or a cancellation for the current dictation. The row, the active recording
// and the session state change under the exit flags lock; the overlay and toast requests follow
// after it is released.
void handle_outcome(session::AppContext& ctx, const PipelineStart& start, const Result<void>& result) {
  ExitFlags exit_flags(ctx.exit().exit_flags_lock());
  if (!capture::is_current_generation(ctx, start.generation)) {
    // Unlocked by hand because the cleanup takes the history lock and deletes files, none of which
    // needs the exit flags.
    exit_flags.unlock();
    cleanup_stale_pipeline(ctx, start.recording_id);
    return;
  }
  // A successful run changes nothing here; only cancellations and failures are published from this
  // function.
  if (result) return;
  const AppError& error = result.error();
  // Cancellation discards the recording and hides the overlay without a toast, whereas the failure
  // path below keeps the row and records the error in it.
  if (error.kind() == ErrorKind::Cancelled) {
    capture::discard_cancelled_recording(ctx, start.recording_id);
    capture::clear_active_recording(ctx, start.recording_id);
    session::emit_history_changed(start.app);
    (void)apply_session_event(ctx, session::event::Cancelled{});
    publish_session_state(ctx, start.app);
    exit_flags.unlock();
    session::request_overlay_hide(start.app, start.generation);
    return;
  }
  log::error(session::log_target, "pipeline failed", {{"error", error_kind_message(error)}});
  // A row that cannot be updated is only logged, and the session still moves to Failed so that the
  // dictation does not stay active.
  if (auto persisted = persist_recording_failure(ctx, start.recording_id, error); !persisted) {
    log::error(session::log_target, "persist pipeline failure",
               {{"error", error_kind_message(persisted.error())}, {"recording_id", start.recording_id}});
  }
  capture::clear_active_recording(ctx, start.recording_id);
  session::emit_history_changed(start.app);
  (void)apply_session_event(ctx, session::event::Failed{session::clone_app_error(error)});
  publish_session_state(ctx, start.app);
  exit_flags.unlock();
  session::show_error_toast(start.app, error.kind());
  session::schedule_auto_dismiss(start.app, start.generation);
}

}  // namespace

Result<std::vector<float>> prepare_pipeline_audio(const platform::AppHandle& app, std::vector<float> samples,
                                                  const std::filesystem::path& raw_wav_path, std::uint64_t generation,
                                                  const std::shared_ptr<session::StreamedDictation>& stream) {
  auto ctx = app.state<session::AppContext>();
  // Tested before the retention pass, so a superseded dictation neither waits for operation_lock
  // nor scans anything.
  if (!capture::is_current_generation(*ctx, generation)) return std::unexpected(AppError(ErrorKind::Cancelled));
  log::debug(session::log_target, "dictation pipeline started");
  {
    // The lock covers only the retention pass and is released before the wait for the stream,
    // which may take long.
    std::lock_guard operation(ctx->operation_lock());
    (void)app_history::run_retention_pass(*ctx, app_history::RetentionScan::changes);
  }
  log::debug(session::log_target, "retention pass done");
  if (stream && samples.empty()) {
    // Only the header is read: the stream saw every sample on its way into the file. What the stream still had
    // to do at this point is the part of its work the stop waits for: logged, since it is what makes a stop slow
    // when the stream's worker gets too little of the processor during the recording.
    const std::uint64_t backlog = stream->backlog();
    platform::Clock& clock = platform::sys_clock();
    const platform::Instant waiting = clock.now();
    // The conditions run left to right: the stream is waited for only when the header is valid and
    // declares at least one sample. If one of them fails, the stream is discarded and the file's
    // samples are used instead.
    if (auto reader = audio::validate_capture_wav(raw_wav_path);
        reader && reader->declared_samples() > 0 && stream->wait_complete(reader->declared_samples())) {
      log::info(
          session::log_target, "dictation stream caught up",
          {{"backlog_ms", backlog * 1000 / audio::capture_output_rate},
           {"wait_ms", static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - waiting).count())}});
      return std::vector<float>{};
    }
    stream->discard();
  }
  return processing::require_capture_audio(std::move(samples), raw_wav_path);
}

void spawn_dictation_pipeline(PipelineStart start) {
  (void)platform::Runtime::global().spawn([start = std::make_shared<PipelineStart>(std::move(start))]() mutable {
    // The start is moved out of the shared holder, so this body can run only once per spawned
    // task.
    run_dictation_pipeline(std::move(*start));
  });
}

void run_dictation_pipeline(PipelineStart start) {
  auto ctx = start.app.state<session::AppContext>();
  // Moved out of start, so the later steps that receive start see no stream there; this local is
  // the one to discard on each way out.
  std::shared_ptr<session::StreamedDictation> stream = std::move(start.stream);
  // The samples are moved into the job, but app, path and generation are copied because start is
  // still needed for cleanup and for the outcome.
  auto prepared = platform::Runtime::global()
                      .spawn_blocking([app = start.app, samples = std::move(start.samples), path = start.raw_wav_path,
                                       generation = start.generation, stream]() mutable {
                        return prepare_pipeline_audio(app, std::move(samples), path, generation, stream);
                      })
                      .join();
  // A job that could not be joined has no Result of its own, so its error text is wrapped as
  // AudioProcessingFailed and handled like any other preparation failure.
  Result<std::vector<float>> audio = prepared ? std::move(*prepared)
                                              : Result<std::vector<float>>(std::unexpected(
                                                    AppError(ErrorKind::AudioProcessingFailed, prepared.error().text)));

  // Preparation can take long enough for a new dictation to begin. A superseded run ends here,
  // with its stream discarded before the files are cleaned up, and publishes nothing.
  if (!capture::is_current_generation(*ctx, start.generation)) {
    if (stream) stream->discard();
    dictation::cleanup_stale_pipeline(*ctx, start.recording_id);
    return;
  }
  Result<void> result;
  // Three cases: a failed preparation cleans up its WAV, a refused admission passes on its error,
  // and only an admitted run holds a slot.
  if (!audio) {
    clean_failed_preparation(*ctx, start);
    result = std::unexpected(audio.error());
  } else if (auto signal = admit(*ctx, start); !signal) {
    result = std::unexpected(signal.error());
  } else {
    result = processing::process_recording(std::move(*audio), start.app, start.recording_id, *signal, start.generation,
                                           start.hooks, stream);
    // Released on this branch alone, since the other two never reserved a slot, and before the
    // outcome is published.
    ctx->recordings().release_transcription(start.recording_id);
  }
  // Whatever the stream wrote and the run did not move into place goes before the outcome is published.
  if (stream) stream->discard();
  handle_outcome(*ctx, start, result);
}

void cleanup_stale_pipeline(session::AppContext& ctx, const RecordingId& recording_id) {
  // The canonical form serves only as a check: an id that is not a UUID must not be used to build
  // the paths deleted below.
  const auto id = history::canonical_uuid_text(recording_id);
  if (!id) {
    log::warn(session::log_target, "skip stale pipeline cleanup for invalid recording id",
              {{"recording_id", recording_id}});
    return;
  }
  const auto audio_dir = ctx.audio_dir();
  Result<std::optional<history::HistoryRecording>> found;
  {
    auto h = ctx.history().lock();
    found = history::find_recording(*h, recording_id);
  }
  if (!found) {
    log::warn(session::log_target, "preserve audio after stale pipeline history lookup failed",
              {{"error", error_kind_message(found.error())}, {"recording_id", recording_id}});
    // Without the row there is no telling which files are still listed, so nothing is deleted.
    return;
  }
  if (!*found) {
    session::remove_recording_audio_files(audio_dir, recording_id);
    return;
  }
  const auto& row = **found;
  // Each file is checked against both columns. For a row that lists only the ".processed.wav"
  // name, the raw file is removed and the processed one stays.
  for (const char* suffix : {".raw.wav", ".processed.wav"}) {
    const std::string name = fmt::format("{}{}", recording_id, suffix);
    if (names(row.raw_audio_path, name) || names(row.processed_audio_path, name)) continue;
    session::remove_capture_temp_file(audio_dir / name);
  }
  // The upload copies are removed without consulting the row, even when the row lists the main
  // audio.
  for (const char* suffix : {".raw.stt.wav", ".processed.stt.wav"}) {
    session::remove_capture_temp_file(audio_dir / fmt::format("{}{}", recording_id, suffix));
  }
}

}  // namespace murmia::dictation
