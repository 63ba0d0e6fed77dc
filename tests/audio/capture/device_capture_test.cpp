// The capture path on the audio host the build records through, as users meet it: the simulated host on Linux,
// the system's (WASAPI, under Wine) on Windows, each with a test microphone that plays a sound the test makes
// (support/test_microphone.h). The microphone list, a recording of a speech-like sound into a real WAV file, the
// microphone unplugged while it records, and a cue on the default output.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/capture/capture_writer.h"
#include "audio/capture/microphones.h"
#include "audio/cue/cue_player.h"
#include "audio/wav_file.h"
#include "platform/audio_host.h"
#include "platform/testing/audio_fault_probe.h"
#include "platform/thread.h"
#include "support/temp_dir.h"
#include "support/test_microphone.h"

namespace murmia::audio {
namespace {

using namespace std::chrono_literals;
using testing::TestMicrophone;

// Only a guard against a hang: every wait here ends on an event long before it.
constexpr auto hang_guard = 120s;
constexpr std::uint32_t rate = 48000;

// A voice-like sound: syllables of about 250 ms with short pauses, each a pitch-gliding harmonic tone shaped by two
// formants of its own vowel, some with a breathy noise onset. Deterministic.
std::vector<float> speech_like(std::size_t frames) {
  struct Vowel {
    double f1, f2;
  };
  static constexpr Vowel vowels[] = {{730, 1090}, {270, 2290}, {530, 1840}, {300, 870}, {660, 1720}, {440, 1020}};
  constexpr double pi = 3.14159265358979323846;
  std::vector<float> out(frames, 0.0f);
  const std::size_t syllable = rate / 4;
  const std::size_t pause = rate * 30 / 1000;
  double phase = 0.0;
  std::uint32_t noise = 12345;
  double peak = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const std::size_t s = i / syllable;
    const std::size_t in = i % syllable;
    const Vowel v = vowels[s % std::size(vowels)];
    const double f0 = 125.0 + 25.0 * std::sin(2.0 * pi * 0.9 * t) + 10.0 * static_cast<double>(s % 3);
    phase += 2.0 * pi * f0 / rate;
    double x = 0.0;
    if (in < syllable - pause) {
      const double env = std::pow(std::sin(pi * static_cast<double>(in) / static_cast<double>(syllable - pause)), 2);
      for (int k = 1; k <= 24; ++k) {
        const double f = k * f0;
        const double a = std::exp(-std::pow((f - v.f1) / 120.0, 2)) + 0.6 * std::exp(-std::pow((f - v.f2) / 180.0, 2)) +
                         0.02 / k;
        x += a * std::sin(k * phase);
      }
      x *= env;
      noise = noise * 1664525u + 1013904223u;
      const double white = static_cast<double>(noise >> 8) / static_cast<double>(1u << 24) - 0.5;
      if (s % 2 == 1 && in < rate / 20) x += 0.8 * white * (1.0 - static_cast<double>(in) / (rate / 20.0));
    }
    out[i] = static_cast<float>(x);
    peak = std::max(peak, std::fabs(x));
  }
  for (float& x : out) x = static_cast<float>(x * 0.6 / peak);
  return out;
}

double correlation(const std::vector<float>& a, std::size_t a_from, const std::vector<float>& b, std::size_t b_from,
                   std::size_t n) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[a_from + i];
    const double y = b[b_from + i];
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  const double dn = static_cast<double>(n);
  const double cov = sab - sa * sb / dn;
  const double va = saa - sa * sa / dn;
  const double vb = sbb - sb * sb / dn;
  return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0.0;
}

// Where in the sound the recording begins (searched over the first `max_lag` frames), and how well the recording
// matches the sound from there on, over `n` frames at most.
struct Alignment {
  std::size_t lag = 0;
  double correlation = 0;
  std::size_t compared = 0;
};
Alignment align(const std::vector<float>& sound, const std::vector<float>& recorded, std::size_t max_lag,
                std::size_t n) {
  Alignment best;
  best.correlation = -2;
  const std::size_t probe = std::min<std::size_t>({rate / 5, recorded.size(), sound.size() - max_lag});
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    const double c = correlation(sound, lag, recorded, 0, probe);
    if (c > best.correlation) {
      best.lag = lag;
      best.correlation = c;
    }
  }
  best.compared = std::min({n, recorded.size(), sound.size() - best.lag});
  best.correlation = correlation(sound, best.lag, recorded, 0, best.compared);
  return best;
}

double rms(const std::vector<float>& x, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return x.size() > from ? std::sqrt(sum / static_cast<double>(x.size() - from)) : 0.0;
}

// Counts the frames that reach the file, tells the test once `notify_at` have, and stops the capture once
// `stop_at` have (from the capture thread, so the stop lands at that point of the recording).
class CountingTap final : public CaptureTap {
 public:
  CountingTap(std::shared_ptr<std::atomic<bool>> stop, std::uint64_t notify_at, std::uint64_t stop_at)
      : stop_(std::move(stop)), notify_at_(notify_at), stop_at_(stop_at) {}

