// The simulated audio host's streams: input streams deliver their source in 10 ms buffers paced by the installed
// clock (or in accelerated bursts) with the faults their script names; output streams ask for buffers in real time
// on the installed clock and keep what they were given for the tests.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <variant>

#include "platform/clock.h"
#include "platform/testing/scripted_audio.h"
#include "platform/thread.h"

namespace murmia::platform {
namespace {

// Converts a source value to the sample type. Floats pass without clamping; integers saturate at
// the type's limits and lose their fraction, so 40000.0 becomes 32767 as int16 and -5.0 becomes 0
// as uint16.
template <class T>
T to_sample(double v) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(v);
  } else {
    // std::clamp hands NaN back unchanged, because its comparisons are all false, and casting NaN
    // to an integer is undefined.
    if (std::isnan(v)) return T{};
    return static_cast<T>(std::clamp(v, static_cast<double>(std::numeric_limits<T>::min()),
                                     static_cast<double>(std::numeric_limits<T>::max())));
  }
}

// Recovers the sample type from a callback's signature, so the generic visitor in run_input can
// pick the matching buffer. The primary template stays undefined: a callback of another shape
// fails to compile.
template <class F>
struct InputElement;
template <class T>
struct InputElement<std::function<void(std::span<const T>)>> {
  using type = T;
};

// Frames in 10 ms, rounded down: 44100 gives 441 and 22050 gives 220. The floor of 1 keeps the
// stream loops advancing at rates below 100.
std::uint32_t buffer_frames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

Duration frames_to_duration(std::uint64_t frames, std::uint32_t rate) {
  // A zero rate makes buffer_frames answer 1, so counting 10 ms per frame keeps the usual pace of
  // one buffer every 10 ms and avoids dividing by zero.
  if (rate == 0) return std::chrono::milliseconds(10) * static_cast<std::int64_t>(frames);
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / static_cast<double>(rate)));
}

// One open stream of either direction. The direction lives in the body: play() runs it on a
// thread, and the destructor asks it to stop through the shared core, joins it and takes the
// stream off the device's live list.
class SimStream final : public Stream {
 public:
  SimStream(std::shared_ptr<detail::StreamCore> core, StreamConfig config, sim::StreamScript script,
            std::function<void(detail::StreamCore&)> body, std::shared_ptr<detail::OutputRecordState> record)
      : core_(std::move(core)),
        config_(config),
        script_(std::move(script)),
        body_(std::move(body)),
        record_(std::move(record)) {}

  ~SimStream() override {
    // Waiting here comes before the stop flag is set, so a stream held by this latch keeps running
    // its callbacks meanwhile.
    if (script_.drop_latch) script_.drop_latch->wait();
    {
      // The flag changes under the mutex its waiters use; otherwise a thread that has tested the
      // flag but not yet gone to sleep could miss the notification.
      std::lock_guard lock(core_->mutex);
      core_->stop = true;
    }
    core_->cv.notify_all();
    // Input streams carry no record. The time is taken before the join, so it marks when the stop
    // was requested and not when the thread ended.
    if (record_) {
      std::lock_guard lock(record_->mutex);
      record_->record.released = sys_clock().now();
    }
    // A stream that was never played has no thread. Joining before the bookkeeping below means the
    // callbacks have finished by the time the stream leaves the live count.
    if (thread_) (void)thread_->join();
    detail::AudioTable& t = detail::audio_table();
    {
      std::lock_guard lock(t.mutex);
      // Undoes the increment made by the build function, which also happened for streams that were
      // never played.
      --t.live_streams;
      auto& live = core_->device->live;
      // Drops this stream's entry and, in the same pass, those whose core has already gone.
      std::erase_if(live, [&](const std::weak_ptr<detail::StreamCore>& w) {
        auto s = w.lock();
        return !s || s == core_;
      });
    }
    t.changed.notify_all();
  }

