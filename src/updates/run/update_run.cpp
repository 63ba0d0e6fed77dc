/*
 * Takes one update run from its claim to its journaled outcome. run_update_flow claims the run and
 * turns an exception into the outcome failed; inside it run_steps applies the setting and the
 * activity check, then repeats attempt_once while the failure text looks transient. An attempt
 * checks, applies the release policy, downloads and hands the package to install_release. The
 * claim is held for the whole run, and the installing flag only around the install step.
 */
#include "updates/run/update_run.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/session/app_context.h"
#include "app/session/dictation_settings.h"
#include "app/startup/maintenance.h"
#include "journal/runtime_journal.h"
#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "updates/policy.h"
#include "updates/run/updater_service.h"

namespace murmia::updates {
namespace {

using session::AppContext;

// An attempt either decides the run or fails with a text, which the retry rule judges.
using AttemptResult = std::variant<UpdateOutcome, std::string>;

// Clears update_running when the run ends, whichever way it ends.
class RunningFlag {
 public:
  // Does not claim anything itself: build it only after claim_update_run() has returned true, or
  // its destructor would end a run that belongs to another caller.
  explicit RunningFlag(AppContext& ctx) : ctx_(ctx) {}
  ~RunningFlag() { ctx_.updates().end_update_run(); }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  AppContext& ctx_;
};

// Sets update_installing for its lifetime, so no path out of the install step (an exception included) leaves a
// dictation start refused for good.
class InstallingFlag {
 public:
  explicit InstallingFlag(AppContext& ctx) : ctx_(ctx) { (void)ctx_.updates().exchange_update_installing(true); }
  ~InstallingFlag() { clear(); }
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;
  // Runs twice on the normal path, once by hand and once from the destructor. The second call only
  // stores false again, and the run claim is still held then, so it cannot lower the flag of
  // another run.
  void clear() { (void)ctx_.updates().exchange_update_installing(false); }