  void samples(std::span<const float> batch) override {
    std::lock_guard lock(mutex_);
    seen_ += batch.size();
    if (seen_ >= stop_at_) stop_->store(true);
    if (seen_ >= notify_at_) cv_.notify_all();
  }
  void finished(bool) override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  // Whether `notify_at` frames arrived before the capture ended or the guard ran out.
  bool wait_notified() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, hang_guard, [&] { return seen_ >= notify_at_ || ended_; }) && seen_ >= notify_at_;
  }
  std::uint64_t seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint64_t notify_at_;
  std::uint64_t stop_at_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t seen_ = 0;
  bool ended_ = false;
};

struct Recording {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<CountingTap> tap;
  platform::JoinHandle<Result<CaptureOutcome>> thread;

  // The outcome; a capture still running at the guard is stopped first, so a hang fails the test instead.
  Result<CaptureOutcome> finish() {
    if (!tap->wait_notified()) {
      ADD_FAILURE() << "the capture never reached its mark; " << tap->seen() << " frames arrived";
      stop->store(true);
      wake_capture_writers();
    }
    auto joined = thread.join();
    EXPECT_TRUE(joined.has_value());
    if (!joined) return std::unexpected(AppError(ErrorKind::AudioCaptureFailed, "capture thread panicked"));
    return std::move(*joined);
  }
};

Recording record(const std::filesystem::path& path, std::uint64_t notify_at, std::uint64_t stop_at) {
  auto [sender, receiver] = platform::oneshot<CaptureStartReport>();
  auto job = std::make_shared<CaptureJob>();
  job->start_report = std::move(sender);
  job->output = CaptureOutput{path, false};
  auto tap = std::make_shared<CountingTap>(job->stop_requested, notify_at, stop_at);
  job->output->tap = tap;
  auto stop = job->stop_requested;
  auto thread = platform::spawn(platform::ThreadOptions{}, [job] { return run_capture_writer(std::move(*job)); });
  EXPECT_TRUE(thread.has_value());
  auto report = receiver.recv();
  EXPECT_TRUE(std::holds_alternative<CaptureStartReport>(report) && std::get<CaptureStartReport>(report).has_value())
      << "the capture did not start";
  return Recording{stop, tap, std::move(*thread)};
}

TEST(DeviceCapture, TheMicrophoneListShowsTheTestMicrophoneAsTheDefault) {
  auto mic = TestMicrophone::install(speech_like(rate));
  ASSERT_TRUE(mic.has_value()) << mic.error();
  platform::AudioHost& host = platform::default_audio_host();

  auto listed = enumerate_input_devices(host);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const auto entry = std::find_if(listed->begin(), listed->end(), [&](const auto& d) { return d.name == mic->name(); });
  ASSERT_NE(entry, listed->end()) << "the list has no \"" << mic->name() << "\"";
  EXPECT_EQ(entry->id, mic->name());
  EXPECT_TRUE(entry->is_default);
  EXPECT_TRUE(entry->available);
  EXPECT_EQ(entry->sample_rate, mic->sample_rate());
  EXPECT_EQ(entry->channels, 2);

  auto config = host.default_input_device()->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(*config, (platform::StreamConfig{mic->sample_rate(), 2, platform::SampleFormat::F32}));

  // The default found again by its endpoint identifier, and the selection rules over the system's endpoints.
  auto found = open_default_input_device(host);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name(), mic->name());
  EXPECT_EQ(found->id(), host.default_input_device()->id());
  for (const auto& [requested, fell_back] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{mic->name(), false},
                                                                 {std::string("default"), false},
                                                                 {std::nullopt, false},
                                                                 {std::string("No such microphone"), true}}) {
    auto selected = select_input_device(host, requested);
    ASSERT_TRUE(selected.has_value()) << requested.value_or("(none)");
    EXPECT_EQ(selected->device.name(), mic->name()) << requested.value_or("(none)");
    EXPECT_EQ(selected->fell_back, fell_back) << requested.value_or("(none)");
  }

  // The outputs are listed by the same host; a capture endpoint refuses to play.
  auto outputs = host.devices(platform::DataFlow::render);
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  EXPECT_FALSE(outputs->empty());
  EXPECT_EQ(host.default_input_device()->default_output_config().error(), "Device does not support output");
}

