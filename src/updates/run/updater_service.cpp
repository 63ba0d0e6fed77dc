/*
 * Connects update runs to the real updater. The service keeps the configuration and builds a new
 * Updater from it for each request, wrapped in a client that passes check, download and install
 * straight through. updater_service_of chooses between a service managed by the application and
 * one shared built-in service.
 */
#include "updates/run/updater_service.h"

#include <utility>

namespace murmia::updates {
namespace {

class HttpsUpdateClient final : public UpdateClient {
 public:
  explicit HttpsUpdateClient(Updater updater) : updater_(std::move(updater)) {}

  std::expected<std::optional<Release>, std::string> check() override { return updater_.check(); }
  std::expected<std::string, std::string> download(const Release& release) override {
    return updater_.download(release);
  }
  std::expected<void, std::string> install(const Release& release, std::string_view package) override {
    return updater_.install(release, package);
  }

 private:
  Updater updater_;
};

class HttpsUpdaterService final : public UpdaterService {
 public:
  explicit HttpsUpdaterService(ui_config::UpdaterConfig config) : config_(std::move(config)) {}

  std::expected<std::unique_ptr<UpdateClient>, std::string> make_updater(const UpdaterOptions& options) override {
    // The builder gets a copy of the configuration, so the service can go on making updaters;
    // build() moves the finished updater out, so each builder serves once.
    UpdaterBuilder builder(config_);
    builder.timeout(options.timeout).on_before_exit(options.before_exit).header("User-Agent", options.user_agent);
    auto built = builder.build();
    if (!built) return std::unexpected(std::move(built.error()));
    return std::make_unique<HttpsUpdateClient>(std::move(*built));
  }

 private:
  ui_config::UpdaterConfig config_;
};

}  // namespace

std::shared_ptr<UpdaterService> https_updater_service(ui_config::UpdaterConfig config) {
  return std::make_shared<HttpsUpdaterService>(std::move(config));
}

std::shared_ptr<UpdaterService> updater_service_of(const platform::AppHandle& app) {
  // Asked on every call, before the static below: a managed service takes precedence even if the
  // built-in one has already been created.
  if (auto managed = app.try_state<UpdaterService>()) return managed;
  // Built on first use and kept: the configuration is fixed for the whole run of the program, and the test
  // configuration is read before any update run can start.
  static const std::shared_ptr<UpdaterService> built_in =
      https_updater_service(effective_updater_config(ui_config::built_in_config().updater));
  return built_in;
}

}  // namespace murmia::updates
