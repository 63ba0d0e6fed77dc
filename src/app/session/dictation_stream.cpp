/*
 * Processes a dictation's audio while it is still being recorded. The capture's tap copies batches
 * into a bounded queue, and a detached worker feeds them to the DSP stream, which writes temporary
 * files. Tap, worker and owner share one State, guarded by its mutex. The owner waits for
 * completion first and only then commits, which renames the temporary files into place; discarding
 * removes those not committed. A failure at any step makes the wait answer false, and the audio is
 * then processed after the stop.
 */
#include "app/session/dictation_stream.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "audio/wav_file.h"
#include "dsp/dictation_dsp_task.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/thread.h"

namespace murmia::session {

// Shared by the stream's owner, the capture's tap and the worker.
struct StreamedDictation::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::vector<float>> blocks;
  std::uint64_t queued = 0;  // samples in `blocks`
  bool input_ended = false;
  // Stays false when the capture ended early, which makes the worker mark the stream as failed.
  bool input_complete = false;
  bool stopped = false;  // discarded: the worker ends without writing more
  bool failed = false;   // fell behind or a step failed
  bool done = false;     // the worker has ended
  // Used by the worker without the mutex while it pushes or finishes, so nothing else may touch it
  // between the worker's start and done.
  std::optional<dsp::DictationStream> stream;
  // Copied from the stream before that is destroyed, so the owner can still compare counts
  // afterwards.
  std::uint64_t raw_samples = 0;
};

namespace {

// Holds the State and not the StreamedDictation, so a tap the capture still keeps neither prolongs
// the stream's life nor dangles after it. Batches that arrive after a discard are ignored.
class StreamTap final : public audio::CaptureTap {
 public:
  explicit StreamTap(std::shared_ptr<StreamedDictation::State> state) : state_(std::move(state)) {}

  void samples(std::span<const float> batch) override {
    if (batch.empty()) return;
    std::unique_lock lock(state_->mutex);
    if (state_->stopped || state_->failed || state_->input_ended) return;
    // The limit counts samples, not blocks. With 100 samples of room left, a batch of 100 is
    // queued and one of 101 fails the stream; a single batch above the limit fails even on an
    // empty queue.
    if (state_->queued + batch.size() > dictation_stream_backlog_limit) {
      // The recording itself never waits: the stream gives up and the pipeline does the work after the stop.
      state_->failed = true;
      state_->blocks.clear();
      state_->queued = 0;
      lock.unlock();
      state_->wake.notify_all();
      log::warn(log_target, "dictation stream fell behind; the audio is processed after the stop");
      return;
    }
    state_->blocks.emplace_back(batch.begin(), batch.end());
    state_->queued += batch.size();
    lock.unlock();
    state_->wake.notify_all();
  }

  // Blocks queued before the end are still processed, because the worker looks at the queue before
  // it looks at the end of input.
  void finished(bool complete) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->input_ended = true;
      state_->input_complete = complete;
    }
    state_->wake.notify_all();
  }

 private:
  std::shared_ptr<StreamedDictation::State> state_;
};

// Runs until the stream is discarded, fails or has consumed all its input. The mutex is held only
// around the shared fields and released for the DSP work, so the tap can keep queuing meanwhile.
void run_stream_worker(const std::shared_ptr<StreamedDictation::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopped || state->failed || !state->blocks.empty() || state->input_ended; });
    if (state->stopped || state->failed) break;
    if (!state->blocks.empty()) {
      std::vector<float> block = std::move(state->blocks.front());
      state->blocks.pop_front();
      // Lowered before the push, so the block in work no longer counts towards the backlog limit.
      state->queued -= block.size();
      lock.unlock();
      auto pushed = state->stream->push(block);
      lock.lock();
      if (!pushed) {
        log::warn(log_target, "dictation stream failed; the audio is processed after the stop",
                  {{"error", error_kind_message(pushed.error())}});
        // The next pass finds the wait's condition already true and leaves the loop through the
        // failure check.
        state->failed = true;
      }
      continue;
    }
    // The input has ended and everything queued is through.
    if (state->input_complete) {
      lock.unlock();
      log::debug(log_target, "dictation stream finishing");
      auto finished = state->stream->finish();
      log::debug(log_target, "dictation stream finished", {{"ok", finished.has_value()}});
      lock.lock();
      if (!finished) {
        log::warn(log_target, "dictation stream failed; the audio is processed after the stop",
                  {{"error", error_kind_message(finished.error())}});
        state->failed = true;
      }
    } else {
      state->failed = true;
    }
    break;
  }
  // Every exit from the loop comes through here. The count is saved and the files are closed
  // before done is set, since the owner may rename the files as soon as it sees done.
  state->raw_samples = state->stream->raw_samples();
  state->stream.reset();  // closes both files
  state->done = true;
  lock.unlock();
  state->wake.notify_all();
}

// A missing file is no error, since a temporary file may never have been created or may already be
// gone.
void remove_if_present(const std::filesystem::path& path) {
  if (auto removed = platform::sys_fs().remove_file(path); !removed && removed.error().code != ENOENT) {
    log::warn(log_target, "remove dictation stream file", {{"error", removed.error().text}, {"file", platform::display_path(path)}});
  }
}

}  // namespace

