// The audio part of the test desk on Windows.
#include "platform/test_desk.h"

namespace murmia::platform::test_desk {

// A real microphone runs on its own hardware clock, which nothing here can move.
bool advance_microphone(Duration) { return false; }

}  // namespace murmia::platform::test_desk
