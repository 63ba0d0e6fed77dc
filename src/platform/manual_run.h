// What a manual run puts in place of the user's desktop and microphone: the simulated editor in front, and the
// microphone's sound as the platform state folder's platform.json names it. This is the Linux program's own: on
// Windows prepare_manual_run does nothing and there is no editor (manual_run_editor answers 0).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace murmia::platform {

// ${XDG_STATE_HOME:-$HOME/.local/state}/murmia-platform, never the data folder; none without either variable.
std::optional<std::filesystem::path> platform_state_dir();

// The stand-ins' settings a manual run reads from platform.json.
struct ManualRunSettings {
  // "microphone_wav": a WAV the microphone loops; a relative name is taken inside the state folder.
  std::optional<std::filesystem::path> microphone_wav;
  // "microphone_clock": "manual" paces the microphone by a clock only the test switch moves; "real" (the default)
  // by the program's own.
  bool microphone_on_test_clock = false;
};

// A missing file gives the defaults; a file that cannot be read, is no JSON object or holds a wrong type fails
// with a text.
std::expected<ManualRunSettings, std::string> read_manual_run_settings(const std::filesystem::path& state_dir);

// Opens the simulated editor and applies platform.json; what cannot be used is logged at WARN and left at the
// defaults. Called once at start, before the set-up.
void prepare_manual_run();

// The simulated editor prepare_manual_run opened; 0 before it ran.
Hwnd manual_run_editor();

}  // namespace murmia::platform
