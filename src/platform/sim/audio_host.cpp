// The simulated audio host. Devices live in one process-wide table behind one mutex; each open stream has its own
// core (flags, the callbacks, its thread) so that a stream keeps running on a device that was removed or replaced.
// No callback is ever called with the table's mutex held.
#include "platform/audio_host.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/sim/audio_fault_probe.h"
#include "platform/sim/audio_probe.h"
#include "platform/sim/manual_clock.h"
#include "platform/thread.h"

namespace murmia::platform {

namespace detail {
struct StreamCore;

struct DeviceState {
  sim::SimDevice script;
  bool removed = false;
  std::size_t opens = 0;
  std::uint64_t delivered = 0;
  std::vector<std::weak_ptr<StreamCore>> live;
};

struct OutputRecordState {
  std::mutex mutex;
  sim::OutputRecord record;
};

struct StreamCore {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool stop = false;
  bool removed = false;      // the device went away under the stream
  bool source_done = false;  // a finite source has been delivered in full
  std::shared_ptr<DeviceState> device;
};
}  // namespace detail

namespace {

using detail::DeviceState;
using detail::StreamCore;

constexpr std::string_view gone_text = "The requested device is no longer available";
constexpr std::string_view unsupported_config_text =
    "The requested stream configuration is not supported by the device";

struct Table {
  std::mutex mutex;
  std::vector<std::shared_ptr<DeviceState>> devices;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  std::optional<std::string> enumeration_error;
  std::vector<std::shared_ptr<detail::OutputRecordState>> outputs;
  std::size_t live_streams = 0;
  std::condition_variable changed;
};

// What the simulated devices keep of streams that have ended, so that a long run (the program plays two cues per
// dictation) does not keep every cue's samples and every stream's record for good: the newest released output
// records stay for the tests that read them, older ones go, and a device forgets streams that no longer live.
constexpr std::size_t kept_released_outputs = 8;

void forget_ended_streams(Table& t, DeviceState& device) {
  std::erase_if(device.live, [](const std::weak_ptr<StreamCore>& weak) { return weak.expired(); });
  std::size_t released = 0;
  for (const auto& r : t.outputs) {
    std::lock_guard lock(r->mutex);
    released += r->record.released.has_value();
  }
  for (auto it = t.outputs.begin(); it != t.outputs.end() && released > kept_released_outputs;) {
    bool gone = false;
    {
      std::lock_guard lock((*it)->mutex);
      gone = (*it)->record.released.has_value();
    }
    if (gone) {
      it = t.outputs.erase(it);
      --released;
    } else {
      ++it;
    }
  }
}

sim::AudioScript manual_run_script() {
  sim::AudioScript script;
  sim::SimDevice mic;
  mic.id = "{sim-capture-0}";
  mic.name = "Murmia Simulated Microphone";
  mic.flow = DataFlow::capture;
  mic.config = StreamConfig{48000, 1, SampleFormat::F32};
  mic.stream.source.kind = sim::AudioSource::Kind::noise;
  sim::SimDevice speakers;
  speakers.id = "{sim-render-0}";
  speakers.name = "Murmia Simulated Speakers";
  speakers.flow = DataFlow::render;
  speakers.config = StreamConfig{48000, 2, SampleFormat::F32};
  script.default_input = mic.id;
  script.default_output = speakers.id;
  script.devices = {std::move(mic), std::move(speakers)};
  return script;
}

void load(Table& t, sim::AudioScript script) {
  t.devices.clear();
  for (auto& d : script.devices) {
    auto state = std::make_shared<DeviceState>();
    state->script = std::move(d);
    t.devices.push_back(std::move(state));
  }
  t.default_input = std::move(script.default_input);
  t.default_output = std::move(script.default_output);
  t.enumeration_error = std::move(script.enumeration_error);
  t.outputs.clear();
}

Table& table() {
  static Table* t = [] {
    auto* made = new Table;
    load(*made, manual_run_script());
    return made;
  }();
  return *t;
}

std::shared_ptr<DeviceState> find_device(Table& t, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (auto& d : t.devices) {
    if (!d->removed && d->script.id == id) return d;
  }
  return nullptr;
}

void mark_removed(DeviceState& d) {
  d.removed = true;
  for (auto& weak : d.live) {
    if (auto core = weak.lock()) {
      {
        std::lock_guard lock(core->mutex);
        core->removed = true;
      }
      core->cv.notify_all();
    }
  }
}

// A 16-bit PCM or 32-bit float WAV, normalised (16-bit values divided by 32768).
struct LoadedWav {
  std::vector<double> samples;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
};

std::expected<LoadedWav, std::string> load_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) | (std::uint32_t{u16(at + 2)} << 16); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::unexpected("not a WAV file: " + path.string());
  std::size_t at = 12;
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    const std::size_t end = std::min<std::size_t>(bytes.size(), body + size);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
      format = u16(body);
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
      if (format == 0xFFFE && size >= 26 && body + 26 <= bytes.size()) format = u16(body + 24);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (channels == 0) return std::unexpected("WAV data before its format: " + path.string());
      LoadedWav wav;
      wav.channels = channels;
      wav.sample_rate = rate;
      if (format == 1 && bits == 16) {
        for (std::size_t p = body; p + 2 <= end; p += 2)
          wav.samples.push_back(static_cast<std::int16_t>(u16(p)) / 32768.0);
      } else if (format == 3 && bits == 32) {
        for (std::size_t p = body; p + 4 <= end; p += 4) {
          const std::uint32_t b = u32(p);
          float f;
          std::memcpy(&f, &b, 4);
          wav.samples.push_back(f);
        }
      } else {
        return std::unexpected("unsupported WAV sample format: " + path.string());
      }
      return wav;
    }
    at = body + size + (size & 1);
  }
  return std::unexpected("WAV without data: " + path.string());
}

