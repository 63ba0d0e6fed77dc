// The one command handler between the page host and the command bodies.
//
// Start-up builds it once and installs it as PageHostOptions::invoke_handler:
//
//   options.invoke_handler = commands::make_invoke_handler({app, &platform::Runtime::global(), opener});
//
// where `app` is the application whose managed state will hold the shared session::AppContext (the handler looks
// it up on each call, so it may be installed before set-up has registered the context: until then every command
// that takes the context is refused with the "state not managed" text the pages retry on), and `opener` is
// platform::system_opener(), or a platform::probes::Opener while the test switch is on.
//
// The handler takes each call on the main-thread loop. A name that is not one of the 64 commands, or one whose
// body is not routed yet (unrouted_command_names), answers false and the framework says "Command {} not found".
// Otherwise the call is answered exactly once: at once for a command that runs now, later for one that runs as a
// task on the runtime. Arguments are read in the table's order; the first refusal answers a JSON string and runs
// nothing of the body. A body's AppError is answered as {"code","detail"}, its result as compact JSON text.
//
// Routing a command is one row of the table in dispatcher.cpp: its name, where it runs and a body that reads its
// arguments through Call in order and calls the command's function.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/opener.h"
#include "platform/runtime.h"

namespace murmia::commands {

struct DispatcherServices {
  platform::AppHandle app;
  // Where task commands run; the process's runtime when none is given.
  platform::Runtime* runtime = nullptr;
  // How folders and pages are opened; the system opener when none is given.
  std::shared_ptr<platform::Opener> opener;
  // The shell's own window placement, which stands above this room: reset_main_window calls it. Without it the
  // command fails as a missing main window would.
  std::function<Result<void>()> reset_main_window;
  // The shell's shortcut owner: set_hotkey_capture calls it on the main thread. Without it the command fails as
  // a shortcut owner that is gone would.
  std::function<Result<void>(bool capturing)> set_hotkey_capture;
};

platform::InvokeHandler make_invoke_handler(DispatcherServices services);

enum class Runs { now, task };

// The commands the handler answers, in the table's order, and the 64 names it declines for now.
std::vector<std::string_view> routed_command_names();
std::vector<std::string_view> unrouted_command_names();
// Where a routed command runs; none for a name that is not routed.
std::optional<Runs> command_runs(std::string_view name);

}  // namespace murmia::commands
