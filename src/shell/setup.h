// The program's start and end: the application run with its services in their order, the set-up sequence that
// brings the program up on the main thread, the run-event handler that holds every exit back until the
// coordinated exit has cleaned up, and the hand-over of a second launch.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "platform/ipc.h"

namespace murmia::shell {

// The pages' command handler: the command dispatcher over this application.
platform::InvokeHandler make_command_handler(const platform::AppHandle& app);

// The set-up sequence, once, on the main thread; `args` are the process's own (program path first).
Result<void> setup_app(const platform::AppHandle& app, std::span<const std::string> args);

// Asks the window manager for rounded corners of the main window; a refusal is a DEBUG line, a missing window or
// handle skips the request.
void request_rounded_corners(const platform::AppHandle& app);

void handle_run_event(const platform::AppHandle& app, platform::RunEvent& event);

// On the main thread; the working folder is not used.
void on_second_instance(const platform::AppHandle& app, std::span<const std::string> args, std::string_view cwd);

// A quit signal or the end of the user's session: an exit request without a code to the running application (none
// yet: nothing to end).
void request_exit_from_signal();

// The whole run after the argument check; answers the process's exit status.
int run(std::vector<std::string> args);

}  // namespace murmia::shell
