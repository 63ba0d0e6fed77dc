// The test switch's control endpoint on the page host: "/control/<secret>/<path>", JSON in and out, reachable only
// while the switch is on and its file names a secret file. It reads the windows' addresses, the tray and the global
// shortcut's registration, and clicks or chooses in the tray as a user would.
#pragma once

#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/page_host.h"

namespace murmia::shell {

// Sets the endpoint's secret and handler on `options` when the switch asks for it, and announces it at WARN.
void install_control_endpoint(const platform::AppHandle& app, platform::PageHostOptions& options);
// The host whose window addresses the endpoint reports.
void set_control_host(std::shared_ptr<platform::PageHost> host);

}  // namespace murmia::shell