  // Once a thread runs, further calls do nothing and succeed. A failed call leaves thread_ empty,
  // so calling again repeats the delay, the latch and the scripted error.
  std::expected<void, std::string> play() override {
    if (thread_) return {};
    if (script_.start_delay > Duration::zero()) sys_clock().sleep_for(script_.start_delay);
    if (script_.start_latch) script_.start_latch->wait();
    if (script_.play_error) return std::unexpected(*script_.play_error);
    // Stamped before the spawn, so the body cannot begin before this moment.
    if (record_) {
      std::lock_guard lock(record_->mutex);
      record_->record.started = sys_clock().now();
    }
    // The thread gets its own copies of the core pointer and the body, and so does not reach back
    // into this object's members.
    auto spawned = spawn(ThreadOptions{}, [core = core_, body = body_] { body(*core); });
    if (!spawned) return std::unexpected(spawned.error().text);
    thread_.emplace(std::move(*spawned));
    return {};
  }

 private:
  std::shared_ptr<detail::StreamCore> core_;
  StreamConfig config_;
  sim::StreamScript script_;
  std::function<void(detail::StreamCore&)> body_;
  std::shared_ptr<detail::OutputRecordState> record_;
  std::optional<JoinHandle<void>> thread_;
};

// Waits on the installed clock until `deadline` or a stop; answers whether the stream should stop.
bool wait_or_stop(detail::StreamCore& core, Instant deadline, Clock& clock = sys_clock()) {
  std::unique_lock lock(core.mutex);
  clock.wait_until(core.cv, lock, deadline, [&] { return core.stop; });
  // Read again under the same lock, so a stop that arrives just as the deadline passes still
  // counts.
  return core.stop;
}

// What a stream loop looks at before each buffer: asked to stop (the loop ends), its device removed, or neither.
enum class StreamPoll { running, stopped, removed };
StreamPoll poll_stream(detail::StreamCore& core) {
  std::lock_guard lock(core.mutex);
  // Stop is tested before removal: a stream being dropped ends quietly even when its device was
  // removed too.
  if (core.stop) return StreamPoll::stopped;
  return core.removed ? StreamPoll::removed : StreamPoll::running;
}

// Parks a stream that has nothing more to deliver until its destructor sets stop. It has no
// deadline, so no clock is involved.
void wait_for_stop(detail::StreamCore& core) {
  std::unique_lock lock(core.mutex);
  core.cv.wait(lock, [&] { return core.stop; });
}

