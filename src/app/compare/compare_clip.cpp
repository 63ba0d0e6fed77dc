/*
 * Records a comparison clip and turns it into two committed WAV files, one to listen to and one to
 * upload. A start reserves the capture under operation_lock, opens it without the lock and hands
 * it to the comparison's slot; a stop, or the watchdog once the capture thread has ended, takes it
 * out and commits it. The nonce ties these steps together, so late work can tell that a newer clip
 * has replaced its own. Waiting, filtering and writing run without operation_lock, which is why
 * the state is checked again after them. ClipStartClaim records what a start still owes, so a
 * panicked start can be undone from outside.
 */
#include "app/compare/compare_clip.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/aux_captures/input_meter.h"
#include "app/capture/aux_capture_stop.h"
#include "app/capture/capture_control.h"
#include "app/capture/capture_controller.h"
#include "app/capture/capture_handover.h"
#include "app/capture/capture_start_claim.h"
#include "app/capture/deferred_exit.h"
#include "app/capture/late_capture.h"
#include "app/compare/compare_state.h"
#include "app/compare/compare_usage.h"
#include "app/history/audio_names_in_use.h"
#include "app/session/app_context.h"
#include "app/session/dictation_settings.h"
#include "audio/wav_file.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"

namespace murmia::compare {
namespace {

using capture::CaptureHandle;
using capture::CaptureStop;
using session::AppContext;

// Guards both probes. They are copied under it and called after its release, so a probe may block
// or install another one without a deadlock.
std::mutex probe_mutex;
CommitProbe commit_probe;
capture::StartProbe start_probe;

void probe_start(capture::StartStep step) {
  capture::StartProbe copy;
  {
    std::lock_guard lock(probe_mutex);
    copy = start_probe;
  }
  if (copy) copy(step);
}

void probe(CommitStep step, std::uint64_t nonce) {
  CommitProbe copy;
  {
    std::lock_guard lock(probe_mutex);
    copy = commit_probe;
  }
  if (copy) copy(step, nonce);
}

AppError cancelled() { return AppError(ErrorKind::Cancelled); }

// Under the comparison lock: the state still waits for this clip and the program is not closing.
bool clip_is_current(AppContext& ctx, std::uint64_t nonce) {
  return ctx.comparison().awaits_compare_clip(nonce) && !ctx.exit().exit_in_progress();
}

CompareState take_snapshot(AppContext& ctx) { return ctx.comparison().snapshot_compare(); }

// Nothing was committed: the page hears the state first, a waiting exit may go on, then the answer's snapshot.
CompareState answer_without_commit(const platform::AppHandle& app, AppContext& ctx) {
  publish_compare_state(app);
  capture::complete_deferred_exit(app, ctx);
  return take_snapshot(ctx);
}

// The undo of a start that failed before its capture was handed over.
void undo_start(const platform::AppHandle& app, AppContext& ctx, std::uint64_t nonce, ClipStartClaim& claim) {
  std::unique_lock operation(ctx.operation_lock());
  capture::clear_compare_recording_if_owner(ctx, nonce);
  claim.settled.store(true);
  publish_compare_state(app);
  // The exchange gives the reservation back once only: if this function fails further on,
  // settle_abandoned_start finds the flag already false.
  if (claim.reserved.exchange(false)) session::release_capture_reservation(ctx);
  capture::unlock_then_complete_deferred_exit(operation, app, ctx);
}

// After a start body that ended without settling (it panicked): whatever it still owned is given back.
void settle_abandoned_start(const platform::AppHandle& app, const std::shared_ptr<AppContext>& ctx,
                            ClipStartClaim& claim) {
  const std::uint64_t nonce = claim.nonce.load();
  std::shared_ptr<capture::CaptureHandle> stored;
  {
    std::unique_lock operation(ctx->operation_lock());
    // A start that reached its undo or its hand-over has set settled already, and the recording
    // flag is then no longer this function's to clear.
    if (!claim.settled.exchange(true)) capture::clear_compare_recording_if_owner(*ctx, nonce);
    // The slot is emptied only if this start filled it and the nonce is still its own; otherwise a
    // newer clip's capture would be taken.
    if (claim.stored.load() && ctx->comparison().compare_nonce() == nonce)
      stored = ctx->comparison().compare_capture().take();
    if (claim.reserved.exchange(false)) session::release_capture_reservation(*ctx);
  }
  // The guard is in the claim only between the opening of the capture and its hand-over. A capture
  // that got as far as the slot is stopped through stored instead.
  if (claim.guard) {
    // A capture opened and never handed over stops as its handle goes; its files go once it has ended.
    claim.guard->discard_requested.store(true);
    capture::discard_uncommitted_capture(claim.guard);
  }
  if (stored) {
    // A clip that reached its slot without a watchdog is given up as a stop would.
    capture::stop_auxiliary_capture(app, ctx, std::move(stored), [app, ctx, nonce] {
      capture::clear_compare_recording_if_owner(*ctx, nonce);
      publish_compare_state(app);
    });
  }
  publish_compare_state(app);
  capture::complete_deferred_exit(app, *ctx);
}

struct LaunchFailure {
  AppError error;
  bool late = false;  // the late clean-up of the timed-out start owns the undo
};

// Runs without operation_lock: both waits (the meter's stop, the capture's start) take up to 8 s.
std::expected<std::shared_ptr<capture::CaptureHandle>, LaunchFailure> launch_compare_capture(
    const platform::AppHandle& app, const std::shared_ptr<AppContext>& ctx, std::uint64_t nonce,
    std::optional<std::string> device, const std::filesystem::path& raw_path,
    std::shared_ptr<capture::CaptureHandle> meter) {
  // The meter must let go of its capture before the clip opens one. If it cannot be stopped,
  // nothing has been opened yet and the caller undoes the start.
  if (meter) {
    if (auto stopped = aux_captures::stop_meter_capture(*ctx, std::move(meter)); !stopped) {
      return std::unexpected(LaunchFailure{stopped.error(), false});
    }
  }
  // The wait for the meter may have been long. A stop that found no capture in the slot, or an
  // exit, may have ended the clip meanwhile, and then no capture should be opened for it.
  if (!clip_is_current(*ctx, nonce)) return std::unexpected(LaunchFailure{cancelled(), false});
  // After a timeout the callback takes over the undo. timed_out is passed on as late so that the
  // caller does not undo the same start a second time.
  capture::CaptureStartOutcome opened =
      capture::start_capture_thread(std::move(device), audio::CaptureOutput{raw_path, false},
                                    [app, ctx, nonce] { capture::finish_timed_out_compare_start(app, ctx, nonce); });
  if (!opened) return std::unexpected(LaunchFailure{std::move(opened.error().error), opened.error().timed_out});
  return std::move(*opened);
}

// The four names of a clip's copies, in the order they are always handled: listen, its temporary file, upload,
// its temporary file.
std::vector<std::filesystem::path> clip_paths(const AppContext& ctx, std::uint64_t nonce) {
  // store_clip writes through positions 0 and 2, so the order is fixed. For nonce 7, position 0 is
  // model-compare.7.listen.wav and position 2 is model-compare.7.stt.wav, each followed by its
  // temporary file.
  const auto dir = ctx.audio_dir();
  const auto listen = dir / compare_listen_name(nonce);
  const auto upload = dir / compare_upload_name(nonce);
  return {listen, audio::wav_temporary_path(listen), upload, audio::wav_temporary_path(upload)};
}

// An existing file of any kind (a link included) is never written over: it does not belong to this clip.
Result<void> check_names_free(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    // Links are not followed, so a link whose target is gone still counts as an existing file.
    auto meta = platform::sys_fs().metadata(path, platform::Follow::no);
    if (meta) return std::unexpected(AppError(ErrorKind::StorageFailed, "compare output already exists"));
    // Only ENOENT proves that the name is free. With any other error the file may exist, so the
    // commit stops.
    if (meta.error().code != ENOENT) return std::unexpected(audio::storage_error_from_io(meta.error()));
  }
  return {};
}

// Must run only after check_names_free has passed, or it would delete files that are not this
// clip's. A missing file is normal, since a failed write leaves some of the four names unused; a
// removal that fails is logged and the remaining paths are still tried.
void remove_uncommitted(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    auto removed = platform::sys_fs().remove_file(path);
    if (!removed && removed.error().code != ENOENT) {
      log::warn(compare_log_target, "remove uncommitted compare output",
                {{"error", removed.error().text}, {"file", platform::display_path(path)}});
    }
  }
}