// Produces the source's samples frame by frame, in the device's format scale.
class SourceReader {
 public:
  SourceReader(sim::AudioSource source, StreamConfig config, LoadedWav wav)
      : source_(std::move(source)), config_(config), wav_(std::move(wav)), rng_(0x5eed) {}

  // Frames left (none: endless).
  std::optional<std::uint64_t> frames_left() const {
    std::optional<std::uint64_t> left;
    if (source_.frames) left = *source_.frames - std::min(*source_.frames, frame_);
    if (!source_.loop) {
      std::optional<std::uint64_t> data;
      const std::uint16_t ch = std::max<std::uint16_t>(config_.channels, 1);
      if (source_.kind == sim::AudioSource::Kind::wav)
        data = wav_.samples.size() / std::max<std::uint16_t>(wav_.channels, 1);
      if (source_.kind == sim::AudioSource::Kind::raw) data = (source_.raw.size() + ch - 1) / ch;
      if (data) {
        const std::uint64_t rest = *data - std::min(*data, frame_);
        left = left ? std::min(*left, rest) : rest;
      }
    }
    return left;
  }

  // One sample in the device's own scale (I16: -32768..32767, U16: 0..65535, F32: normalised).
  double next(std::uint16_t channel) {
    using K = sim::AudioSource::Kind;
    const std::uint16_t ch = std::max<std::uint16_t>(config_.channels, 1);
    if (source_.kind == K::raw) {
      if (source_.raw.empty()) return native(0.0);
      const std::size_t index = static_cast<std::size_t>((frame_ * ch + channel) % source_.raw.size());
      return source_.raw[index];
    }
    double x = 0.0;
    switch (source_.kind) {
      case K::silence:
      case K::raw:
        break;
      case K::noise:
        x = std::uniform_real_distribution<double>(-0.003, 0.003)(rng_);
        break;
      case K::tone: {
        const double rate = std::max<std::uint32_t>(config_.sample_rate, 1);
        x = source_.amplitude *
            std::sin(2.0 * 3.14159265358979323846 * source_.tone_hz * static_cast<double>(frame_) / rate);
        break;
      }
      case K::wav: {
        const std::uint16_t wch = std::max<std::uint16_t>(wav_.channels, 1);
        const std::size_t frames = wav_.samples.size() / wch;
        if (frames == 0) break;
        const std::size_t f = static_cast<std::size_t>(frame_ % frames);
        x = wav_.samples[f * wch + (channel % wch)];
        break;
      }
      case K::generator:
        x = source_.generator ? source_.generator(frame_, channel) : 0.0;
        break;
    }
    return native(x);
  }
  void end_frame() { ++frame_; }

