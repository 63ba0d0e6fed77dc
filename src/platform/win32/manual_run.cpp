// A run on Windows has the user's own desktop and microphone: nothing stands in for them, so there is no simulated
// editor and no platform state folder of stand-ins' settings (those are the Linux manual run's own).
#include "platform/manual_run.h"

namespace murmia::platform {

void prepare_manual_run() {}

Hwnd manual_run_editor() { return 0; }

}  // namespace murmia::platform
