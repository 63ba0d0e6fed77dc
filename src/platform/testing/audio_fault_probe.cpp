/*
 * Hands the tests' unplug request to the audio backend and returns its count.
 */
#include "platform/testing/audio_fault_probe.h"

#include "platform/detail/audio_faults.h"

namespace murmia::platform::probes {

std::size_t unplug_recording_microphones() { return detail::unplug_recording_microphones(); }

}  // namespace murmia::platform::probes
