// The simulated audio host's devices: the device table and a manual run's devices, what a device tells of itself,
// and the host's lists and defaults. Streams are in scripted_audio_streams.cpp, sources in
// scripted_audio_source.cpp, the tests' controls in audio_probe.cpp.
#include "platform/audio_host.h"

#include <algorithm>

#include "platform/detail/scripted_audio_host.h"
#include "platform/testing/scripted_audio.h"

namespace murmia::platform {
namespace detail {

// What the simulated devices keep of streams that have ended, so that a long run (the program plays two cues per
// dictation) does not keep every cue's samples and every stream's record for good: the newest released output
// records stay for the tests that read them, older ones go, and a device forgets streams that no longer live.
constexpr std::size_t kept_released_outputs = 8;

void forget_ended_streams(AudioTable& t, ScriptedDevice& device) {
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

sim::AudioScript manual_run_audio_script() {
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

void load_audio_script(AudioTable& t, sim::AudioScript script) {
  t.devices.clear();
  for (auto& d : script.devices) {
    auto state = std::make_shared<ScriptedDevice>();
    state->script = std::move(d);
    t.devices.push_back(std::move(state));
  }
  t.default_input = std::move(script.default_input);
  t.default_output = std::move(script.default_output);
  t.enumeration_error = std::move(script.enumeration_error);
  t.outputs.clear();
}

AudioTable& audio_table() {
  static AudioTable* t = [] {
    auto* made = new AudioTable;
    load_audio_script(*made, manual_run_audio_script());
    return made;
  }();
  return *t;
}

std::shared_ptr<ScriptedDevice> find_audio_device(AudioTable& t, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (auto& d : t.devices) {
    if (!d->removed && d->script.id == id) return d;
  }
  return nullptr;
}

void mark_audio_device_removed(ScriptedDevice& d) {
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

std::expected<std::string, std::string> ScriptedDevice::name() const {
  std::lock_guard lock(audio_table().mutex);
  if (script.name) return *script.name;
  return std::unexpected("the device name cannot be read");
}

std::expected<std::string, std::string> ScriptedDevice::id() const {
  std::lock_guard lock(audio_table().mutex);
  if (script.id) return *script.id;
  return std::unexpected("the endpoint identifier cannot be read");
}

DataFlow ScriptedDevice::data_flow() const {
  std::lock_guard lock(audio_table().mutex);
  return script.flow;
}

std::expected<StreamConfig, std::string> ScriptedDevice::default_input_config() const {
  std::lock_guard lock(audio_table().mutex);
  if (script.flow != DataFlow::capture) return std::unexpected("Device does not support input");
  if (removed) return std::unexpected(std::string(audio_device_gone_text));
  if (!script.config) return std::unexpected(script.config_error);
  return *script.config;
}

std::expected<StreamConfig, std::string> ScriptedDevice::default_output_config() const {
  std::lock_guard lock(audio_table().mutex);
  if (script.flow != DataFlow::render) return std::unexpected("Device does not support output");
  if (removed) return std::unexpected(std::string(audio_device_gone_text));
  if (!script.config) return std::unexpected(script.config_error);
  return *script.config;
}

namespace {

class ScriptedAudioHost final : public AudioHost {
 public:
  std::optional<Device> default_input_device() override;
  std::optional<Device> default_output_device() override;
  std::expected<std::vector<Device>, std::string> devices(DataFlow flow) override;
};

}  // namespace

std::optional<Device> ScriptedAudioHost::default_input_device() {
  AudioTable& t = audio_table();
  std::lock_guard lock(t.mutex);
  if (auto d = find_audio_device(t, t.default_input)) return Device(d);
  return std::nullopt;
}

std::optional<Device> ScriptedAudioHost::default_output_device() {
  AudioTable& t = audio_table();
  std::lock_guard lock(t.mutex);
  if (auto d = find_audio_device(t, t.default_output)) return Device(d);
  return std::nullopt;
}

std::expected<std::vector<Device>, std::string> ScriptedAudioHost::devices(DataFlow flow) {
  AudioTable& t = audio_table();
  std::lock_guard lock(t.mutex);
  if (t.enumeration_error) return std::unexpected(*t.enumeration_error);
  std::vector<Device> out;
  for (auto& d : t.devices) {
    if (!d->removed && d->script.flow == flow) out.emplace_back(d);
  }
  return out;
}

AudioHost& scripted_audio_host() {
  // Never destroyed, like the device table: a capture thread may still run while the process ends.
  static auto* host = new ScriptedAudioHost;
  return *host;
}

bool scripted_audio_installed() {
  AudioTable& t = audio_table();
  std::lock_guard lock(t.mutex);
  return t.installed;
}

}  // namespace detail
}  // namespace murmia::platform
