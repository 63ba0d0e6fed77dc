// The simulated audio host (platform/testing/scripted_audio*.cpp), which both backends link: the Linux backend's
// host is it; the Windows backend's host takes it in place of the system's endpoints once a test has installed a
// script through platform/testing/audio_probe.h, which the program never does. Also the controls of a manual
// run's simulated microphone.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/audio_host.h"
#include "platform/clock.h"

namespace murmia::platform::detail {

// The simulated host; every call may come from any thread.
AudioHost& scripted_audio_host();
// Whether a test has installed simulated devices (sim::Audio::install or reset, until sim::Audio::uninstall).
bool scripted_audio_installed();
// Every open input stream of a simulated microphone loses its device; answers how many there were.
std::size_t unplug_scripted_microphones();
// The manual run's simulated microphone: loops a WAV, or is paced by a clock of its own that the test switch moves.
std::expected<void, std::string> loop_scripted_microphone_wav(const std::filesystem::path& wav);
void pace_scripted_microphone_by_test();
bool advance_scripted_microphone_clock(Duration d);

}  // namespace murmia::platform::detail