// Answers null when the DSP stream or its thread cannot be made, with the temporary files removed,
// so a caller can go on recording without a stream.
std::shared_ptr<StreamedDictation> StreamedDictation::start(RecordingId recording_id, const settings::DspPreset& preset,
                                                            const settings::SilenceCompressionSettings& silence,
                                                            const std::filesystem::path& audio_dir) {
  const auto processed_path = audio_dir / fmt::format("{}.processed.wav", recording_id);
  auto made = dsp::DictationStream::create(preset, silence.max_pause_ms, silence.enabled, processed_path);
  if (!made) {
    log::warn(log_target, "dictation stream not started; the audio is processed after the stop",
              {{"error", error_kind_message(made.error())}});
    // A writer that was created before another failed leaves its file.
    remove_if_present(audio::wav_temporary_path(processed_path));
    remove_if_present(audio::wav_temporary_path(dsp::upload_wav_path(processed_path)));
    return nullptr;
  }
  std::shared_ptr<StreamedDictation> out(new StreamedDictation());
  out->state_ = std::make_shared<State>();
  out->state_->stream.emplace(std::move(*made));
  out->recording_id_ = std::move(recording_id);
  out->preset_ = preset;
  out->silence_ = silence;
  out->processed_path_ = processed_path;
  // The worker captures the State alone. If it held the StreamedDictation, the destructor could
  // not run, and so could not discard, while the worker was waiting for input.
  auto worker = platform::spawn(platform::ThreadOptions{}, [state = out->state_] { run_stream_worker(state); });
  if (!worker) {
    log::warn(log_target, "dictation stream not started; the audio is processed after the stop",
              {{"error", worker.error().text}});
    // There is no worker to set these or to close the files, so it is done here, before discard
    // removes the names.
    out->state_->done = true;
    out->state_->failed = true;
    out->state_->stream.reset();
    out->discard();
    return nullptr;
  }
  // The worker ends by itself once the input ends or the stream is discarded; nobody joins it.
  worker->detach();
  return out;
}

StreamedDictation::~StreamedDictation() { discard(); }

// Samples still waiting in the queue, without the block the worker has already taken out.
std::uint64_t StreamedDictation::backlog() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued;
}

std::shared_ptr<audio::CaptureTap> StreamedDictation::tap() const { return std::make_shared<StreamTap>(state_); }

// The output was made with the settings given at the start, so it fits a run only if both still
// compare equal.
bool StreamedDictation::made_with(const settings::DspPreset& preset,
                                  const settings::SilenceCompressionSettings& silence) const {
  return preset == preset_ && silence == silence_;
}

// Blocks until the worker ends, so the capture must finish or the stream be discarded first. The
// count must match exactly: if the recording has 48000 samples and the stream saw 47900, the
// answer is false. An empty recording is never complete.
bool StreamedDictation::wait_complete(std::uint64_t raw_samples) {
  if (discarded_) return false;
  std::unique_lock lock(state_->mutex);
  state_->wake.wait(lock, [&] { return state_->done; });
  return !state_->failed && !state_->stopped && state_->raw_samples == raw_samples && raw_samples > 0;
}

Result<void> StreamedDictation::commit_processed() {
  const auto temporary = audio::wav_temporary_path(processed_path_);
  if (auto moved = platform::sys_fs().rename(temporary, processed_path_); !moved) {
    return std::unexpected(audio::storage_error_from_io(moved.error()));
  }
  // Set right after the rename, before the sync can fail: the temporary name is no longer this
  // stream's, and discard must not remove a file another writer has since made there.
  processed_committed_ = true;
  // The worker flushed the data; the row that names the file is committed next, so its name reaches the disk
  // first. The file in place is no use without it: the caller makes it again, as without a stream.
  if (auto synced = audio::sync_parent_folder(processed_path_); !synced) {
    return std::unexpected(audio::storage_error_from_io(synced.error()));
  }
  return {};
}

Result<std::filesystem::path> StreamedDictation::commit_upload() {
  const auto path = dsp::upload_wav_path(processed_path_);
  if (auto moved = platform::sys_fs().rename(audio::wav_temporary_path(path), path); !moved) {
    return std::unexpected(audio::storage_error_from_io(moved.error()));
  }
  upload_committed_ = true;
  return path;
}

// Runs its work once, so an explicit call followed by the destructor is harmless. It does not wait
// for the worker, which sees the stop at its next check, after any push in progress.
void StreamedDictation::discard() {
  if (discarded_ || !state_) return;
  discarded_ = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->blocks.clear();
    state_->queued = 0;
  }
  state_->wake.notify_all();
  // The worker may still hold the files open; removed names leave it writing to nothing anyone can see, and a
  // later writer of the same name gets a file of its own.
  if (!processed_committed_) remove_if_present(audio::wav_temporary_path(processed_path_));
  if (!upload_committed_) remove_if_present(audio::wav_temporary_path(dsp::upload_wav_path(processed_path_)));
}

// The replaced stream is discarded after the slot's lock is released, because that removes files.
void install_dictation_stream(AppContext& ctx, std::shared_ptr<StreamedDictation> stream) {
  std::shared_ptr<StreamedDictation> old = ctx.dictation().exchange_dictation_stream(std::move(stream));
  if (old) old->discard();
}

// Ownership passes to the caller. The answer is null when the slot is empty or holds another
// recording's stream, which then stays in place.
std::shared_ptr<StreamedDictation> take_dictation_stream(AppContext& ctx, const RecordingId& recording_id) {
  return ctx.dictation().take_dictation_stream_if(
      [&](const StreamedDictation& stream) { return stream.recording_id() == recording_id; });
}

// Without an id whatever stream is held is dropped; with one, only that recording's, so a late
// call for an earlier dictation spares its successor.
void drop_dictation_stream(AppContext& ctx, std::optional<std::string_view> recording_id) {
  std::shared_ptr<StreamedDictation> stream = ctx.dictation().take_dictation_stream_if(
      [&](const StreamedDictation& slot) { return !recording_id || slot.recording_id() == *recording_id; });
  if (!stream) return;
  stream->discard();
}

}  // namespace murmia::session