TEST(DeviceCapture, RecordsTheMicrophonesSoundIntoTheFile) {
  const std::vector<float> sound = speech_like(2 * rate);
  auto mic = TestMicrophone::install(sound);
  ASSERT_TRUE(mic.has_value()) << mic.error();
  testing::TempDir dir("murmia-device-capture");
  const auto path = dir.path() / "speech.raw.wav";

  // Stopped once as many frames as the sound has reached the file.
  Recording recording = record(path, sound.size(), sound.size());
  auto outcome = recording.finish();
  ASSERT_TRUE(outcome.has_value()) << error_kind_message(outcome.error());
  EXPECT_FALSE(outcome->stream_error.has_value()) << *outcome->stream_error;
  auto saved = read_capture_wav(path);
  ASSERT_TRUE(saved.has_value()) << error_kind_message(saved.error());
  ASSERT_EQ(saved->sample_rate, rate);
  const std::vector<float>& recorded = saved->samples;
  EXPECT_EQ(outcome->duration_ms, recorded.size() * 1000 / rate);

  // The recording starts within one of the device's buffers of the sound's start, and matches the sound.
  const std::size_t buffer = mic->buffer_frames();
  const Alignment a = align(sound, recorded, 2 * buffer, sound.size());
  EXPECT_LE(a.lag, buffer);
  EXPECT_GT(a.correlation, 0.99) << "at lag " << a.lag << " over " << a.compared << " frames";
  // All the rest of the sound is in the file, so the sound's length there is within one buffer of the sound's own;
  // what follows it is the device's silence: nothing was lost, repeated or made up.
  const std::size_t sound_in_file = sound.size() - a.lag;
  ASSERT_GE(recorded.size(), sound_in_file);
  EXPECT_EQ(a.compared, sound_in_file);
  EXPECT_LE(sound.size() - sound_in_file, buffer);
  EXPECT_LT(rms(recorded, sound_in_file), 1e-3);
  std::printf("recorded %zu frames for a sound of %zu: it starts %zu frames into the sound, correlation %.6f over %zu "
              "frames; silence after it, rms %.2g\n",
              recorded.size(), sound.size(), a.lag, a.correlation, a.compared, rms(recorded, sound_in_file));
}

TEST(DeviceCapture, AnUnpluggedMicrophoneEndsTheRecordingAndKeepsItsSound) {
  const std::vector<float> sound = speech_like(2 * rate);
  auto mic = TestMicrophone::install(sound);
  ASSERT_TRUE(mic.has_value()) << mic.error();
  testing::TempDir dir("murmia-device-capture");
  const auto path = dir.path() / "unplugged.raw.wav";

  // Unplugged once half a second has reached the file; nothing asks the capture to stop.
  Recording recording = record(path, rate / 2, UINT64_MAX);
  ASSERT_TRUE(recording.tap->wait_notified());
  EXPECT_GE(platform::probes::unplug_recording_microphones(), 1u);
  auto outcome = recording.finish();
  ASSERT_TRUE(outcome.has_value()) << error_kind_message(outcome.error());
  EXPECT_EQ(outcome->stream_error, "The requested device is no longer available. For example, it has been unplugged");
  EXPECT_FALSE(recording.stop->load());
  EXPECT_EQ(outcome->path, path);

  auto saved = read_capture_wav(path);
  ASSERT_TRUE(saved.has_value()) << error_kind_message(saved.error());
  const std::vector<float>& recorded = saved->samples;
  EXPECT_GE(recorded.size(), rate / 2);
  EXPECT_EQ(outcome->duration_ms, recorded.size() * 1000 / rate);
  const Alignment a = align(sound, recorded, 2 * mic->buffer_frames(), recorded.size());
  EXPECT_GT(a.correlation, 0.99) << "at lag " << a.lag << " over " << a.compared << " frames";
  EXPECT_EQ(a.compared, std::min(recorded.size(), sound.size() - a.lag));
}

TEST(DeviceCapture, TheDefaultOutputPlaysCuesAndAsksForWholeFrames) {
  auto mic = TestMicrophone::install(speech_like(rate));
  ASSERT_TRUE(mic.has_value()) << mic.error();
  platform::AudioHost& host = platform::default_audio_host();
  auto speakers = host.default_output_device();
  ASSERT_TRUE(speakers.has_value());
  auto config = speakers->default_output_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(speakers->default_input_config().error(), "Device does not support input");

  struct Asked {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t samples = 0;
    bool ragged = false;
  };
  auto asked = std::make_shared<Asked>();
  const std::uint16_t channels = config->channels;
  auto fill = [asked, channels](auto buffer) {
    std::fill(buffer.begin(), buffer.end(), 0);
    std::lock_guard lock(asked->mutex);
    asked->samples += buffer.size();
    asked->ragged = asked->ragged || buffer.size() % channels != 0;
    asked->cv.notify_all();
  };
  platform::OutputCallback data;
  if (config->format == platform::SampleFormat::I16)
    data = std::function<void(std::span<std::int16_t>)>(fill);
  else
    data = std::function<void(std::span<float>)>(fill);
  std::vector<std::string> errors;
  auto stream = speakers->build_output_stream(*config, std::move(data), [&](const platform::StreamError& e) {
    errors.push_back(platform::stream_error_text(e));
  });
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  {
    std::unique_lock lock(asked->mutex);
    const std::uint64_t tenth_of_a_second = std::uint64_t{config->sample_rate} / 10 * channels;
    EXPECT_TRUE(asked->cv.wait_for(lock, hang_guard, [&] { return asked->samples >= tenth_of_a_second; }));
    EXPECT_FALSE(asked->ragged);
  }
  stream->reset();
  EXPECT_TRUE(errors.empty());

  // The cue player's own way through the host, start to end.
  EXPECT_TRUE(run_cue_player(host, settings::CuePreset::classic, CueSound::start).has_value());
}

}  // namespace
}  // namespace murmia::audio