// Reading, filtering, the names, the writes and the commit of a capture that ended well.
Result<CompareState> store_clip(AppContext& ctx, std::uint64_t nonce, audio::CaptureOutcome outcome) {
  std::vector<float> samples = std::move(outcome.samples);
  std::uint32_t rate = outcome.sample_rate;
  // An outcome without samples is read back from its WAV file, and the rate must then come from
  // that file too.
  if (samples.empty()) {
    auto read = audio::read_capture_wav(outcome.path);
    if (!read) return std::unexpected(read.error());
    samples = std::move(read->samples);
    rate = read->sample_rate;
  }
  // The settings lock lasts only for the statement. The preset, like the silence settings below,
  // is a copy, so the slow filtering does not block other users of the settings.
  const settings::DspPreset preset = session::resolve_active_preset(*ctx.settings().lock());
  auto listening = dsp::run_dsp_chain(preset, std::move(samples));
  if (!listening) return std::unexpected(listening.error());
  const settings::SilenceCompressionSettings silence = ctx.settings().lock()->silence_compression;
  // Works on the filtered samples, not the raw ones, so both files carry the same filtering and
  // only the upload has its pauses shortened.
  auto upload = dsp::compress_silence(*listening, rate, silence.max_pause_ms, silence.enabled);
  if (!upload) return std::unexpected(upload.error());
  probe(CommitStep::filtered, nonce);

  const std::vector<std::filesystem::path> paths = clip_paths(ctx, nonce);
  // Declared outside the locked block so that the reservation lasts until the function returns. It
  // covers the writes, the commit and the removal after a failure, and a clear that starts
  // meanwhile is refused.
  std::optional<app_history::AudioNamesInUse> reserved;
  {
    std::unique_lock operation(ctx.operation_lock());
    // Filtering ran without the lock, so the clip may have been replaced or an exit begun. The
    // check and the reservation share one hold of operation_lock, which the clear also takes
    // before it looks for files in use.
    if (!clip_is_current(ctx, nonce)) return std::unexpected(cancelled());
    // Bare names: retention, the orphan clean-up and the clear compare bare names.
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(path.filename().string());
    reserved = app_history::reserve_audio_names(ctx, std::move(names));
    if (!reserved) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  }
  probe(CommitStep::reserved, nonce);

  // Kept ahead of the block whose failure removes the files: returning here leaves a file that
  // already had one of the names untouched.
  if (auto free = check_names_free(paths); !free) return std::unexpected(free.error());
  Result<CompareState> result = [&]() -> Result<CompareState> {
    if (auto written = audio::write_wav_file(paths[0], 48000, *listening); !written) {
      return std::unexpected(written.error());
    }
    if (auto written = audio::write_wav_file(paths[2], 16000, *upload); !written) {
      return std::unexpected(written.error());
    }
    // Taken only after both files are written, so disk work does not hold the lock. The nonce and
    // the exit are judged again as part of the commit; if it refuses, the finished files are
    // removed below.
    std::unique_lock operation(ctx.operation_lock());
    auto committed =
        ctx.comparison().commit_compare_clip_if(nonce, platform::path_text(paths[0]), platform::path_text(paths[2]),
                                                [&] { return ctx.exit().exit_in_progress(); });
    if (!committed) return std::unexpected(cancelled());
    return std::move(*committed);
  }();
  // The block above has returned, so operation_lock is free again while the files are removed.
  if (!result) remove_uncommitted(paths);
  return result;
}

}  // namespace

