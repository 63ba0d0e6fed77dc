#include "app/processing/processing.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/delivery/delivery.h"
#include "app/processing/transcribe.h"
#include "app/session/app_context.h"
#include "app/session/dictation_settings.h"
#include "app/session/dictation_stream.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "app/session/recording_row.h"
#include "audio/wav_file.h"
#include "dsp/dictation_dsp_task.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "history/audio_file.h"
#include "history/history_store.h"
#include "history/staged_delete.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "text_replacements/text_replacements.h"

namespace murmia::processing {
namespace {

using ExitFlags = std::unique_lock<platform::RankedMutex>;

// The files a run is done with: the raw recording once the processed file stands for it, and the upload copy
// once the provider has answered. The raw file is first moved aside under a delete-pending name, a rename that
// costs the same for every length, and the row forgets it. Both are freed only at the run's end, once its last
// row is committed and its text handed to the delivery: freeing a long recording takes time that grows with it,
// and every flush to the disk made meanwhile (each row's commit) waits until the file system is done with it, so
// a removal under way while the request is prepared or its answer stored would hold up the stop by as much. A
// crash before the row's update leaves the row naming the raw file, and the start-up's orphan clean-up renames it
// back; after it, that clean-up removes the staged file. The run frees them before it ends, on every way out, so
// once a dictation is done its folder holds what its row says.
class RunFileRemoval {
 public:
  RunFileRemoval() = default;
  RunFileRemoval(const RunFileRemoval&) = delete;
  RunFileRemoval& operator=(const RunFileRemoval&) = delete;
  ~RunFileRemoval() { free(); }

  // Moves the recording's raw file aside; false (the row keeps naming it) when that fails.
  bool stage(const std::filesystem::path& audio_dir, const history::HistoryRecording& recording) {
    history::HistoryRecording raw_only = recording;
    raw_only.processed_audio_path.reset();
    auto staged = history::stage_audio_for_delete(audio_dir, raw_only);
    if (!staged) {
      log::warn(session::log_target, "preserve raw audio reference after cleanup failure",
                {{"error", error_kind_message(staged.error())}});
      return false;
    }
    staged_ = std::move(*staged);
    return true;
  }
  // The row could not be updated: the raw file goes back under its name.
  void restore() {
    if (auto restored = history::restore_staged_audio(staged_); !restored) {
      log::warn(session::log_target, "restore raw audio after failed update",
                {{"error", error_kind_message(restored.error())}});
    }
    staged_.clear();
  }
  // The upload copy, removed with the rest.
  void add_upload(std::filesystem::path path) { upload_ = std::move(path); }
  // Frees the files; the run's commits are behind it by now, so nothing waits for it but the run's end.
  void free() {
    if (auto upload = std::exchange(upload_, std::nullopt)) (void)platform::sys_fs().remove_file(*upload);
    for (const auto& file : std::exchange(staged_, {})) {
      auto removed = platform::sys_fs().remove_file(file.staged_path);
      if (!removed && removed.error().code != ENOENT) {
        // The orphan clean-up removes it on a later pass.
        log::warn(session::log_target, "remove staged raw audio", {{"error", removed.error().text}});
      }
    }
  }

 private:
  std::vector<history::StagedAudio> staged_;
  std::optional<std::filesystem::path> upload_;
};

bool still_current(session::AppContext& ctx, std::uint64_t generation, const platform::CancelSignal& cancel) {
  return generation != 0 && generation == ctx.dictation().session_generation() && !cancel.is_cancelled();
}

AppError job_failure(const platform::JoinError& error) {
  return AppError(ErrorKind::AudioProcessingFailed, error.text);
}

}  // namespace

Result<std::vector<float>> require_capture_audio(std::vector<float> samples, const std::filesystem::path& path) {
  if (!samples.empty()) return samples;
  auto read = audio::read_capture_wav(path);
  if (!read) return std::unexpected(read.error());
  if (read->samples.empty()) {
    return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, "capture contains no audio samples"));
  }
  return std::move(read->samples);
}

