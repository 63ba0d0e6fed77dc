// The Linux backend's audio host: the simulated one (platform/testing/scripted_audio*.cpp), with a manual run's
// microphone that a WAV or the test switch's clock can drive.
#include "platform/audio_host.h"

#include "platform/detail/audio_faults.h"
#include "platform/detail/scripted_audio_host.h"

namespace murmia::platform {

AudioHost& default_audio_host() { return detail::scripted_audio_host(); }

std::expected<void, std::string> loop_simulated_microphone_wav(const std::filesystem::path& wav) {
  return detail::loop_scripted_microphone_wav(wav);
}

void pace_simulated_microphone_by_test() { detail::pace_scripted_microphone_by_test(); }

std::size_t detail::unplug_recording_microphones() { return detail::unplug_scripted_microphones(); }

}  // namespace murmia::platform