 private:
  double native(double x) const {
    switch (config_.format) {
      case SampleFormat::I16:
        return std::clamp(std::round(x * 32768.0), -32768.0, 32767.0);
      case SampleFormat::U16:
        return std::clamp(std::round(x * 32768.0), -32768.0, 32767.0) + 32768.0;
      default:
        return x;
    }
  }

  sim::AudioSource source_;
  StreamConfig config_;
  LoadedWav wav_;
  std::uint64_t frame_ = 0;
  std::minstd_rand rng_;
};

template <class T>
T to_sample(double v) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(v);
  } else {
    if (std::isnan(v)) return T{};
    return static_cast<T>(std::clamp(v, static_cast<double>(std::numeric_limits<T>::min()),
                                     static_cast<double>(std::numeric_limits<T>::max())));
  }
}

template <class F>
struct InputElement;
template <class T>
struct InputElement<std::function<void(std::span<const T>)>> {
  using type = T;
};

std::uint32_t buffer_frames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

Duration frames_to_duration(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return std::chrono::milliseconds(10) * static_cast<std::int64_t>(frames);
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / static_cast<double>(rate)));
}

class SimStream final : public Stream {
 public:
  SimStream(std::shared_ptr<StreamCore> core, StreamConfig config, sim::StreamScript script,
            std::function<void(StreamCore&)> body, std::shared_ptr<detail::OutputRecordState> record)
      : core_(std::move(core)),
        config_(config),
        script_(std::move(script)),
        body_(std::move(body)),
        record_(std::move(record)) {}

  ~SimStream() override {
    if (script_.drop_latch) script_.drop_latch->wait();
    {
      std::lock_guard lock(core_->mutex);
      core_->stop = true;
    }
    core_->cv.notify_all();
    if (record_) {
      std::lock_guard lock(record_->mutex);
      record_->record.released = sys_clock().now();
    }
    if (thread_) (void)thread_->join();
    Table& t = table();
    {
      std::lock_guard lock(t.mutex);
      --t.live_streams;
      auto& live = core_->device->live;
      std::erase_if(live, [&](const std::weak_ptr<StreamCore>& w) {
        auto s = w.lock();
        return !s || s == core_;
      });
    }
    t.changed.notify_all();
  }

  std::expected<void, std::string> play() override {
    if (thread_) return {};
    if (script_.start_delay > Duration::zero()) sys_clock().sleep_for(script_.start_delay);
    if (script_.start_latch) script_.start_latch->wait();
    if (script_.play_error) return std::unexpected(*script_.play_error);
    if (record_) {
      std::lock_guard lock(record_->mutex);
      record_->record.started = sys_clock().now();
    }
    auto spawned = spawn(ThreadOptions{}, [core = core_, body = body_] { body(*core); });
    if (!spawned) return std::unexpected(spawned.error().text);
    thread_.emplace(std::move(*spawned));
    return {};
  }

 private:
  std::shared_ptr<StreamCore> core_;
  StreamConfig config_;
  sim::StreamScript script_;
  std::function<void(StreamCore&)> body_;
  std::shared_ptr<detail::OutputRecordState> record_;
  std::optional<JoinHandle<void>> thread_;
};

// Waits on the installed clock until `deadline` or a stop; answers whether the stream should stop.
bool wait_or_stop(StreamCore& core, Instant deadline, Clock& clock = sys_clock()) {
  std::unique_lock lock(core.mutex);
  clock.wait_until(core.cv, lock, deadline, [&] { return core.stop; });
  return core.stop;
}

// What a stream loop looks at before each buffer: asked to stop (the loop ends), its device removed, or neither.
enum class StreamPoll { running, stopped, removed };
StreamPoll poll_stream(StreamCore& core) {
  std::lock_guard lock(core.mutex);
  if (core.stop) return StreamPoll::stopped;
  return core.removed ? StreamPoll::removed : StreamPoll::running;
}

void wait_for_stop(StreamCore& core) {
  std::unique_lock lock(core.mutex);
  core.cv.wait(lock, [&] { return core.stop; });
}