// Body of an input stream. Each turn polls for stop or removal, raises the faults that are due,
// fills and delivers one buffer, then paces itself. Running dry or failing does not end the
// thread; it parks in finish until the stream is dropped.
void run_input(detail::StreamCore& core, StreamConfig config, sim::StreamScript script, detail::LoadedWav wav, InputCallback data,
               ErrorCallback error) {
  detail::SourceReader reader(script.source, config, std::move(wav));
  std::vector<sim::StreamFault> faults = script.faults;
  // Sorting lets a single index walk the faults once; the stable sort keeps script order among
  // those set for the same frame.
  std::stable_sort(faults.begin(), faults.end(),
                   [](const sim::StreamFault& a, const sim::StreamFault& b) { return a.at_frame < b.at_frame; });
  std::size_t next_fault = 0;
  // With zero channels the buffers would be empty, so at least one is used.
  const std::uint16_t channels = std::max<std::uint16_t>(config.channels, 1);
  const std::uint32_t per_buffer = buffer_frames(config.sample_rate);
  // Burst length in frames, capped at five seconds and at least 1: half a second at 16000 Hz gives
  // 8000. A zero burst gives 1, which means a pause after every buffer.
  const auto burst_frames = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(
             std::chrono::duration<double>(std::min<Duration>(script.burst, std::chrono::seconds(5))).count() *
             config.sample_rate));
  // A stream fills only the vector that matches its callback's type. They live outside the loop so
  // their storage is reused from buffer to buffer.
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  std::vector<float> f32;
  // The script's own clock, when set, replaces the installed one. The same clock must give the
  // start time and do the waiting, or the deadlines would mean nothing.
  Clock& clock = script.clock ? *script.clock : sys_clock();
  const Instant start = clock.now();
  std::uint64_t frame = 0;
  std::uint64_t in_burst = 0;
  auto report = [&](StreamError e) {
    if (error) error(e);
  };
  auto finish = [&] {
    {
      std::lock_guard lock(core.mutex);
      // Set for an exhausted source and for a fatal error alike, before parking.
      core.source_done = true;
    }
    wait_for_stop(core);
  };

  for (;;) {
    const StreamPoll poll = poll_stream(core);
    if (poll == StreamPoll::stopped) return;
    if (poll == StreamPoll::removed) {
      report({StreamError::Kind::device_not_available, std::nullopt});
      return finish();
    }
    // Faults fire between buffers, at the first boundary at or past their frame: with 160-frame
    // buffers, one set for frame 500 fires at 640, before the fifth buffer. Several can fire in
    // one turn.
    while (next_fault < faults.size() && faults[next_fault].at_frame <= frame) {
      const auto& f = faults[next_fault++];
      switch (f.kind) {
        case sim::StreamFault::Kind::xrun:
          report({StreamError::Kind::buffer_xrun, std::nullopt});
          break;
        case sim::StreamFault::Kind::error:
          report({StreamError::Kind::backend_specific, f.message});
          break;
        // Unlike the other two kinds, this one ends delivery, so faults after it are not reported.
        case sim::StreamFault::Kind::device_removed: {
          report({StreamError::Kind::device_not_available, f.message});
          return finish();
        }
      }
    }
    std::uint64_t n = per_buffer;
    // The last buffer may be short: 400 frames at 16000 Hz arrive as 160, 160 and 80. Without a
    // remaining count, full buffers go on.
    if (auto left = reader.frames_left()) n = std::min<std::uint64_t>(n, *left);
    // Comes after the fault loop, so a fault set exactly at the source's end still fires, while
    // one beyond it does not.
    if (n == 0) return finish();
    // An exception from the callback becomes a stream error here instead of leaving the thread's
    // body.
    try {
      std::visit(
          [&](auto& callback) {
            using T = typename InputElement<std::decay_t<decltype(callback)>>::type;
            std::vector<T>* buf;
            if constexpr (std::is_same_v<T, std::int16_t>)
              buf = &i16;
            else if constexpr (std::is_same_v<T, std::uint16_t>)
              buf = &u16;
            else
              buf = &f32;
            // Resized each time because the span handed over covers the whole vector, which must
            // shrink for a short last buffer.
            buf->resize(static_cast<std::size_t>(n) * channels);
            for (std::uint64_t k = 0; k < n; ++k) {
              // Samples are interleaved: in stereo, channel 1 of frame 2 lands at index 5. The
              // reader is asked once per channel before the frame is closed.
              for (std::uint16_t c = 0; c < channels; ++c)
                (*buf)[static_cast<std::size_t>(k) * channels + c] = to_sample<T>(reader.next(c));
              reader.end_frame();
            }
            // An empty callback is skipped, yet the source still advances and the frames still
            // count as delivered.
            if (callback) callback(std::span<const T>(*buf));
          },
          data);
    } catch (const std::exception& e) {
      report({StreamError::Kind::backend_specific, std::string("data callback failed: ") + e.what()});
      return finish();
    } catch (...) {
      report({StreamError::Kind::backend_specific, std::string("data callback failed")});
      return finish();
    }
    frame += n;
    {
      detail::AudioTable& t = detail::audio_table();
      std::lock_guard lock(t.mutex);
      // This counter belongs to the device, so it is guarded by the table's mutex and not the
      // stream's. It grows only after the callback has returned.
      core.device->delivered += n;
    }
    // Buffers go out back to back until the burst is full, then the stream rests: 8000 burst
    // frames in 160-frame buffers make 50 buffers per rest. Between them, only the poll at the top
    // of the loop notices a stop.
    if (script.pacing == sim::Pacing::accelerated) {
      in_burst += n;
      if (in_burst >= burst_frames) {
        in_burst = 0;
        if (wait_or_stop(core, Clock::saturating_add(clock.now(), script.burst_interval), clock)) return;
      }
    } else if (wait_or_stop(core, start + frames_to_duration(frame, config.sample_rate), clock)) {
      return;
    }
  }
}