void set_commit_probe(CommitProbe installed) {
  std::lock_guard lock(probe_mutex);
  commit_probe = std::move(installed);
}

void set_start_probe(capture::StartProbe installed) {
  std::lock_guard lock(probe_mutex);
  start_probe = std::move(installed);
}

Result<std::uint64_t> next_compare_nonce(std::uint64_t current) {
  // The counter stops instead of wrapping, since a repeated nonce would repeat file names and let
  // late work match a newer clip. One below the limit still yields the limit itself; at the limit
  // the start fails.
  if (current >= max_compare_nonce) {
    return std::unexpected(AppError(ErrorKind::StorageFailed, "compare recording generation is exhausted"));
  }
  return current + 1;
}

std::string compare_raw_name(std::uint64_t nonce) { return fmt::format("model-compare.{}.raw.wav", nonce); }
std::string compare_listen_name(std::uint64_t nonce) { return fmt::format("model-compare.{}.listen.wav", nonce); }
std::string compare_upload_name(std::uint64_t nonce) { return fmt::format("model-compare.{}.stt.wav", nonce); }

// Answers the nonce of the new clip. The claim is updated whenever ownership changes, because
// settle_abandoned_start relies on it alone to know what a panicked start left behind.
Result<std::uint64_t> start_compare_capture(const platform::AppHandle& app, platform::Runtime& runtime,
                                            ClipStartClaim& claim) {
  const std::shared_ptr<AppContext> ctx = app.state<AppContext>();
  std::uint64_t nonce = 0;
  std::optional<std::string> device;
  std::shared_ptr<capture::CaptureHandle> meter;
  std::filesystem::path raw_path;
  {
    // The checks, the new nonce and the reservation share one hold of the lock, so two starts
    // cannot both pass. A refusal returns before the clip has begun and needs no undo.
    std::unique_lock operation(ctx->operation_lock());
    if (session::probe_session_activity(*ctx)) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
    if (session::is_active(session::read_session_state(*ctx))) {
      return std::unexpected(AppError(ErrorKind::IllegalTransition, "dictation is already running"));
    }
    if (ctx->aux().filter_sample_capture().held()) {
      return std::unexpected(AppError(ErrorKind::IllegalTransition, "filter sample is running"));
    }
    if (ctx->comparison().compare_capture().held()) {
      return std::unexpected(AppError(ErrorKind::IllegalTransition, "compare is already recording"));
    }
    if (ctx->comparison().compare_busy()) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
    {
      auto next = next_compare_nonce(ctx->comparison().compare_nonce());
      if (!next) return std::unexpected(next.error());
      nonce = *next;
    }
    raw_path = ctx->audio_dir() / compare_raw_name(nonce);
    device = capture::requested_device(*ctx);
    ctx->comparison().begin_compare_clip(nonce);
    ctx->aux().reserve_capture_start();
    claim.nonce.store(nonce);
    claim.reserved.store(true);
    // Taken out under the lock but stopped later in launch_compare_capture, because stopping it
    // waits.
    meter = aux_captures::take_meter_capture(*ctx);
  }

  auto launched = launch_compare_capture(app, ctx, nonce, std::move(device), raw_path, std::move(meter));
  if (!launched) {
    if (launched.error().late) {
      // The late clean-up undoes the start once the capture thread has ended; taking the lock once orders this
      // answer after any operation that was already deciding.
      claim.reserved.store(false);
      claim.settled.store(true);
      { std::unique_lock operation(ctx->operation_lock()); }
      return std::unexpected(std::move(launched.error().error));
    }
    undo_start(app, *ctx, nonce, claim);
    return std::unexpected(std::move(launched.error().error));
  }
  // The capture is now open but in no slot. With its guard in the claim, a panic before the
  // hand-over still gets its files discarded.
  claim.guard = (*launched)->guard;
  probe_start(capture::StartStep::opened);
  // A capture the comparison no longer wants is stopped and settled by the hand-over itself; either way the
  // reservation and the recording flag are the hand-over's from here on.
  claim.reserved.store(false);
  claim.settled.store(true);
  claim.guard.reset();
  auto installed = capture::install_compare_capture(ctx, nonce, std::move(*launched), app);
  if (!installed) return std::unexpected(installed.error());
  // From here until the watchdog runs nothing else would notice the capture ending, so after a
  // panic settle_abandoned_start takes it out of the slot.
  claim.stored.store(true);
  probe_start(capture::StartStep::settled);
  capture::complete_deferred_exit(app, *ctx);
  publish_compare_state(app);
  // Comes after the hand-over, because a watchdog that finds the slot empty ends for good.
  runtime.spawn([app, nonce] { run_compare_capture_watchdog(app, nonce); });
  return nonce;
}

