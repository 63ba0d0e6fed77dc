// The seam between an update run and the updater service: the run makes a fresh updater for every attempt, with
// its own time-out, User-Agent and before-exit hook, and uses it only through check, download and install, whose
// failures are display texts. The application handle may manage an UpdaterService; without one the run uses the
// service over the built-in configuration (or the test configuration's endpoint and key).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "platform/app.h"
#include "ui_config/startup_context.h"
#include "updates/updater.h"

namespace murmia::updates {

// What a run adds to each updater it makes.
struct UpdaterOptions {
  http::Duration timeout{default_request_timeout};
  std::string user_agent;
  // Runs right before the setup program is started, in place of the service's own step.
  std::function<void()> before_exit;
};

// One updater, made for one attempt. Every call blocks the calling runtime worker.
class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  // No release, a release newer than the running version by the service's own comparison, or the failure's text.
  virtual std::expected<std::optional<Release>, std::string> check() = 0;
  // The whole package, checked against the release's signature.
  virtual std::expected<std::string, std::string> download(const Release& release) = 0;
  // Starts the setup program; a real service ends the process once it has started.
  virtual std::expected<void, std::string> install(const Release& release, std::string_view package) = 0;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  virtual std::expected<std::unique_ptr<UpdateClient>, std::string> make_updater(const UpdaterOptions& options) = 0;
};

// The service over `config` and the HTTPS updater.
std::shared_ptr<UpdaterService> https_updater_service(ui_config::UpdaterConfig config);

// The service the application manages, else the one over the built-in configuration.
std::shared_ptr<UpdaterService> updater_service_of(const platform::AppHandle& app);

}  // namespace murmia::updates
