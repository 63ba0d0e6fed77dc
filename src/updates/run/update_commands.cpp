#include "updates/run/update_commands.h"

#include <fmt/format.h>

#include "app/session/app_context.h"
#include "app/shutdown/shutdown.h"
#include "journal/runtime_journal.h"
#include "platform/build_info.h"
#include "platform/installer_launch.h"
#include "updates/updater.h"

namespace murmia::updates {
namespace {

void restart_for_update(const platform::AppHandle& app) {
  journal::journal_record(journal::events::ExitIntent{.reason = journal::ExitIntentReason::update_restart});
  shutdown::begin_app_exit(app, session::ExitRequest::restart, 0);
}

// Read under the settings lock and nothing else of the settings; no context yet counts as off.
bool auto_updates_enabled(const platform::AppHandle& app) {
  const auto ctx = app.try_state<session::AppContext>();
  return ctx && ctx->settings().lock()->auto_update_enabled;
}

}  // namespace

std::string update_outcome_json(UpdateOutcome outcome) { return fmt::format("\"{}\"", journal::value_text(outcome)); }

Result<std::string> check_for_updates(const platform::AppHandle& app) {
  return update_outcome_json(run_update_flow(app, UpdateRequest{.manual = true, .install = false}));
}

Result<std::string> install_update(const platform::AppHandle& app) {
  const UpdateOutcome outcome = run_update_flow(app, UpdateRequest{.manual = true, .install = true});
  if (outcome == UpdateOutcome::installed) restart_for_update(app);
  return update_outcome_json(outcome);
}

namespace {

// The setup programs of earlier updates go once this run is the version they installed or newer; one still running
// (the setup program that started this run may not have ended yet) goes at a later check.
void remove_setup_programs_of_earlier_updates() {
  if (const auto folder = platform::earlier_setup_programs_folder())
    (void)remove_earlier_setup_programs(*folder, platform::program_version);
}

}  // namespace

void run_update_check_loop(const platform::AppHandle& app, const platform::CancelSignal* stop) {
  remove_setup_programs_of_earlier_updates();
  // Each wait counts from the end of the step before it, so a run's own length never shortens the next wait.
  if (!platform::Runtime::sleep_for(update_check_first_wait, stop)) return;
  for (;;) {
    remove_setup_programs_of_earlier_updates();
    platform::Duration wait = update_check_setting_off_wait;
    if (auto_updates_enabled(app)) {
      const UpdateOutcome outcome = run_update_flow(app, UpdateRequest{.manual = false, .install = true});
      if (outcome == UpdateOutcome::installed) {
        restart_for_update(app);
        return;
      }
      wait = outcome == UpdateOutcome::none ? platform::Duration(update_check_after_none_wait)
                                            : platform::Duration(update_check_retry_wait);
    }
    if (!platform::Runtime::sleep_for(wait, stop)) return;
  }
}

void spawn_update_check_loop(platform::AppHandle app) {
  (void)platform::Runtime::global().spawn(
      [app = std::move(app)](const platform::CancelSignal& stop) { run_update_check_loop(app, &stop); });
}

}  // namespace murmia::updates
