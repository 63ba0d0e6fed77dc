/*
 * Prepares a run by hand on the simulated desktop: it opens an editor, then reads an optional
 * settings file from the user's state folder and, when that names a WAV file, has the simulated
 * microphone loop it. A failure with the settings or the WAV file is logged and ends the
 * preparation, not the program. The editor's handle is kept in an atomic that reads 0 until the
 * preparation has stored it.
 */
#include "platform/manual_run.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/audio_host.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/outside_json.h"

namespace murmia::platform {

namespace {
constexpr std::string_view manual_target = "murmia_lib::platform::manual_run";
constexpr std::string_view settings_name = "platform.json";
std::atomic<Hwnd> editor{0};
}  // namespace

// A variable set to an empty string counts as unset. With only HOME=/home/u the result is
// /home/u/.local/state/murmia-platform.
std::optional<std::filesystem::path> platform_state_dir() {
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty()) {
    return std::filesystem::path(*state) / "murmia-platform";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "state" / "murmia-platform";
  }
  return std::nullopt;
}

std::expected<ManualRunSettings, std::string> read_manual_run_settings(const std::filesystem::path& state_dir) {
  const std::filesystem::path file = state_dir / settings_name;
  std::error_code status_error;
  if (!std::filesystem::exists(file, status_error)) {
    // A missing file is normal and gives the default settings; another status failure, such as a
    // denied folder, is reported.
    if (!status_error || status_error == std::errc::no_such_file_or_directory) return ManualRunSettings{};
    return std::unexpected(file.string() + ": " + status_error.message());
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  const auto doc = platform::parse_outside_json(text.str());
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(file.string() + ": not a JSON object");
  ManualRunSettings settings;
  if (auto wav = doc.find("microphone_wav"); wav != doc.end() && !wav->is_null()) {
    if (!wav->is_string() || wav->get<std::string>().empty()) {
      return std::unexpected(file.string() + ": \"microphone_wav\" must be a file name");
    }
    const std::filesystem::path named(wav->get<std::string>());
    // A relative name is taken from the state folder, not the working directory, so it means the
    // same wherever the program starts.
    settings.microphone_wav = named.is_absolute() ? named : state_dir / named;
  }
  return settings;
}

void prepare_manual_run() {
  // Stored before the settings are read, so the early returns below still leave an editor to type
  // into.
  editor.store(open_simulated_editor());
  const auto state_dir = platform_state_dir();
  if (!state_dir) return;
  auto settings = read_manual_run_settings(*state_dir);
  if (!settings) {
    log::warn(manual_target, "platform settings ignored", {{"error", settings.error()}});
    return;
  }
  if (!settings->microphone_wav) return;
  if (auto looped = loop_simulated_microphone_wav(*settings->microphone_wav); !looped) {
    log::warn(manual_target, "the simulated microphone keeps its low noise", {{"error", looped.error()}});
    return;
  }
  log::info(manual_target, "the simulated microphone loops a WAV file", {{"file", settings->microphone_wav->string()}});
}

Hwnd manual_run_editor() { return editor.load(); }

}  // namespace murmia::platform
