// Scripted simulated devices for the capture tests: one installed script per test, and afterwards the devices of a
// process without a script (on Windows the system's, which the device capture tests record from).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_host.h"
#include "platform/testing/audio_probe.h"

namespace murmia::testing {

class AudioScope {
 public:
  explicit AudioScope(platform::sim::AudioScript script) { platform::sim::Audio::install(std::move(script)); }
  ~AudioScope() {
    platform::sim::Audio::wait_no_live_streams();
    platform::sim::Audio::uninstall();
  }
  AudioScope(const AudioScope&) = delete;
  AudioScope& operator=(const AudioScope&) = delete;
};

inline platform::sim::SimDevice input_device(std::string id, std::optional<std::string> name, std::uint32_t rate,
                                             std::uint16_t channels, platform::SampleFormat format) {
  platform::sim::SimDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.flow = platform::DataFlow::capture;
  d.config = platform::StreamConfig{rate, channels, format};
  d.stream.pacing = platform::sim::Pacing::accelerated;
  return d;
}

inline platform::sim::SimDevice output_device(std::string id, std::uint32_t rate, std::uint16_t channels,
                                              platform::SampleFormat format) {
  platform::sim::SimDevice d;
  d.id = std::move(id);
  d.name = "Speakers";
  d.flow = platform::DataFlow::render;
  d.config = platform::StreamConfig{rate, channels, format};
  return d;
}

// One device, the default input.
inline platform::sim::AudioScript single_input(platform::sim::SimDevice device) {
  platform::sim::AudioScript script;
  script.default_input = device.id;
  script.devices.push_back(std::move(device));
  return script;
}

}  // namespace murmia::testing
