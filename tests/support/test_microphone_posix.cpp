// The simulated host's test microphone: a scripted 48000 Hz stereo float device whose generator plays the sound on
// both channels, paced by the installed clock, and a stereo output that keeps what it is given.
#include <memory>
#include <vector>

#include "platform/testing/audio_probe.h"
#include "support/test_microphone.h"

namespace murmia::testing {

std::expected<TestMicrophone, std::string> TestMicrophone::install(std::span<const float> sound) {
  namespace sim = platform::sim;
  auto samples = std::make_shared<std::vector<float>>(sound.begin(), sound.end());
  sim::SimDevice mic;
  mic.id = "{test-microphone}";
  mic.name = "Test microphone";
  mic.flow = platform::DataFlow::capture;
  mic.config = platform::StreamConfig{48000, 2, platform::SampleFormat::F32};
  mic.stream.source.kind = sim::AudioSource::Kind::generator;
  mic.stream.source.generator = [samples](std::uint64_t frame, std::uint16_t) {
    return frame < samples->size() ? static_cast<double>((*samples)[static_cast<std::size_t>(frame)]) : 0.0;
  };
  mic.stream.pacing = sim::Pacing::real_time;
  sim::SimDevice speakers;
  speakers.id = "{test-output}";
  speakers.name = "Test output";
  speakers.flow = platform::DataFlow::render;
  speakers.config = platform::StreamConfig{48000, 2, platform::SampleFormat::F32};
  sim::AudioScript script;
  script.default_input = mic.id;
  script.default_output = speakers.id;
  script.devices = {std::move(mic), std::move(speakers)};
  sim::Audio::install(std::move(script));
  return TestMicrophone("Test microphone", 48000, 480);
}

TestMicrophone::TestMicrophone(TestMicrophone&& other) noexcept
    : name_(std::move(other.name_)), sample_rate_(other.sample_rate_), buffer_frames_(other.buffer_frames_) {
  other.owner_ = false;
}

TestMicrophone::~TestMicrophone() {
  if (!owner_) return;
  platform::sim::Audio::wait_no_live_streams();
  platform::sim::Audio::reset();
}

}  // namespace murmia::testing