// Body of an output stream: every period it asks the callback for one full buffer, appends it to
// the record and waits for the next deadline. Removal or a caught failure is reported once, then
// the thread parks until the drop.
void run_output(detail::StreamCore& core, StreamConfig config, OutputCallback data,
                std::shared_ptr<detail::OutputRecordState> record, ErrorCallback error) {
  const std::uint16_t channels = std::max<std::uint16_t>(config.channels, 1);
  const std::uint32_t per_buffer = buffer_frames(config.sample_rate);
  std::vector<float> f32(static_cast<std::size_t>(per_buffer) * channels);
  std::vector<std::int16_t> i16(f32.size());
  const Instant start = sys_clock().now();
  std::uint64_t frame = 0;
  for (;;) {
    const StreamPoll poll = poll_stream(core);
    if (poll == StreamPoll::stopped) return;
    if (poll == StreamPoll::removed) {
      if (error) error({StreamError::Kind::device_not_available, std::nullopt});
      return wait_for_stop(core);
    }
    try {
      if (auto* f = std::get_if<0>(&data)) {
        // Cleared every time, so samples the callback leaves untouched are recorded as silence and
        // not as the previous buffer.
        std::fill(f32.begin(), f32.end(), 0.0f);
        if (*f) (*f)(std::span<float>(f32));
        // Locked only after the callback has returned, so the record's mutex is not held while
        // outside code runs.
        std::lock_guard lock(record->mutex);
        record->record.samples.insert(record->record.samples.end(), f32.begin(), f32.end());
      } else if (auto* s = std::get_if<1>(&data)) {
        std::fill(i16.begin(), i16.end(), std::int16_t{0});
        if (*s) (*s)(std::span<std::int16_t>(i16));
        std::lock_guard lock(record->mutex);
        // The integer values are kept unscaled: -32768 is recorded as -32768.0f, not -1.0f.
        for (auto v : i16) record->record.samples.push_back(static_cast<float>(v));
      }
    } catch (const std::exception& e) {
      if (error) error({StreamError::Kind::backend_specific, std::string("data callback failed: ") + e.what()});
      return wait_for_stop(core);
    }
    frame += per_buffer;
    if (wait_or_stop(core, start + frames_to_duration(frame, config.sample_rate))) return;
  }
}

// Takes the next stream script of the device; the table's mutex is held.
sim::StreamScript next_script(detail::ScriptedDevice& d) {
  // Queued scripts are used up one per open, oldest first; once none is left, each open gets a
  // copy of the device's standing script.
  if (!d.script.streams.empty()) {
    sim::StreamScript s = std::move(d.script.streams.front());
    d.script.streams.erase(d.script.streams.begin());
    return s;
  }
  return d.script.stream;
}

// Position of the format's callback type within InputCallback; it must follow the order of that
// variant. 99 matches no alternative, so other formats are refused.
std::size_t format_index_input(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return 0;
    case SampleFormat::U16:
      return 1;
    case SampleFormat::F32:
      return 2;
    default:
      return 99;
  }
}

}  // namespace

