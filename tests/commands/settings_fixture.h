// The settings writers' tests: the commands' shell with the shortcut hooks recorded (and made to fail on demand),
// the credential store in memory, the autostart service on the registry's test roots, and the file dialogs
// scripted.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session/session_journal.h"
#include "app/session/settings_update.h"
#include "commands/commands_fixture.h"
#include "platform/autostart.h"
#include "platform/testing/credential_probe.h"
#include "platform/testing/dialog_probe.h"
#include "platform/testing/registry_probe.h"
#include "settings/settings_json.h"
#include "support/temp_dir.h"
#include "transcription/retry_policy.h"

namespace murmia::commands::testing {

inline std::string golden_text(const char* name) {
  return murmia::testing::read_file(std::filesystem::path(__FILE__).parent_path().parent_path() /
                                    "settings" / "golden" / name);
}

class SettingsTest : public CommandsTest {
 protected:
  SettingsTest() {
    (void)session::testing::session_journal_folder();
    platform::probes::Registry::reset();
    platform::probes::Dialogs::script();
    set_up();
    // The client of the settings in force exists, as after the first provider request.
    EXPECT_TRUE(ctx->http_client().get(transcription::saturating_ms(ctx->settings().get().retry.connect_timeout_ms)));
    session::install_settings_runtime_hooks(
        app, {.sync_shortcuts = [this]() -> Result<void> {
                registered.push_back(ctx->settings().get().hotkey);
                if (shortcut_failures > 0) {
                  --shortcut_failures;
                  return std::unexpected(AppError(ErrorKind::HotkeyFailed, "shortcut owner stopped"));
                }
                return {};
              },
              .set_debug_logging = [this](bool on) { log_filters.push_back(on); },
              .update_tray_labels = [this]() -> Result<void> {
                ++tray_updates;
                return std::unexpected(storage_failed("tray gone"));
              }});
  }
  ~SettingsTest() override {
    platform::probes::Dialogs::reset();
  }

  void manage_autostart() {
    app.manage(std::make_shared<platform::Autostart>("Murmia", "/opt/murmia/murmia", std::vector<std::string>{}));
  }

  // A record the page would send: the one in force with a change.
  settings::AppSettings in_force() { return ctx->settings().get(); }
  std::string file_text() { return murmia::testing::read_file(ctx->settings_path); }
  std::vector<platform::probes::EventLog::Entry> changed() { return events->named("settings://changed"); }
  std::string saved_args(const settings::AppSettings& s) {
    return nlohmann::json{{"settings", nlohmann::json::parse(settings::serialize_app_settings(s))}}.dump();
  }

  std::vector<std::string> registered;
  int shortcut_failures = 0;
  std::vector<bool> log_filters;
  int tray_updates = 0;
};

}  // namespace murmia::commands::testing
