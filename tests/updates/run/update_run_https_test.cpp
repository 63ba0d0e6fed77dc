// The update run over the real HTTPS updater service and a local HTTPS stand-in of the release host, with a
// minisign key made for the test: what the run sends, and that a package whose signature fails starts nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/installer_launch.h"
#include "platform/test_switch.h"
#include "support/clock_scope.h"
#include "support/stand_in/provider_stand_in.h"
#include "update_fixture.h"
#include "updates/run/update_commands.h"
#include "updates/signing.h"

namespace murmia::updates {
namespace {

using murmia::testing::ClockScope;
using murmia::testing::MinisignKey;
using murmia::testing::ProviderStandIn;
using murmia::testing::RecordedRequest;
using murmia::testing::StandInConnection;
using murmia::testing::StandInResponse;
using testing::JournalTail;
using testing::RecordingClock;
using testing::UpdateWorld;
using Events = std::vector<std::string>;

// Runs the update commands through the real HTTPS service against a local server that offers a
// manifest and a package. A test calls publish first, then a command, and reads back the server's
// requests, the journal or the recorded launches. The handler reads `manifest` when a request
// arrives, so it can be set after the server is up. The service trusts only the public half of
// `key`, so signing with `other_key` gives a well-formed signature that fails. Member order
// matters: `world` takes its address from `server`.
class UpdateRunHttps : public ::testing::Test {
 protected:
  // Runs before any fixture object exists, which `world` needs because its initializer
  // dereferences `key`. Launches are set to "record", so the tests can count them.
  static void SetUpTestSuite() {
    key = new MinisignKey();
    other_key = new MinisignKey();
    platform::TestConfig config;
    config.values = {{"ca_file", murmia::testing::TestCertificates::get().ca_file}, {"installer_launch", "record"}};
    platform::set_test_config(std::move(config));
  }
  static void TearDownTestSuite() {
    delete key;
    delete other_key;
  }

  // Offers 0.6.0, newer than the running 0.5.2. Without this call the manifest route answers 200
  // with an empty body.
  void publish(const std::string& signature) {
    nlohmann::json m = {{"version", "0.6.0"}, {"pub_date", "2026-01-02T03:04:05Z"}};
    m["platforms"]["windows-x86_64-nsis"] = {{"url", server.base_url() + "/package.exe"}, {"signature", signature}};
    manifest = m.dump();
  }

  static inline MinisignKey* key = nullptr;
  static inline MinisignKey* other_key = nullptr;
  const std::string package = "MZ" + std::string(2000, '\x90') + "setup";
  std::string manifest;
  ClockScope<RecordingClock> clock{true};
  // The manifest matches by prefix, so a query string would still reach it; the package needs the
  // exact target, and anything else gets 404.
  ProviderStandIn server{[this](const RecordedRequest& req, StandInConnection&) -> std::optional<StandInResponse> {
    if (req.target.starts_with("/latest.json")) return StandInResponse{200, {}, manifest};
    if (req.target == "/package.exe") return StandInResponse{200, {}, package};
    return StandInResponse{404, {}, "not here"};
  }};
  UpdateWorld world{
      https_updater_service(ui_config::UpdaterConfig{{server.base_url() + "/latest.json"}, key->public_key()})};
};

TEST_F(UpdateRunHttps, ACheckAnswersAvailableAndSendsTheUserAgent) {
  publish(key->sign(package));
  EXPECT_EQ(check_for_updates(world.app), std::string("\"available\""));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << "the check downloads nothing";
  EXPECT_EQ(requests[0].header("user-agent"), "Murmia/0.5.2 (+https://github.com/murmia/murmia)");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
}

TEST_F(UpdateRunHttps, APackageWithABadSignatureFailsAndStartsNothing) {
  publish(other_key->sign(package));
  // The test compares against this count instead of zero, so launches recorded earlier in the
  // process do not matter.
  const auto launches_before = platform::recorded_installer_launches().size();
  JournalTail journal;
  EXPECT_EQ(install_update(world.app), std::string("\"failed\""));
  const auto events = journal.events();
  EXPECT_EQ(events.front(), "update_check_started");
  EXPECT_EQ(events.back(), "update_check_finished{outcome=failed}");
  // The package was served whole, yet no completion is journaled: the signature check comes before
  // that record.
  EXPECT_EQ(std::count(events.begin(), events.end(), "update_download_completed"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "update_install_started"), 0);
  EXPECT_EQ(platform::recorded_installer_launches().size(), launches_before);
  EXPECT_EQ(world.ctx->exit().exit_request().kind, session::ExitRequest::none);
  EXPECT_TRUE(world.flags_clear());
}

}  // namespace
}  // namespace murmia::updates
