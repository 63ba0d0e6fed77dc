// The system's half of the process end: replacing the process with a new run of the same program.
#pragma once

#include <memory>

#include "platform/app.h"

namespace murmia::platform::detail {

// Starts a new run of this program with this run's arguments in place of this process. Returns only when the
// new run could not be started.
void replace_process();

// With a sink installed, exit_process and restart_process record their call and return instead of ending or
// replacing the process; a null sink puts the real process end back.
void install_restart_sink(std::shared_ptr<RestartSink> sink);

}  // namespace murmia::platform::detail
