/*
 * Takes a stored recording through registration, source choice, upload file, row marking,
 * transcription and finalization. Marking the row is the dividing line: before it, a failure
 * removes the files made here and returns; after it, success and failure alike go to
 * finalize_history_retry with the row as it was first read. The settings and the row are copied at
 * the start, so their locks are not held during filtering or the request.
 */
#include "app/retry/reprocess.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "app/history/retry_finalization.h"
#include "app/processing/transcribe.h"
#include "app/session/app_context.h"
#include "app/session/dictation_settings.h"
#include "app/session/publication.h"
#include "app/session/recording_row.h"
#include "app/session/slots.h"
#include "audio/resample/resampler.h"
#include "audio/wav_file.h"
#include "core/uuid.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "history/audio_access.h"

namespace murmia::retry {
namespace {

AppError no_samples() { return AppError(ErrorKind::AudioProcessingFailed, "capture contains no audio samples"); }

AppError job_failure(const platform::JoinError& error) {
  return AppError(ErrorKind::AudioProcessingFailed, error.text);
}

// Step 1: under operation_lock, refused at exit or beside a live session; otherwise the run's signal registered.
Result<platform::CancelSignal> register_run(session::AppContext& ctx, const RecordingId& recording_id) {
  // The admission released this lock before the run began, so exit and session state are checked
  // again, in the same locked section as the registration.
  std::lock_guard operation(ctx.operation_lock());
  if (ctx.exit().exit_in_progress()) return std::unexpected(AppError(ErrorKind::Cancelled));
  if (session::is_active(read_session_state(ctx))) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  platform::CancelSignal signal;
  // The registry gets the signal the run itself watches, which is how a cancel by recording id
  // reaches it.
  ctx.recordings().register_history_retry(recording_id, signal);
  return signal;
}

// The files a run made before its row was marked: removed on every failure until then.
struct MadeFiles {
  // Set for a manual run once its new file is complete. A stored copy used as the source is never
  // put here, so a failure cannot delete it.
  std::optional<std::filesystem::path> processed;
  std::optional<std::filesystem::path> upload;
  void remove() const {
    if (upload) session::remove_capture_temp_file(*upload);
    if (processed) session::remove_capture_temp_file(*processed);
  }
};

// Brings the stored count into the unsigned 32-bit range: -3 gives 0, 7 stays 7, 5,000,000,000
// gives 4,294,967,295.
std::uint32_t attempt_base(std::int64_t stored) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Result<std::filesystem::path> require_stored_audio(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::unexpected(storage_failed("audio missing"));
  return *path;
}

Result<void> refilter_recording_audio(const std::filesystem::path& source, const std::filesystem::path& output,
                                      const settings::DspPreset& preset) {
  auto read = audio::read_capture_wav(source);
  if (!read) return std::unexpected(read.error());
  if (read->samples.empty()) return std::unexpected(no_samples());
  std::vector<float> samples = std::move(read->samples);
  // The filter chain and the output file both work at 48000 Hz, so other rates are converted
  // first: one second at 44100 Hz becomes about 48000 samples.
  if (read->sample_rate != 48000) samples = audio::resample_audio(samples, read->sample_rate, 48000);
  auto filtered = dsp::run_dsp_chain(preset, std::move(samples));
  if (!filtered) return std::unexpected(filtered.error());
  // The row will name it in place of the copy it had.
  return audio::write_wav_file(output, 48000, *filtered, audio::WavDurability::synced);
}

// Keeps the source's own sample rate and applies no filter preset. The caller owns the returned
// file and must remove it.
Result<std::filesystem::path> prepare_retry_upload(const std::filesystem::path& source, std::uint32_t max_pause_ms,
                                                   bool enabled) {
  auto read = audio::read_capture_wav(source);
  if (!read) return std::unexpected(read.error());
  return dsp::prepare_stt_wav(read->samples, read->sample_rate, source, max_pause_ms, enabled);
}

Result<history::HistoryRecording> reprocess_recording(const platform::AppHandle& app, const RecordingId& recording_id,
                                                      bool manual, const HistoryRetryHooks& hooks) {
  auto shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  const AppError cancelled(ErrorKind::Cancelled);

  auto registered = register_run(ctx, recording_id);
  if (!registered) return std::unexpected(registered.error());
  const platform::CancelSignal cancel = *registered;

  // One copy supplies preset, language, silence settings, model and retry limits, so a settings
  // change during the run cannot mix old and new values.
  const settings::AppSettings snapshot = session::clone_app_settings(*ctx.settings().lock());

  history::HistoryRecording work;
  {
    auto h = ctx.history().lock();
    auto found = history::find_recording(*h, recording_id);
    if (!found) return std::unexpected(found.error());
    // Two layers: the outer result is a failed lookup, the inner optional a row that does not
    // exist.
    if (!*found) return std::unexpected(storage_failed("recording missing"));
    work = std::move(**found);
  }
  // Must be copied before work gets its new audio name and model. It supplies the attempt offset
  // and goes to the finalization as the earlier state.
  const history::HistoryRecording backup = work;
  const auto audio_dir = ctx.audio_dir();

  if (!work.raw_audio_path && !work.processed_audio_path) return std::unexpected(storage_failed("audio missing"));
  auto provider = session::parse_recording_provider(work.provider);
  if (!provider) return std::unexpected(provider.error());

  auto& runtime = platform::Runtime::global();
  MadeFiles made;
  // Captures made by reference, so it also removes files recorded after this point. The returns
  // above and in the source choice below do not need it, since made is still empty there.
  auto fail = [&made](AppError error) -> Result<history::HistoryRecording> {
    made.remove();
    return std::unexpected(std::move(error));
  };

  std::filesystem::path source;
  if (manual) {
    auto raw = history::resolve_reprocess_audio(audio_dir, work.raw_audio_path);
    if (!raw) return std::unexpected(raw.error());
    auto original = history::require_original_audio(*raw);
    if (!original) return std::unexpected(original.error());
    auto id = history::parse_recording_id(recording_id);
    if (!id) return std::unexpected(id.error());
    // A fresh id in the name gives each manual run its own file, so the processed copy the row
    // still names is not overwritten.
    auto fresh = new_uuid_v4();
    if (!fresh) return std::unexpected(storage_failed(fresh.error().text));
    const std::string name = fmt::format("{}.processed-{}.wav", id->to_string(), fresh->to_string());
    const auto output = audio_dir / name;
    const settings::DspPreset preset = session::resolve_active_preset(snapshot);
    auto job = runtime
                   .spawn_blocking([source = *original, output, preset] {
                     return refilter_recording_audio(source, output, preset);
                   })
                   .join();
    // The outer failure means the job itself did not complete, the inner one that filtering or
    // writing failed. A partial output may exist and is not yet in made, so it is removed here.
    if (!job || !*job) {
      session::remove_capture_temp_file(output);
      return std::unexpected(job ? job->error() : job_failure(job.error()));
    }
    // The row stores the bare file name, while source and made keep the full path.
    work.processed_audio_path = name;
    source = output;
    made.processed = output;
  } else {
    // A plain retry starts from a stored file found among the playback candidates and does not run
    // the filters again.
    auto stored = history::ensure_within_audio_dir(audio_dir, history::playback_candidates(work));
    if (!stored) return std::unexpected(stored.error());
    auto required = require_stored_audio(*stored);
    if (!required) return std::unexpected(required.error());
    source = *required;
  }

  auto duration = audio::probe_wav_duration(source);
  if (!duration) return fail(duration.error());
  // A header without audio is refused here, before the key is loaded or an upload file is made.
  if (*duration == 0) return fail(no_samples());

  // Key loading and the upload job do not take the signal, so it is checked around them; a cancel
  // during either takes effect when that step returns.
  if (cancel.is_cancelled()) return fail(cancelled);
  auto key = transcription::load_provider_api_key(*provider);
  if (!key) return fail(key.error());
  // A missing key is told apart from a failure to load one.
  if (!*key) return fail(AppError(ErrorKind::InvalidApiKey));
  if (cancel.is_cancelled()) return fail(cancelled);

  std::optional<std::string> language;
  if (snapshot.language != "auto") language = snapshot.language;
  const auto silence = snapshot.silence_compression;
  auto upload = runtime
                    .spawn_blocking([source, silence] {
                      return prepare_retry_upload(source, silence.max_pause_ms, silence.enabled);
                    })
                    .join();
  if (!upload) return fail(job_failure(upload.error()));
  if (!*upload) return fail(upload->error());
  // Recorded before the cancel check, so a cancel at this point removes the upload file too.
  made.upload = **upload;
  if (cancel.is_cancelled()) return fail(cancelled);

  // The provider comes from the row but the model does not: OpenAI gets a fixed name, others the
  // model in the current settings. A retry can therefore change the row's model.
  work.model = *provider == settings::TranscriptionProvider::openai ? std::string("gpt-transcribe") : snapshot.model;
  if (hooks.before_mark_started) hooks.before_mark_started();
  // The last failure that removes the made files. Once the row is marked it may name the new
  // processed file, so later failures must not call fail.
  if (auto marked = session::mark_retry_started(ctx, work); !marked) return fail(marked.error());

  session::emit_history_changed(app);
  // A live dictation keeps its overlay.
  if (!session::is_active(session::read_session_state(ctx)))
    session::request_overlay_hide(app, ctx.dictation().session_generation());

  processing::TranscriptionRun run(app);
  run.recording_id = recording_id;
  run.upload_path = *made.upload;
  // Uses the length stored on the row, not the one probed above. A negative value becomes 0, which
  // transcribe_with_retry accepts where it would refuse a negative one.
  run.prepared_duration = std::chrono::milliseconds(std::max<std::int64_t>(work.duration_ms, 0));
  run.api_key = std::move(**key);
  run.model = work.model;
  run.language = std::move(language);
  run.provider = *provider;
  run.retry = snapshot.retry;
  run.cancel = cancel;
  // Numbering continues from the row as first read: with 2 stored attempts, the first one here
  // counts as 3.
  run.attempt_offset = attempt_base(backup.attempt_count);
  auto transcribed = processing::transcribe_with_retry(std::move(run));

  // Removed whatever the outcome, as the request was its last use.
  session::remove_capture_temp_file(*made.upload);

  app_history::RetryFinalization finalization(app);
  finalization.recording_id = recording_id;
  finalization.work = std::move(work);
  finalization.backup = backup;
  // An error is passed on unopened, so the finalization settles a failed or cancelled run as well.
  // It also gets the path of a newly filtered file, which is empty for a plain retry.
  finalization.outcome = std::move(transcribed);
  finalization.created_processed = made.processed;
  finalization.cancel = cancel;
  finalization.snapshot = snapshot;
  return app_history::finalize_history_retry(std::move(finalization));
}

}  // namespace murmia::retry
