// The audio host's fault that both backends answer for the tests (platform/testing/audio_fault_probe.h). The
// program never calls it.
#pragma once

#include <cstddef>

namespace murmia::platform::detail {

// Every open input stream loses its endpoint before its next buffer; answers how many streams were open.
std::size_t unplug_recording_microphones();

}  // namespace murmia::platform::detail