Result<std::string> start_model_compare(const platform::AppHandle& app, platform::Runtime& runtime) {
  // Shared with the task, so the claim is still readable here after the body has panicked.
  auto claim = std::make_shared<ClipStartClaim>();
  auto task = runtime.spawn_blocking([app, &runtime, claim] { return start_compare_capture(app, runtime, *claim); });
  auto joined = task.join();
  // A failed join means that the body did not finish. An error the body returned itself needs no
  // settling here, because it was settled before the return.
  if (!joined) {
    settle_abandoned_start(app, app.state<AppContext>(), *claim);
    return std::unexpected(AppError(ErrorKind::AudioCaptureFailed, joined.error().text));
  }
  if (!*joined) return std::unexpected(joined->error());
  return std::to_string(**joined);
}

// Without expected, whatever clip is current is stopped; the watchdog passes its own nonce. A stop
// that finds nothing to commit answers with the current state, not with an error.
Result<CompareState> commit_compare_recording(const platform::AppHandle& app, std::optional<std::uint64_t> expected) {
  const std::shared_ptr<AppContext> ctx = app.state<AppContext>();
  std::shared_ptr<capture::CaptureHandle> handle;
  std::uint64_t nonce = 0;
  {
    std::unique_lock operation(ctx->operation_lock());
    nonce = ctx->comparison().compare_nonce();
    // A stop meant for an older clip leaves the capture in its slot: with expected 4 and a current
    // nonce of 5, the caller just gets the snapshot.
    if (expected && *expected != nonce) {
      operation.unlock();
      return answer_without_commit(app, *ctx);
    }
    // Taking the handle decides who commits. When a stop and the watchdog meet, the second one
    // finds the slot empty and answers without a commit.
    handle = ctx->comparison().compare_capture().take();
    if (!handle) {
      // A start still between its reservation and the hand-over gives up when it sees this.
      if (ctx->aux().capture_start_reservations() != 0) ctx->comparison().stop_compare_recording();
      operation.unlock();
      return answer_without_commit(app, *ctx);
    }
  }
  probe(CommitStep::taken, nonce);

  // Copied before the handle is moved into the stop, since both the waiter and the failure paths
  // below need it.
  const std::shared_ptr<capture::CaptureDiscardGuard> guard = handle->guard;
  // A waiter that runs on this thread could not be started: it settled the clip at once through a closed
  // channel, so the stop counts as a joiner gone without a result.
  const std::thread::id caller = std::this_thread::get_id();
  // Shared rather than local, because a waiter on another thread may outlive this call.
  auto waiter_inline = std::make_shared<std::atomic<bool>>(false);
  CaptureStop stopped = capture::stop_capture_with_limit(
      std::move(handle), capture::capture_stop_limit,
      [app, ctx, guard, nonce, caller, waiter_inline](capture::CaptureResultReceiver receiver) {
        if (std::this_thread::get_id() == caller) waiter_inline->store(true);
        capture::wait_compare_capture_end(std::move(receiver), capture::CompareCaptureEnd{app, guard, ctx, nonce});
      });

  Result<audio::CaptureOutcome> outcome = std::move(stopped.result);
  if (stopped.detached) {
    // A waiter on another thread will clear the recording flag and try the deferred exit once the
    // capture ends. Only the discard is requested here, and the caller gets the stop's error
    // without waiting.
    if (!waiter_inline->load()) {
      if (guard) {
        guard->discard_requested.store(true);
        capture::discard_uncommitted_capture(guard);
      }
      publish_compare_state(app);
      return std::unexpected(outcome.error());
    }
    outcome = std::unexpected(capture::capture_failed("capture result worker disconnected"));
  }

  // The order decides which error is reported: an exit comes before a failed capture, a stream
  // error before a truncated recording. Only an outcome that passes all four checks is stored.
  Result<CompareState> result = [&]() -> Result<CompareState> {
    if (ctx->exit().exit_in_progress()) return std::unexpected(cancelled());
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->stream_error) return std::unexpected(capture::capture_failed(*outcome->stream_error));
    if (outcome->truncated) return std::unexpected(AppError(ErrorKind::RecordingTruncated));
    return store_clip(*ctx, nonce, std::move(*outcome));
  }();
  // Concerns the capture's own files; store_clip has already removed its unfinished copies. After
  // a successful commit the guard is left alone.
  if (!result && guard) {
    guard->discard_requested.store(true);
    capture::discard_uncommitted_capture(guard);
  }
  // Runs after success and failure alike, and before the publish, so the page does not hear of a
  // recording that is already over.
  capture::clear_compare_recording_if_owner(*ctx, nonce);
  publish_compare_state(app);
  capture::complete_deferred_exit(app, *ctx);
  return result;
}

