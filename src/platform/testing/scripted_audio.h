// The simulated audio host's state, shared by its files: the process-wide device table behind one mutex, each
// open stream's core (flags, the callbacks, its thread), and the sources an input stream delivers. No callback is
// ever called with the table's mutex held. Private to the simulated host (platform/detail/scripted_audio_host.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.h"
#include "platform/detail/audio_device.h"
#include "platform/testing/audio_probe.h"

namespace murmia::platform::detail {

struct StreamCore;

// One simulated endpoint. Its fields are the table's, read and changed with the table's mutex held.
class ScriptedDevice final : public DeviceState {
 public:
  std::expected<std::string, std::string> name() const override;
  std::expected<std::string, std::string> id() const override;
  DataFlow data_flow() const override;
  std::expected<StreamConfig, std::string> default_input_config() const override;
  std::expected<StreamConfig, std::string> default_output_config() const override;
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(std::shared_ptr<DeviceState> self,
                                                                         const StreamConfig& config,
                                                                         InputCallback data,
                                                                         ErrorCallback error) const override;
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(std::shared_ptr<DeviceState> self,
                                                                          const StreamConfig& config,
                                                                          OutputCallback data,
                                                                          ErrorCallback error) const override;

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
  std::shared_ptr<ScriptedDevice> device;
};

inline constexpr std::string_view audio_device_gone_text = "The requested device is no longer available";
inline constexpr std::string_view audio_unsupported_config_text =
    "The requested stream configuration is not supported by the device";

struct AudioTable {
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedDevice>> devices;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  std::optional<std::string> enumeration_error;
  std::vector<std::shared_ptr<OutputRecordState>> outputs;
  std::size_t live_streams = 0;
  std::condition_variable changed;
  bool installed = false;  // a test installed devices (the Windows host takes them from then on)
};

// The one table, holding a manual run's devices until a test installs others.
AudioTable& audio_table();
// The devices of a manual run: one simulated microphone (quiet noise) and speakers, both the defaults.
sim::AudioScript manual_run_audio_script();
// Replaces the table's devices with the script's; the table's mutex is held.
void load_audio_script(AudioTable& t, sim::AudioScript script);
// The device of that id that is still there; the table's mutex is held.
std::shared_ptr<ScriptedDevice> find_audio_device(AudioTable& t, const std::optional<std::string>& id);
// The device goes away: every stream on it learns so before its next buffer. The table's mutex is held.
void mark_audio_device_removed(ScriptedDevice& d);
// Forgets what ended streams left behind (the device's dead streams, released output records past the newest
// few); the table's mutex is held.
void forget_ended_streams(AudioTable& t, ScriptedDevice& device);

// A 16-bit PCM or 32-bit float WAV, normalised (16-bit values divided by 32768).
struct LoadedWav {
  std::vector<double> samples;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
};
std::expected<LoadedWav, std::string> load_wav(const std::filesystem::path& path);

// Produces the source's samples frame by frame, in the device's format scale.
class SourceReader {
 public:
  SourceReader(sim::AudioSource source, StreamConfig config, LoadedWav wav);

  // Frames left (none: endless).
  std::optional<std::uint64_t> frames_left() const;
  // One sample in the device's own scale (I16: -32768..32767, U16: 0..65535, F32: normalised).
  double next(std::uint16_t channel);
  void end_frame() { ++frame_; }

 private:
  double native(double x) const;

  sim::AudioSource source_;
  StreamConfig config_;
  LoadedWav wav_;
  std::uint64_t frame_ = 0;
  std::minstd_rand rng_;
};

}  // namespace murmia::platform::detail
