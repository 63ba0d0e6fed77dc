// A test control that both backends answer: the microphones that input streams are recording from go away, as
// when they are unplugged. The program never includes this.
#pragma once

#include <cstddef>

namespace murmia::platform::probes {

// Every open input stream loses its endpoint before its next buffer: it reports device_not_available through its
// error callback and delivers nothing more until it is dropped. The simulated host also takes the endpoints out of
// its lists; the Windows host takes the device's invalidation code in place of the next buffer, the code the
// system gives when the endpoint is removed. Answers how many streams were open.
std::size_t unplug_recording_microphones();

}  // namespace murmia::platform::probes