Result<std::string> stop_model_compare(const platform::AppHandle& app, platform::Runtime& runtime,
                                       std::optional<std::uint64_t> expected) {
  auto task = runtime.spawn_blocking([app, expected] { return commit_compare_recording(app, expected); });
  auto joined = task.join();
  if (!joined) return std::unexpected(AppError(ErrorKind::AudioCaptureFailed, joined.error().text));
  if (!*joined) return std::unexpected(joined->error());
  return serialize_compare_state(**joined);
}

// Commits a clip whose capture ended without a stop. It ends by itself as soon as the slot is
// empty, the nonce has moved on or the context is gone.
void run_compare_capture_watchdog(const platform::AppHandle& app, std::uint64_t nonce) {
  for (;;) {
    platform::Runtime::sleep_for(compare_watch_period);
    // Fetched anew in each round and released before the next sleep, so the watchdog does not keep
    // the context alive while it waits.
    const std::shared_ptr<AppContext> ctx = app.try_state<AppContext>();
    if (!ctx) return;
    if (ctx->comparison().compare_nonce() != nonce) return;
    enum class Watch : std::uint8_t { gone, capturing, ended };
    const Watch seen = ctx->comparison().compare_capture().read([](const auto& held) {
      if (!held) return Watch::gone;
      // A handle without a thread counts as ended; otherwise the loop would wait for an end that
      // cannot come.
      return !held->thread || held->thread->is_finished() ? Watch::ended : Watch::capturing;
    });
    if (seen == Watch::gone) return;
    if (seen == Watch::capturing) continue;
    // A stop may have taken the capture since the slot was read. The commit then returns a plain
    // snapshot, and no error is sent.
    auto committed = commit_compare_recording(app, nonce);
    // No caller waits for this commit, so the event is how the page learns of the failure. The
    // added quotes make the error name a JSON string.
    if (!committed) {
      (void)app.emit_to("main", compare_error_event, fmt::format("\"{}\"", error_code_name(committed.error().kind())));
    }
    return;
  }
}

}  // namespace murmia::compare