// Checks the request and takes a script under the table's mutex, loads any WAV, then registers the
// stream. No thread starts until play().
std::expected<std::unique_ptr<Stream>, std::string> detail::ScriptedDevice::build_input_stream(
    std::shared_ptr<DeviceState> self, const StreamConfig& config, InputCallback data, ErrorCallback error) const {
  detail::AudioTable& t = detail::audio_table();
  sim::StreamScript script;
  auto core = std::make_shared<detail::StreamCore>();
  auto device_state = std::static_pointer_cast<ScriptedDevice>(std::move(self));
  core->device = device_state;
  {
    std::lock_guard lock(t.mutex);
    if (device_state->removed) return std::unexpected(std::string(detail::audio_device_gone_text));
    if (device_state->script.flow != DataFlow::capture) return std::unexpected("Device does not support input");
    // Counted before the script and format checks, so an open that fails there still counts, and
    // has also used up its script.
    ++device_state->opens;
    script = next_script(*device_state);
    if (script.build_error) return std::unexpected(*script.build_error);
    if (format_index_input(config.format) != data.index()) return std::unexpected(std::string(detail::audio_unsupported_config_text));
  }
  detail::LoadedWav wav;
  // The file is loaded between the two locked sections, so other users of the table do not wait
  // for it. A load failure returns before anything is registered.
  if (script.source.kind == sim::AudioSource::Kind::wav) {
    auto loaded = detail::load_wav(script.source.wav);
    if (!loaded) return std::unexpected(loaded.error());
    wav = std::move(*loaded);
  }
  {
    // Registration follows the last early return, because only SimStream's destructor takes the
    // count back down.
    std::lock_guard lock(t.mutex);
    detail::forget_ended_streams(t, *device_state);
    device_state->live.push_back(core);
    ++t.live_streams;
  }
  // The body keeps its own copies and run_input receives fresh ones by value, so running it leaves
  // the captures intact.
  auto body = [config, script, wav = std::move(wav), data = std::move(data), error = std::move(error)](detail::StreamCore& c) {
    run_input(c, config, script, wav, data, error);
  };
  return std::make_unique<SimStream>(core, config, script, std::move(body), nullptr);
}

// Follows the same steps as the input build, but with no file to load everything fits in one
// locked section.
std::expected<std::unique_ptr<Stream>, std::string> detail::ScriptedDevice::build_output_stream(
    std::shared_ptr<DeviceState> self, const StreamConfig& config, OutputCallback data, ErrorCallback error) const {
  detail::AudioTable& t = detail::audio_table();
  sim::StreamScript script;
  auto core = std::make_shared<detail::StreamCore>();
  auto device_state = std::static_pointer_cast<ScriptedDevice>(std::move(self));
  core->device = device_state;
  auto record = std::make_shared<detail::OutputRecordState>();
  {
    std::lock_guard lock(t.mutex);
    if (device_state->removed) return std::unexpected(std::string(detail::audio_device_gone_text));
    if (device_state->script.flow != DataFlow::render) return std::unexpected("Device does not support output");
    ++device_state->opens;
    script = next_script(*device_state);
    if (script.build_error) return std::unexpected(*script.build_error);
    // Position of the callback type in OutputCallback, float first and int16 second, as run_output
    // also assumes; 99 refuses other formats.
    const std::size_t wanted = config.format == SampleFormat::F32 ? 0 : config.format == SampleFormat::I16 ? 1 : 99;
    if (wanted != data.index()) return std::unexpected(std::string(detail::audio_unsupported_config_text));
    record->record.device_id = device_state->script.id.value_or("");
    record->record.config = config;
    // Listed only after the checks have passed, so a refused open leaves no record. The stream and
    // its body share this same record.
    t.outputs.push_back(record);
    detail::forget_ended_streams(t, *device_state);
    device_state->live.push_back(core);
    ++t.live_streams;
  }
  auto body = [config, data = std::move(data), record, error = std::move(error)](detail::StreamCore& c) {
    run_output(c, config, data, record, error);
  };
  return std::make_unique<SimStream>(core, config, script, std::move(body), record);
}

}  // namespace murmia::platform