Result<void> process_recording(std::vector<float> samples, const platform::AppHandle& app, RecordingId recording_id,
                               platform::CancelSignal cancel, std::uint64_t generation, const ProcessingHooks& hooks,
                               std::shared_ptr<session::StreamedDictation> stream) {
  auto ctx_ptr = app.state<session::AppContext>();
  session::AppContext& ctx = *ctx_ptr;
  const AppError cancelled(ErrorKind::Cancelled);

  const settings::AppSettings snapshot = session::clone_app_settings(*ctx.settings().lock());

  history::HistoryRecording work;
  {
    auto h = ctx.history().lock();
    auto found = history::find_recording(*h, recording_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(storage_failed("recording missing"));
    work = std::move(**found);
  }

  // The stored name must be a bare file name inside the audio folder: anything else would let the removal
  // below reach outside it.
  const auto audio_dir = ctx.audio_dir();
  if (!work.raw_audio_path) return std::unexpected(storage_failed("raw missing"));
  const auto raw_path = history::resolve_audio_file(audio_dir, *work.raw_audio_path);
  if (!raw_path) return std::unexpected(storage_failed("raw missing"));
  const settings::DspPreset preset = session::resolve_active_preset(snapshot);
  const std::string processed_name = fmt::format("{}.processed.wav", recording_id);
  const auto processed_path = audio_dir / processed_name;
  const bool keep_original = snapshot.keep_original_recordings;

  auto& runtime = platform::Runtime::global();
  // The stream stands for the work below only when this run's snapshot selects what it was made with; a preset
  // or silence change saved during the recording reaches the recording as it always did.
  bool streamed = false;
  if (stream) {
    streamed = samples.empty() && stream->processed_path() == processed_path &&
               stream->made_with(preset, snapshot.silence_compression);
    // The streamed files are moved into place here, on this task: each is one rename, which a hand-off to the
    // blocking pool and back would only delay.
    if (streamed) streamed = stream->commit_processed().has_value();
    if (!streamed) stream->discard();
  }
  if (!streamed && samples.empty()) {
    auto read = runtime.spawn_blocking([path = *raw_path] { return require_capture_audio({}, path); }).join();
    if (!read) return std::unexpected(job_failure(read.error()));
    if (!*read) return std::unexpected(read->error());
    samples = std::move(**read);
  }
  std::vector<float> filtered;
  if (streamed) {
    log::info(session::log_target, "dictation dsp", {{"streamed", true}});
    log::debug(session::log_target, "processed file committed");
  } else {
    auto dsp = runtime
                   .spawn_blocking([job = dsp::DictationDspJob{preset, std::move(samples), processed_path}]() mutable {
                     return dsp::run_dictation_dsp_task(std::move(job));
                   })
                   .join();
    if (!dsp) return std::unexpected(job_failure(dsp.error()));
    if (!*dsp) return std::unexpected(dsp->error());
    filtered = std::move(**dsp);
  }

  RunFileRemoval removal;
  {
    ExitFlags exit_flags(ctx.exit().exit_flags_lock());
    if (!still_current(ctx, generation, cancel)) return std::unexpected(cancelled);
    {
      auto h = ctx.history().lock();
      // One update names the processed file and, without "keep original", forgets the raw one moved aside.
      const bool forget_raw = !keep_original && removal.stage(audio_dir, work);
      auto committed = session::commit_processed_row(*h, work, processed_name, forget_raw);
      if (!committed) {
        removal.restore();
        return std::unexpected(committed.error());
      }
      work = std::move(*committed);
    }
    log::debug(session::log_target, "processed row committed");
    session::emit_history_changed(app);
    (void)session::apply_session_event(ctx, session::event::Processed{});
    session::publish_session_state(ctx, app);
  }

  auto provider = session::parse_recording_provider(work.provider);
  if (!provider) return std::unexpected(provider.error());

  auto key = transcription::load_provider_api_key(*provider);
  if (!key) return std::unexpected(key.error());
  if (!*key) {
    if (auto written =
            session::commit_failure_unless_cancelled(ctx, generation, cancel, work, ErrorKind::InvalidApiKey);
        !written) {
      return written;
    }
    session::emit_history_changed(app);
    return std::unexpected(AppError(ErrorKind::InvalidApiKey));
  }

  std::optional<std::string> language;
  if (snapshot.language != "auto") language = snapshot.language;
  const std::string model =
      *provider == settings::TranscriptionProvider::openai ? std::string("gpt-transcribe") : snapshot.model;
  if (auto written = session::commit_request_started(ctx, generation, cancel, work, model); !written) return written;
  session::emit_history_changed(app);
  log::debug(session::log_target, "request start committed");

  if (cancel.is_cancelled() || generation != ctx.dictation().session_generation()) return std::unexpected(cancelled);

  const auto silence = snapshot.silence_compression;
  std::optional<std::filesystem::path> upload_file;
  if (streamed) {
    if (auto moved = stream->commit_upload()) {
      log::info(session::log_target, "dictation stt wav", {{"streamed", true}});
      upload_file = std::move(*moved);
    } else {
      stream->discard();
    }
  }
  if (!upload_file) {
    auto upload =
        runtime
            .spawn_blocking([&filtered, processed_path, silence, streamed, raw = *raw_path,
                             preset]() -> Result<std::filesystem::path> {
              if (streamed) {
                // The streamed upload file could not be moved into place: it is made again from the recording,
                // as it is without a stream.
                auto read = require_capture_audio({}, raw);
                if (!read) return std::unexpected(read.error());
                auto chain = dsp::run_dsp_chain(preset, std::move(*read));
                if (!chain) return std::unexpected(chain.error());
                filtered = std::move(*chain);
              }
              return dsp::prepare_stt_wav(filtered, 48000, processed_path, silence.max_pause_ms, silence.enabled);
            })
            .join();
    if (!upload) return std::unexpected(job_failure(upload.error()));
    if (!*upload) return std::unexpected(upload->error());
    upload_file = std::move(**upload);
  }
  const std::filesystem::path upload_path = *upload_file;
  removal.add_upload(upload_path);

  TranscriptionRun run(app);
  run.recording_id = recording_id;
  run.upload_path = upload_path;
  run.prepared_duration = std::chrono::milliseconds(std::max<std::int64_t>(work.duration_ms, 0));
  run.api_key = std::move(**key);
  run.model = model;
  run.language = language;
  run.provider = *provider;
  run.retry = snapshot.retry;
  run.cancel = cancel;
  run.generation = generation;
  run.between_check_and_apply = hooks.attempt_check_and_apply;
  run.after_answer = hooks.after_provider_answer;
  auto transcribed = transcribe_with_retry(std::move(run));
  log::debug(session::log_target, "transcription returned");

  ExitFlags exit_flags(ctx.exit().exit_flags_lock());
  if (!still_current(ctx, generation, cancel)) return std::unexpected(cancelled);

  if (!transcribed) {
    if (transcribed.error().kind() == ErrorKind::Cancelled) return std::unexpected(cancelled);
    const AppError& failure = transcribed.error();
    auto h = ctx.history().lock();
    if (auto committed = session::commit_transcription_failure(*h, work, failure.kind()); !committed) return committed;
    return std::unexpected(failure);
  }

  if (!still_current(ctx, generation, cancel)) return std::unexpected(cancelled);
  auto& outcome = *transcribed;
  std::string text =
      text_replacements::apply_text_replacements(std::move(outcome.result.text), snapshot.text_replacements);
  if (auto committed = session::commit_completed_dictation(
          ctx, work,
          session::TranscriptColumns{text, outcome.attempt_count, outcome.result.usage_json, outcome.result.cost_usd,
                                     outcome.result.generation_id, outcome.latency_ms});
      !committed) {
    return committed;
  }
  session::emit_history_changed(app);
  log::info(session::log_target, "stt http", {{"stt_http_ms", outcome.latency_ms}});
  delivery::spawn_insertion_worker(app, ctx, generation, recording_id, std::move(text), std::move(exit_flags));
  removal.free();
  log::debug(session::log_target, "run files freed");
  return {};
}

}  // namespace murmia::processing