void run_input(StreamCore& core, StreamConfig config, sim::StreamScript script, LoadedWav wav, InputCallback data,
               ErrorCallback error) {
  SourceReader reader(script.source, config, std::move(wav));
  std::vector<sim::StreamFault> faults = script.faults;
  std::stable_sort(faults.begin(), faults.end(),
                   [](const sim::StreamFault& a, const sim::StreamFault& b) { return a.at_frame < b.at_frame; });
  std::size_t next_fault = 0;
  const std::uint16_t channels = std::max<std::uint16_t>(config.channels, 1);
  const std::uint32_t per_buffer = buffer_frames(config.sample_rate);
  const auto burst_frames = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(
             std::chrono::duration<double>(std::min<Duration>(script.burst, std::chrono::seconds(5))).count() *
             config.sample_rate));
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  std::vector<float> f32;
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
    while (next_fault < faults.size() && faults[next_fault].at_frame <= frame) {
      const auto& f = faults[next_fault++];
      switch (f.kind) {
        case sim::StreamFault::Kind::xrun:
          report({StreamError::Kind::buffer_xrun, std::nullopt});
          break;
        case sim::StreamFault::Kind::error:
          report({StreamError::Kind::backend_specific, f.message});
          break;
        case sim::StreamFault::Kind::device_removed: {
          report({StreamError::Kind::device_not_available, f.message});
          return finish();
        }
      }
    }
    std::uint64_t n = per_buffer;
    if (auto left = reader.frames_left()) n = std::min<std::uint64_t>(n, *left);
    if (n == 0) return finish();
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
            buf->resize(static_cast<std::size_t>(n) * channels);
            for (std::uint64_t k = 0; k < n; ++k) {
              for (std::uint16_t c = 0; c < channels; ++c)
                (*buf)[static_cast<std::size_t>(k) * channels + c] = to_sample<T>(reader.next(c));
              reader.end_frame();
            }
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
      Table& t = table();
      std::lock_guard lock(t.mutex);
      core.device->delivered += n;
    }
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

