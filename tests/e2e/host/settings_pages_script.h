// Test scaffolding for the browser tests of the transcription, audio and word-replacement pages: scripted answers
// for the device, provider, key, shortcut and filter-sample commands those pages call. Not the program's
// behaviour: the real commands live in src/commands.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/ipc.h"
#include "platform/page_host.h"

namespace murmia::page_test {

// The folder the host serves; the script is read from its "page-script.json" on every call.
void set_script_root(std::string data_root);
void set_script_host(platform::PageHost* host);

// Takes the call when the script answers it.
bool handle_settings_pages(platform::Invoke& call);

// Whether the script refuses this save as the native settings check would (a control character in a replacement
// term or group name).
bool refuses_save(const nlohmann::json& settings);

// After a stored save: tells every window, as the native side does.
void after_settings_saved(const std::string& settings_json);

// One line for the host's standard input "shortcut": "registered" or "suspended".
std::string shortcut_registration();

}  // namespace murmia::page_test
