// The audio input and output library the program records and plays through: one host with its capture and render
// endpoints, their names, identifiers and default configurations, and streams whose callbacks run on one thread
// of their own per open stream. Each backend has its host: on Linux simulated endpoints whose behaviour (devices,
// start faults, sources, pacing, stream faults) tests script through platform::sim::Audio
// (platform/testing/audio_probe.h); without a script a run offers "Murmia Simulated Microphone" (48000 Hz mono
// float, low noise) and "Murmia Simulated Speakers" (48000 Hz stereo float, which discards what it is given). On
// Windows the system's endpoints in shared mode: a device's configuration is its mix format's rate and channel
// count, with 16-bit samples as I16 and every other sample format handed over as F32. A Windows test that
// installs a script through the same probe gets the simulated endpoints in place of the system's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murmia::platform {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16 };
// The short name as the library spells it ("I16", "F32", "DsdU8").
std::string_view sample_format_name(SampleFormat format);

enum class DataFlow : std::uint8_t { capture, render };

struct StreamConfig {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// What a running stream reports through its error callback.
struct StreamError {
  enum class Kind : std::uint8_t {
    buffer_xrun,           // a buffer overrun or underrun; no message
    device_not_available,  // the endpoint went away under the stream
    backend_specific,      // anything else, with the backend's message
  };
  Kind kind = Kind::backend_specific;
  std::optional<std::string> message;
};
// The library's own text for an error of `kind` that carries no message.
std::string_view stream_error_standard_text(StreamError::Kind kind);
// The message, or the standard text of its kind.
std::string stream_error_text(const StreamError& error);

// Interleaved input samples in the stream's format; the data callback must not keep the span.
using InputCallback =
    std::variant<std::function<void(std::span<const std::int16_t>)>,
                 std::function<void(std::span<const std::uint16_t>)>, std::function<void(std::span<const float>)>>;
// An interleaved buffer to fill completely.
using OutputCallback =
    std::variant<std::function<void(std::span<float>)>, std::function<void(std::span<std::int16_t>)>>;
using ErrorCallback = std::function<void(const StreamError&)>;

// A built stream. Dropping it stops it and waits for its thread to end, so no callback runs afterwards.
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts the callbacks; fails with the library's text.
  virtual std::expected<void, std::string> play() = 0;
};

namespace detail {
// One endpoint as its host knows it: each host has its own kind (platform/detail/audio_device.h).
class DeviceState;
}

// One endpoint. Cheap to copy; it stays usable (and may fail) after the endpoint is gone.
class Device {
 public:
  explicit Device(std::shared_ptr<detail::DeviceState> state) : state_(std::move(state)) {}

  std::expected<std::string, std::string> name() const;
  // The endpoint identifier, which finds the same endpoint again among the host's endpoints.
  std::expected<std::string, std::string> id() const;
  DataFlow data_flow() const;
  // "Device does not support input" for a render endpoint.
  std::expected<StreamConfig, std::string> default_input_config() const;
  // "Device does not support output" for a capture endpoint.
  std::expected<StreamConfig, std::string> default_output_config() const;

  // The callback's sample type must be the config's format. The stream starts with play().
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                         ErrorCallback error) const;
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                          OutputCallback data,
                                                                          ErrorCallback error) const;

 private:
  std::shared_ptr<detail::DeviceState> state_;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::optional<Device> default_input_device() = 0;
  // The default render endpoint for the console role.
  virtual std::optional<Device> default_output_device() = 0;
  // The active endpoints of one data flow, in the host's order; fails with the library's text.
  virtual std::expected<std::vector<Device>, std::string> devices(DataFlow flow) = 0;
};

// The process's default host.
AudioHost& default_audio_host();

// A manual run's microphone: the simulated default microphone loops this WAV (16-bit PCM or 32-bit float, at the
// microphone's 48000 Hz) in place of its low noise, for every stream opened from now on. Fails with a text and
// leaves the microphone as it was when the file cannot be read or does not fit, and always where the host records
// from the system's own microphones (Windows).
std::expected<void, std::string> loop_simulated_microphone_wav(const std::filesystem::path& wav);

// A manual run's microphone delivers its sound on a clock of its own that only the test switch moves
// (`test_desk::advance_microphone`), for every stream opened from now on: a test records minutes of sound without
// waiting for them. Nothing where the host records from the system's own microphones.
void pace_simulated_microphone_by_test();

}  // namespace murmia::platform