void run_output(StreamCore& core, StreamConfig config, OutputCallback data,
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
        std::fill(f32.begin(), f32.end(), 0.0f);
        if (*f) (*f)(std::span<float>(f32));
        std::lock_guard lock(record->mutex);
        record->record.samples.insert(record->record.samples.end(), f32.begin(), f32.end());
      } else if (auto* s = std::get_if<1>(&data)) {
        std::fill(i16.begin(), i16.end(), std::int16_t{0});
        if (*s) (*s)(std::span<std::int16_t>(i16));
        std::lock_guard lock(record->mutex);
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
sim::StreamScript next_script(DeviceState& d) {
  if (!d.script.streams.empty()) {
    sim::StreamScript s = std::move(d.script.streams.front());
    d.script.streams.erase(d.script.streams.begin());
    return s;
  }
  return d.script.stream;
}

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

std::expected<std::string, std::string> Device::name() const {
  std::lock_guard lock(table().mutex);
  if (state_->script.name) return *state_->script.name;
  return std::unexpected("the device name cannot be read");
}

std::expected<std::string, std::string> Device::id() const {
  std::lock_guard lock(table().mutex);
  if (state_->script.id) return *state_->script.id;
  return std::unexpected("the endpoint identifier cannot be read");
}

DataFlow Device::data_flow() const {
  std::lock_guard lock(table().mutex);
  return state_->script.flow;
}

std::expected<StreamConfig, std::string> Device::default_input_config() const {
  std::lock_guard lock(table().mutex);
  if (state_->script.flow != DataFlow::capture) return std::unexpected("Device does not support input");
  if (state_->removed) return std::unexpected(std::string(gone_text));
  if (!state_->script.config) return std::unexpected(state_->script.config_error);
  return *state_->script.config;
}

std::expected<StreamConfig, std::string> Device::default_output_config() const {
  std::lock_guard lock(table().mutex);
  if (state_->script.flow != DataFlow::render) return std::unexpected("Device does not support output");
  if (state_->removed) return std::unexpected(std::string(gone_text));
  if (!state_->script.config) return std::unexpected(state_->script.config_error);
  return *state_->script.config;
}

std::expected<std::unique_ptr<Stream>, std::string> Device::build_input_stream(const StreamConfig& config,
                                                                               InputCallback data,
                                                                               ErrorCallback error) const {
  Table& t = table();
  sim::StreamScript script;
  auto core = std::make_shared<StreamCore>();
  core->device = state_;
  {
    std::lock_guard lock(t.mutex);
    if (state_->removed) return std::unexpected(std::string(gone_text));
    if (state_->script.flow != DataFlow::capture) return std::unexpected("Device does not support input");
    ++state_->opens;
    script = next_script(*state_);
    if (script.build_error) return std::unexpected(*script.build_error);
    if (format_index_input(config.format) != data.index()) return std::unexpected(std::string(unsupported_config_text));
  }
  LoadedWav wav;
  if (script.source.kind == sim::AudioSource::Kind::wav) {
    auto loaded = load_wav(script.source.wav);
    if (!loaded) return std::unexpected(loaded.error());
    wav = std::move(*loaded);
  }
  {
    std::lock_guard lock(t.mutex);
    forget_ended_streams(t, *state_);
    state_->live.push_back(core);
    ++t.live_streams;
  }
  auto body = [config, script, wav = std::move(wav), data = std::move(data), error = std::move(error)](StreamCore& c) {
    run_input(c, config, script, wav, data, error);
  };
  return std::make_unique<SimStream>(core, config, script, std::move(body), nullptr);
}

std::expected<std::unique_ptr<Stream>, std::string> Device::build_output_stream(const StreamConfig& config,
                                                                                OutputCallback data,
                                                                                ErrorCallback error) const {
  Table& t = table();
  sim::StreamScript script;
  auto core = std::make_shared<StreamCore>();
  core->device = state_;
  auto record = std::make_shared<detail::OutputRecordState>();
  {
    std::lock_guard lock(t.mutex);
    if (state_->removed) return std::unexpected(std::string(gone_text));
    if (state_->script.flow != DataFlow::render) return std::unexpected("Device does not support output");
    ++state_->opens;
    script = next_script(*state_);
    if (script.build_error) return std::unexpected(*script.build_error);
    const std::size_t wanted = config.format == SampleFormat::F32 ? 0 : config.format == SampleFormat::I16 ? 1 : 99;
    if (wanted != data.index()) return std::unexpected(std::string(unsupported_config_text));
    record->record.device_id = state_->script.id.value_or("");
    record->record.config = config;
    t.outputs.push_back(record);
    forget_ended_streams(t, *state_);
    state_->live.push_back(core);
    ++t.live_streams;
  }
  auto body = [config, data = std::move(data), record, error = std::move(error)](StreamCore& c) {
    run_output(c, config, data, record, error);
  };
  return std::make_unique<SimStream>(core, config, script, std::move(body), record);
}

std::optional<Device> SimAudioHost::default_input_device() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto d = find_device(t, t.default_input)) return Device(d);
  return std::nullopt;
}

std::optional<Device> SimAudioHost::default_output_device() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto d = find_device(t, t.default_output)) return Device(d);
  return std::nullopt;
}

std::expected<std::vector<Device>, std::string> SimAudioHost::devices(DataFlow flow) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.enumeration_error) return std::unexpected(*t.enumeration_error);
  std::vector<Device> out;
  for (auto& d : t.devices) {
    if (!d->removed && d->script.flow == flow) out.emplace_back(d);
  }
  return out;
}

AudioHost& default_audio_host() {
  // Never destroyed, like the device table: a capture thread may still run while the process ends.
  static auto* host = new SimAudioHost;
  return *host;
}

std::expected<void, std::string> loop_simulated_microphone_wav(const std::filesystem::path& wav) {
  auto loaded = load_wav(wav);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->samples.empty()) return std::unexpected("WAV without samples: " + wav.string());
  const std::string microphone_id = *manual_run_script().default_input;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto device = find_device(t, microphone_id);
  if (!device) return std::unexpected(std::string("the simulated microphone is not there"));
  if (device->script.config && loaded->sample_rate != device->script.config->sample_rate) {
    // Played at the wrong rate the speech would come out at the wrong pitch and speed.
    return std::unexpected(fmt::format("the WAV is at {} Hz, the microphone at {} Hz: {}", loaded->sample_rate,
                                       device->script.config->sample_rate, wav.string()));
  }
  device->script.stream.source = sim::AudioSource{.kind = sim::AudioSource::Kind::wav, .wav = wav, .loop = true};
  return {};
}