 private:
  AppContext& ctx_;
};

bool usage_queue_empty(AppContext& ctx) { return ctx.recordings().usage_recovery_empty(); }

// The setup program ends the process without the coordinated exit that stores the queued usage records, so they
// are stored now. Works the queue off while the database takes records; whatever is left stops the install.
bool store_queued_usage(AppContext& ctx) {
  while (!usage_queue_empty(ctx)) {
    if (!startup::drain_compare_usage_queue(ctx)) break;
  }
  // The queue itself is asked again, since the loop also ends when a drain reports failure with
  // records still waiting.
  return usage_queue_empty(ctx);
}

// The activity check, the storing of usage records and the raising of the flag happen under one
// hold of the operation lock, so work that takes the same lock cannot slip in between. The lock is
// released before the installer starts; from there the flag alone holds off dictation.
UpdateOutcome install_release(AppContext& ctx, UpdateClient& updater, const Release& release, std::string package) {
  // Optional because the flag must outlive the locked block but may be raised only after both
  // checks in it have passed.
  std::optional<InstallingFlag> installing;
  {
    std::unique_lock gate(ctx.operation_lock());
    if (session::probe_session_activity(ctx)) return UpdateOutcome::deferred;
    if (!store_queued_usage(ctx)) return UpdateOutcome::deferred;
    installing.emplace(ctx);
  }
  journal::journal_record(journal::events::UpdateInstallStarted{});
  auto installed = updater.install(release, package);
  // Swapping with an empty temporary gives the package's memory back now; clear() would be free to
  // keep the buffer.
  std::string().swap(package);
  journal::journal_record(journal::events::UpdateInstallReturned{.succeeded = installed.has_value()});
  installing->clear();
  // Reached with success only if the updater's exit step returned. Callers restart the program on
  // installed, so activity found at this point turns the answer into deferred.
  if (installed) return session::probe_session_activity(ctx) ? UpdateOutcome::deferred : UpdateOutcome::installed;
  log::error(update_log_target, "update install failed", {{"error", installed.error()}});
  return UpdateOutcome::failed;
}

// Returns a text for what may be tried again and an outcome for what is settled. A failed or
// deferred install is an outcome, so it never causes a second download.
AttemptResult attempt_once(AppContext& ctx, UpdaterService& service, const UpdaterOptions& options,
                           const UpdateRequest& request) {
  auto updater = service.make_updater(options);
  if (!updater) return std::move(updater.error());
  auto found = (*updater)->check();
  if (!found) return std::move(found.error());
  if (!*found) return UpdateOutcome::none;
  const Release& release = **found;
  // A second, narrower filter after the service's own comparison: with 0.6.0 running, 0.7.0-rc.1
  // ranks higher by semantic versioning but ends here as none.
  if (!release_is_newer(release.version)) return UpdateOutcome::none;
  if (!request.install) return UpdateOutcome::available;
  journal::journal_record(journal::events::UpdateDownloadStarted{});
  auto package = (*updater)->download(release);
  if (!package) return std::move(package.error());
  journal::journal_record(journal::events::UpdateDownloadCompleted{});
  return install_release(ctx, **updater, release, std::move(*package));
}

// Stops at the largest duration instead of overflowing.
platform::Duration doubled(platform::Duration d) {
  return d > platform::Duration::max() / 2 ? platform::Duration::max() : d * 2;
}

UpdateOutcome run_steps(const platform::AppHandle& app, AppContext& ctx, const UpdateRequest& request) {
  // The lock is a temporary that ends with this statement, so the settings are not locked during
  // the network steps.
  const bool auto_updates = session::clone_app_settings(*ctx.settings().lock()).auto_update_enabled;
  if (!request.manual && !auto_updates) return UpdateOutcome::none;
  // Spares a download that could not be installed now. install_release asks again under the lock,
  // because work may begin while the package is being fetched.
  if (request.install && session::probe_session_activity(ctx)) return UpdateOutcome::deferred;

  const auto service = updater_service_of(app);
  const UpdaterOptions options{update_request_timeout, update_user_agent(), journal_update_installer_exit};
  platform::Duration delay = update_first_backoff;
  std::string last_error;
  for (int attempt = 1; attempt <= update_attempts; ++attempt) {
    AttemptResult result = attempt_once(ctx, *service, options, request);
    if (auto* outcome = std::get_if<UpdateOutcome>(&result)) return *outcome;
    last_error = std::move(std::get<std::string>(result));
    // With three attempts the waits are 400 ms after the first failure and 800 ms after the
    // second. The third is never transient by its number, so the loop ends here without a last
    // wait.
    if (!is_transient_update_failure(last_error, attempt)) break;
    log::warn(update_log_target, "update check retry", {{"attempt", attempt}, {"error", last_error}});
    platform::Runtime::sleep_for(delay);
    delay = doubled(delay);
  }
  log::error(update_log_target, "update check failed", {{"error", last_error}});
  return UpdateOutcome::failed;
}

}  // namespace

std::string update_user_agent() {
  return fmt::format("Murmia/{} (+{})", platform::program_version, platform::project_page_url);
}

// Searches the whole display text, so the wording of the updater's messages decides what is
// retried: "504 Gateway Timeout" matches "timeout", while a failed signature check matches
// nothing. Changing a message can change the retries.
bool is_transient_update_failure(std::string_view error_text, int attempt) {
  if (attempt >= update_attempts) return false;
  const std::string lowered = platform::lower_ascii(error_text);
  for (const auto marker : update_transient_markers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

void journal_update_installer_exit() {
  journal::journal_record(journal::events::ExitIntent{.reason = journal::ExitIntentReason::update_installer});
}

UpdateOutcome run_update_flow(const platform::AppHandle& app, UpdateRequest request) {
  const auto ctx = app.try_state<AppContext>();
  if (!ctx) {
    log::error(update_log_target, "update check failed", {{"error", "the application context is not ready"}});
    return UpdateOutcome::failed;
  }
  // Comes before the first journal record, so a run turned away as busy leaves no trace in the
  // journal.
  if (!ctx->updates().claim_update_run()) return UpdateOutcome::busy;
  RunningFlag running(*ctx);
  journal::journal_record(journal::events::UpdateCheckStarted{});
  UpdateOutcome outcome = UpdateOutcome::failed;
  try {
    outcome = run_steps(app, *ctx, request);
  } catch (const std::exception& e) {
    log::error(update_log_target, "update check failed", {{"error", e.what()}});
  } catch (...) {
    log::error(update_log_target, "update check failed", {{"error", "unknown failure"}});
  }
  // Written while the claim is still held, since `running` is destroyed only on return; the
  // records of two runs therefore do not interleave.
  journal::journal_record(journal::events::UpdateCheckFinished{.outcome = outcome});
  return outcome;
}

}  // namespace murmia::updates
