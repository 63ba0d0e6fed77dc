#include "audio/capture/capture_writer.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "audio/capture/detail/capture_finish.h"
#include "audio/capture/detail/capture_queue.h"
#include "audio/capture/log_target.h"
#include "audio/capture/microphones.h"
#include "audio/resample/resampler.h"
#include "audio/wav_file.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace murmia::audio {

namespace {

using namespace std::chrono_literals;
constexpr auto poll_interval = 16ms;

AppError capture_failed(std::string detail) { return AppError(ErrorKind::AudioCaptureFailed, std::move(detail)); }

// Writers wait out their poll interval here, so that a stopper who announces its stop ends the wait at once
// instead of the stop waiting for the next poll. Never destroyed: a detached capture may still wait at exit.
struct StopWake {
  std::mutex mutex;
  std::condition_variable_any cv;
};
StopWake& stop_wake() {
  static auto* wake = new StopWake;
  return *wake;
}

struct CaptureFlags {
  std::atomic<bool> has_data{false};
  std::atomic<bool> startup_discontinuity{false};
  std::atomic<bool> device_discontinuity{false};
};

struct StreamErrorSlot {
  std::mutex mutex;
  std::optional<std::string> text;

  std::optional<std::string> read() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Shared between the stream's callbacks and the capture thread.
struct CaptureShared {
  std::unique_ptr<detail::CaptureQueue> queue;
  std::atomic<std::uint64_t> dropped_frames{0};
  CaptureFlags flags;
  StreamErrorSlot errors;
};

struct CallbackState {
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<CaptureLevels> meter;
  std::uint16_t channels = 1;
  std::uint32_t meter_chunk = 1;
};

struct CaptureStream {
  std::unique_ptr<platform::Stream> stream;  // dropping it stops the callbacks
  std::shared_ptr<CaptureShared> shared;
  std::uint32_t sample_rate = 0;
};

// Mixes to mono, fills the queue and updates the meter. `mono` is the call's one buffer.
void push_captured_samples(CallbackState& s, std::span<const float> mono) {
  const std::size_t stored = s.shared->queue->push(mono);
  if (stored < mono.size()) s.shared->dropped_frames.fetch_add(mono.size() - stored, std::memory_order_relaxed);
  float sum = 0.0f;
  float peak = 0.0f;
  for (const float x : mono) {
    sum += x * x;
    const float a = std::fabs(x);
    if (a > peak) peak = a;  // a NaN sample leaves the peak alone
  }
  const float rms = mono.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(mono.size()));
  const auto n =
      static_cast<std::uint32_t>(std::min<std::size_t>(mono.size(), std::numeric_limits<std::uint32_t>::max()));
  update_capture_levels(*s.meter, n, mono.empty() ? 0.0f : rms, mono.empty() ? 0.0f : peak, s.meter_chunk);
}

inline float to_f32(float x) { return x; }
inline float to_f32(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float to_f32(std::uint16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f) - 1.0f; }

template <class T>
void on_input(CallbackState& s, std::span<const T> data) {
  if (!data.empty()) s.shared->flags.has_data.store(true);
  const std::size_t ch = s.channels > 1 ? s.channels : 1;
  try {
    std::vector<float> mono;
    if (ch == 1) {
      mono.resize(data.size());
      for (std::size_t i = 0; i < data.size(); ++i) mono[i] = to_f32(data[i]);
    } else {
      mono.resize((data.size() + ch - 1) / ch);
      const float divisor = static_cast<float>(ch);
      for (std::size_t f = 0; f < mono.size(); ++f) {
        float sum = 0.0f;
        const std::size_t end = std::min(data.size(), (f + 1) * ch);
        for (std::size_t i = f * ch; i < end; ++i) sum += to_f32(data[i]);
        mono[f] = sum / divisor;
      }
    }
    push_captured_samples(s, mono);
  } catch (const std::bad_alloc&) {
    // No memory for this buffer: its samples are lost like those of a full queue.
    s.shared->dropped_frames.fetch_add((data.size() + ch - 1) / ch, std::memory_order_relaxed);
  }
}

void on_capture_stream_error(CaptureShared& shared, const platform::StreamError& error) {
  if (error.kind == platform::StreamError::Kind::buffer_xrun) {
    if (!shared.flags.has_data.load())
      shared.flags.startup_discontinuity.store(true);
    else
      shared.flags.device_discontinuity.store(true);
    return;
  }
  const std::string text = platform::stream_error_text(error);
  std::lock_guard lock(shared.errors.mutex);
  if (!shared.errors.text) shared.errors.text = text;
  log::error(capture_log_target, "capture stream error", {{"error", text}});
}

Result<CaptureStream> open_input_stream(platform::AudioHost& host, const std::optional<std::string>& device_id,
                                        const std::shared_ptr<CaptureLevels>& meter,
                                        const std::shared_ptr<std::atomic<bool>>& fell_back) {
  auto selected = select_input_device(host, device_id);
  if (!selected) return std::unexpected(selected.error());
  fell_back->exchange(selected->fell_back);
  const platform::Device& device = selected->device;
  if (device.data_flow() != platform::DataFlow::capture)
    return std::unexpected(capture_failed("Device does not support input"));
  auto config = device.default_input_config();
  if (!config) return std::unexpected(capture_failed(config.error()));

  const std::uint32_t rate = config->sample_rate;
  auto shared = std::make_shared<CaptureShared>();
  // An absurd rate would size the queue beyond any memory; it is refused like a queue that cannot be had.
  if (rate > capture_max_sample_rate)
    return std::unexpected(capture_failed(fmt::format("unsupported sample rate {}", rate)));
  shared->queue = detail::CaptureQueue::create(std::size_t{capture_queue_seconds} * rate);
  if (!shared->queue) return std::unexpected(capture_failed(fmt::format("unsupported sample rate {}", rate)));

  auto state = std::make_shared<CallbackState>();
  state->shared = shared;
  state->meter = meter;
  state->channels = config->channels;
  state->meter_chunk = capture_meter_chunk(rate);

  platform::InputCallback data;
  switch (config->format) {
    case platform::SampleFormat::I16:
      data = std::function<void(std::span<const std::int16_t>)>(
          [state](std::span<const std::int16_t> d) { on_input(*state, d); });
      break;
    case platform::SampleFormat::U16:
      data = std::function<void(std::span<const std::uint16_t>)>(
          [state](std::span<const std::uint16_t> d) { on_input(*state, d); });
      break;
    case platform::SampleFormat::F32:
      data = std::function<void(std::span<const float>)>([state](std::span<const float> d) { on_input(*state, d); });
      break;
    default:
      return std::unexpected(
          capture_failed(fmt::format("unsupported sample format {}", platform::sample_format_name(config->format))));
  }
  platform::StreamConfig stream_config{rate, config->channels, config->format};
  auto stream = device.build_input_stream(stream_config, std::move(data), [shared](const platform::StreamError& e) {
    on_capture_stream_error(*shared, e);
  });
  if (!stream) return std::unexpected(capture_failed(stream.error()));
  if (auto played = (*stream)->play(); !played) return std::unexpected(capture_failed(played.error()));
  return CaptureStream{std::move(*stream), std::move(shared), rate};
}

bool stop_is_requested(const CaptureJob& job) { return job.stop_requested->load(); }

void wait_next_poll(const CaptureJob& job) {
  platform::Clock& clock = platform::sys_clock();
  const platform::Instant due = platform::Clock::saturating_add(clock.now(), poll_interval);
  StopWake& wake = stop_wake();
  std::unique_lock lock(wake.mutex);
  clock.wait_until(wake.cv, lock, due, [&] { return stop_is_requested(job); });
}

Result<CaptureOutcome> run_meter_only(CaptureJob& job, CaptureStream stream) {
  for (;;) {
    if (stop_is_requested(job)) break;
    stream.shared->queue->drain(nullptr);
    if (stream.shared->errors.read()) break;
    wait_next_poll(job);
  }
  auto shared = stream.shared;
  stream.stream.reset();
  CaptureOutcome outcome;
  outcome.output_flag = true;
  outcome.stream_error = shared->errors.read();
  return outcome;
}

// After a failure that ends the thread: the temporary file keeps a header that matches what was written.
void close_unfinished(CaptureWavWriter& writer) {
  if (!writer.is_finalized()) (void)finalize_capture_wav(writer);
}

// Tells the tap how the capture ended, once, on every way out of the file capture.
struct TapEnd {
  std::shared_ptr<CaptureTap> tap;
  void end(bool complete) {
    if (auto ended = std::exchange(tap, nullptr)) ended->finished(complete);
  }
  ~TapEnd() { end(false); }
};

Result<CaptureOutcome> run_file_capture(CaptureJob& job, CaptureStream stream) {
  const CaptureOutput output = *job.output;
  TapEnd tap_end{output.tap};
  const std::filesystem::path temporary = wav_temporary_path(output.path);
  if (output.path.has_parent_path()) {
    if (auto made = platform::sys_fs().create_dir_all(output.path.parent_path()); !made)
      return std::unexpected(storage_error_from_io(made.error()));
  }
  auto created = CaptureWavWriter::create(temporary);
  if (!created) return std::unexpected(storage_error_from_wav(created.error()));
  CaptureWavWriter writer = std::move(*created);
  if (output.tap) writer.observer = [tap = output.tap](std::span<const float> batch) { tap->samples(batch); };
  const std::uint32_t rate = stream.sample_rate;
  if (rate == 0) {
    close_unfinished(writer);
    return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, "invalid streaming sample rate"));
  }
  auto made_resampler = CaptureResampler::create(rate);
  if (!made_resampler) {
    close_unfinished(writer);
    return std::unexpected(made_resampler.error());
  }
  CaptureResampler resampler = std::move(*made_resampler);
  auto shared = stream.shared;
  std::vector<float> pending;
  std::uint64_t frames_written = 0;
  std::uint64_t frames_synced = 0;
  bool lost = false;
  auto fail = [&](AppError e) -> Result<CaptureOutcome> {
    stream.stream.reset();
    close_unfinished(writer);
    return std::unexpected(std::move(e));
  };

  for (;;) {
    if (stop_is_requested(job)) break;
    shared->queue->drain(&pending);
    if (shared->errors.read()) break;
    if (shared->dropped_frames.load() != 0 && !lost) {
      lost = true;
      log::warn(capture_log_target, "capture queue overflow; recording continues", {{"input_rate", rate}});
    }
    auto fed = feed_resampler(pending, resampler, writer, frames_written);
    if (!fed) return fail(fed.error());
    if (*fed) {
      lost = true;
      job.stop_requested->store(true);
      break;
    }
    // The recording reaches the disk as it goes (the device queue holds the audio of a slow flush), so the
    // flush after the stop has only the last seconds to write, whatever the length.
    if (frames_written - frames_synced >= recording_sync_samples) {
      if (auto synced = sync_capture_wav(writer); !synced) return fail(storage_error_from_wav(synced.error()));
      frames_synced = frames_written;
    }
    wait_next_poll(job);
  }

  // Dropping the stream returns once its last callback has returned, so the queue already holds every sample the
  // device delivered and the discontinuity flags are final: no grace period is needed before the last drain.
  stream.stream.reset();
  shared->queue->drain(&pending);
  log::debug(capture_log_target, "capture stream closed", {{"pending_samples", pending.size()}});
  const std::uint64_t dropped = shared->dropped_frames.load();
  const bool device_discontinuity = shared->flags.device_discontinuity.load();
  const bool startup_discontinuity = shared->flags.startup_discontinuity.load();

  auto finished = detail::finish_capture_samples(pending, resampler, writer, frames_written,
                                                 lost || device_discontinuity || dropped != 0);
  if (!finished) return fail(finished.error());
  // Every sample has reached the tap: its tail work runs while the file is flushed below. Should a step below
  // fail, the capture fails and nothing uses what the tap made.
  tap_end.end(true);
  log::debug(capture_log_target, "capture tail written", {{"frames", frames_written}});
  // The row that names the recording is committed once this returns, and a processed copy may later replace
  // it: its data and its name are on the disk first. A failed flush fails the capture as a failed write does.
  if (auto f = finalize_capture_wav(writer, WavDurability::synced); !f)
    return std::unexpected(storage_error_from_wav(f.error()));
  log::debug(capture_log_target, "capture file flushed");
  if (auto moved = platform::sys_fs().rename(temporary, output.path); !moved)
    return std::unexpected(storage_error_from_io(moved.error()));
  if (auto synced = sync_parent_folder(output.path); !synced)
    return std::unexpected(storage_error_from_io(synced.error()));

  CaptureOutcome outcome;
  outcome.path = output.path;
  outcome.output_flag = output.output_flag;
  outcome.stream_error = shared->errors.read();
  outcome.duration_ms = frames_written * 1000 / capture_output_rate;
  outcome.sample_rate = capture_output_rate;
  outcome.truncated = finished->truncated;
  outcome.limit_reached = finished->limit_reached;
  log::info(capture_log_target, "capture finalized",
            {{"duration_ms", outcome.duration_ms},
             {"dropped_frames", dropped},
             {"device_discontinuity", device_discontinuity},
             {"startup_discontinuity", startup_discontinuity},
             {"input_rate", rate},
             {"limit_reached", outcome.limit_reached},
             {"stream_failed", outcome.stream_error.has_value()}});
  return outcome;
}

}  // namespace

