// The test switch's control endpoint on the page host: "/control/<secret>/<path>", JSON in and out, reachable only
// while the switch is on and its file names a secret file. It reads the windows' addresses, the tray and the global
// shortcut's registration, clicks or chooses in the tray, presses the shortcut and Escape, moves the focus between
// the simulated editor and another window, runs either as administrator, puts other programs' formats on the
// clipboard and reads or moves the simulated cursor as a user would; it reads the editor's text and layout, the
// clipboard (its text or every format) and the notifications.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/page_host.h"

namespace murmia::shell {

// Sets the endpoint's secret and handler on `options` when the switch asks for it, and announces it at WARN.
void install_control_endpoint(const platform::AppHandle& app, platform::PageHostOptions& options);
// The host whose window addresses the endpoint reports.
void set_control_host(std::shared_ptr<platform::PageHost> host);
// Writes the lines the program announces on standard output (its main window's address, its process) into the
// file the switch's "announce_file" names as well, whole or not at all: a program that another program started
// (a setup program starting it again) has no output its test can read.
void announce_to_test(std::string_view lines);

}  // namespace murmia::shell