namespace {
std::mutex microphone_clock_mutex;
std::shared_ptr<ManualClock> microphone_clock;
}  // namespace

void pace_simulated_microphone_by_test() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto device = find_device(t, *manual_run_script().default_input);
  if (!device) return;
  std::lock_guard clock_lock(microphone_clock_mutex);
  if (!microphone_clock) microphone_clock = std::make_shared<ManualClock>();
  device->script.stream.clock = microphone_clock;
}

bool sim::advance_microphone_clock(Duration d) {
  std::shared_ptr<ManualClock> clock;
  {
    std::lock_guard lock(microphone_clock_mutex);
    clock = microphone_clock;
  }
  if (!clock) return false;
  clock->advance(d);
  return true;
}

namespace sim {

void Latch::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

void Latch::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return open_; });
}

bool Latch::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

void Audio::install(AudioScript script) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  load(t, std::move(script));
}

void Audio::reset() { install(manual_run_script()); }

void Audio::add_device(SimDevice device) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto state = std::make_shared<DeviceState>();
  state->script = std::move(device);
  t.devices.push_back(std::move(state));
}

void Audio::remove_device(const std::string& id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (auto& d : t.devices) {
    if (!d->removed && d->script.id == id) mark_removed(*d);
  }
}

void Audio::set_config(const std::string& id, std::optional<StreamConfig> config) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto d = find_device(t, id)) d->script.config = config;
}

void Audio::set_default_input(std::optional<std::string> id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.default_input = std::move(id);
}

void Audio::set_default_output(std::optional<std::string> id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.default_output = std::move(id);
}

void Audio::set_enumeration_error(std::optional<std::string> text) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.enumeration_error = std::move(text);
}

void Audio::push_stream(const std::string& id, StreamScript script) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto d = find_device(t, id)) d->script.streams.push_back(std::move(script));
}

std::size_t unplug_recording_microphones() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::size_t streams = 0;
  for (auto& d : t.devices) {
    if (d->removed || d->script.flow != DataFlow::capture) continue;
    const auto live = std::count_if(d->live.begin(), d->live.end(),
                                    [](const std::weak_ptr<StreamCore>& w) { return !w.expired(); });
    if (live == 0) continue;
    streams += static_cast<std::size_t>(live);
    mark_removed(*d);
  }
  return streams;
}

std::size_t Audio::opens(const std::string& id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::size_t n = 0;
  for (auto& d : t.devices) {
    if (d->script.id == id) n += d->opens;
  }
  return n;
}

std::size_t Audio::live_streams() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.live_streams;
}

bool Audio::wait_no_live_streams(int limit_ms) {
  Table& t = table();
  std::unique_lock lock(t.mutex);
  return t.changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return t.live_streams == 0; });
}

bool Audio::wait_source_done(const std::string& id, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    bool all_done = true;
    {
      Table& t = table();
      std::lock_guard lock(t.mutex);
      for (auto& d : t.devices) {
        if (d->script.id != id) continue;
        for (auto& w : d->live) {
          if (auto core = w.lock()) {
            std::lock_guard c(core->mutex);
            all_done = all_done && core->source_done;
          }
        }
      }
    }
    if (all_done) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint64_t Audio::frames_delivered(const std::string& id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::uint64_t n = 0;
  for (auto& d : t.devices) {
    if (d->script.id == id) n += d->delivered;
  }
  return n;
}

std::vector<OutputRecord> Audio::outputs() {
  Table& t = table();
  std::vector<std::shared_ptr<detail::OutputRecordState>> states;
  {
    std::lock_guard lock(t.mutex);
    states = t.outputs;
  }
  std::vector<OutputRecord> out;
  for (auto& s : states) {
    std::lock_guard lock(s->mutex);
    out.push_back(s->record);
  }
  return out;
}

bool Audio::wait_outputs_released(std::size_t n, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::size_t released = 0;
    for (const auto& r : outputs()) released += r.released.has_value() ? 1 : 0;
    if (released >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace sim

}  // namespace murmia::platform