namespace detail {

Result<FinishFlags> finish_capture_samples(std::vector<float>& pending, CaptureResampler& resampler,
                                           CaptureWavWriter& writer, std::uint64_t& frames_written, bool truncated) {
  auto fed = feed_resampler(pending, resampler, writer, frames_written);
  if (!fed) return std::unexpected(fed.error());
  truncated = truncated || *fed;
  if (!pending.empty() && frames_written < capture_frame_limit) {
    auto out = resampler_process_chunk(resampler, pending);
    if (!out) return std::unexpected(out.error());
    pending.clear();
    if (auto a = append_capture_samples(writer, *out, frames_written); !a) return std::unexpected(a.error());
  }
  if (frames_written < capture_frame_limit) {
    auto tail = flush_resampler(resampler);
    if (!tail) return std::unexpected(tail.error());
    if (auto a = append_capture_samples(writer, *tail, frames_written); !a) return std::unexpected(a.error());
  }
  // Whichever step reached the limit, what came after it was dropped.
  const bool limit_reached = frames_written >= capture_frame_limit;
  return FinishFlags{truncated || limit_reached, limit_reached};
}

}  // namespace detail

void wake_capture_writers() {
  StopWake& wake = stop_wake();
  // Taking the lock orders the flag's store before any waiter's next look at it.
  { std::lock_guard lock(wake.mutex); }
  wake.cv.notify_all();
}

Result<CaptureOutcome> run_capture_writer(CaptureJob job) {
  return run_capture_writer(std::move(job), platform::default_audio_host());
}

Result<CaptureOutcome> run_capture_writer(CaptureJob job, platform::AudioHost& host) {
  auto opened = open_input_stream(host, job.device_id, job.meter, job.fell_back);
  if (!opened) {
    job.start_report.send(std::unexpected(opened.error()));
    return std::unexpected(opened.error());
  }
  job.start_report.send(CaptureStartReport{});
  if (!job.output) return run_meter_only(job, std::move(*opened));
  return run_file_capture(job, std::move(*opened));
}

}  // namespace murmia::audio
