// Test controls of the opener: a stand-in that records what it was asked to open and can fail with a text. The
// program hands it out in place of the system opener while the test switch is on.
#pragma once

#include "platform/detail/recording_opener.h"

namespace murmia::platform::probes {

using Opener = detail::RecordingOpener;

}  // namespace murmia::platform::probes
