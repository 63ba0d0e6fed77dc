/*
 * Runs the updater against a local HTTPS server whose answers each test scripts, covering the
 * manifest check, the package download, the install step and the start of the setup program. The
 * fixture signs a small fake package with a fresh key, builds manifests that point back at the
 * server, and hands out updaters that trust that key. A request goes from the updater to the
 * server, which looks up the handler for its path; the tests then compare the returned release,
 * bytes or error text. The suite-wide test configuration must be in place before an updater runs,
 * because it supplies the server's CA file and makes installer launches be recorded. That record
 * grows across tests, so launches are counted as differences.
 */
#include "updates/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/installer_launch.h"
#include "platform/os.h"
#include "platform/testing/hang_guard.h"
#include "platform/test_switch.h"
#include "signing.h"
#include "support/deep_json.h"
#include "support/stand_in/provider_stand_in.h"
#include "support/temp_dir.h"
#include "updates/minisign.h"
#include "updates/policy.h"

namespace murmia::updates {
namespace {

using testing::MinisignKey;
using testing::ProviderStandIn;
using testing::RecordedRequest;
using testing::StandInConnection;
using testing::StandInResponse;

using Route = std::function<std::optional<StandInResponse>(const RecordedRequest&, StandInConnection&)>;

// Set by builder() and compared in the header test, which expects the same value on the manifest
// request and on the package request.
constexpr const char* user_agent = "Murmia/0.5.2 (+https://github.com/murmia/murmia)";

StandInResponse answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return StandInResponse{status, std::move(headers), std::move(body)};
}

// A body that never ends: chunks until the client hangs up (or far past every limit under test).
std::optional<StandInResponse> endless_body(StandInConnection& conn) {
  // Chunked encoding announces no total length, so a client can enforce a limit only by counting
  // what arrives.
  conn.write_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The chunk size line is hexadecimal: 65536 bytes are announced as 10000.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, '['));
  // 256 chunks of 65536 bytes make 16 MiB. The loop is bounded so that a client that ignores its
  // limit ends in a failed test and not in a hang.
  for (int i = 0; i < 256; ++i) conn.write_raw(chunk);
  // No zero-length final chunk is sent, so the body stays unterminated. The empty result below
  // goes with a response that has already been written raw.
  conn.finish();
  return std::nullopt;
}

// Owns the scripted server and the signed package. The keys are shared by the whole suite, while
// the package signature, the routes and the server are made afresh for each test.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new MinisignKey();
    other_key = new MinisignKey();
    platform::TestConfig config;
    // The CA file lets the updater accept the server's test certificate. The "record" value makes
    // an install add to the list read through recorded_installer_launches() without starting a
    // program.
    config.values = {{"ca_file", testing::TestCertificates::get().ca_file}, {"installer_launch", "record"}};
    platform::set_test_config(std::move(config));
  }
  static void TearDownTestSuite() {
    delete key;
    delete other_key;
  }

  void SetUp() override {
    server = std::make_unique<ProviderStandIn>([this](const RecordedRequest& req, StandInConnection& conn) {
      // The handler is copied out under the lock and called after the lock is released. Some
      // handlers stall on purpose, and holding the mutex meanwhile would block route() and other
      // requests.
      Route route;
      {
        std::lock_guard lock(mutex);
        // Routes are matched without the query. With no '?' find gives npos, and substr then keeps
        // the whole target.
        const auto path = req.target.substr(0, req.target.find('?'));
        if (auto found = routes.find(path); found != routes.end()) route = found->second;
      }
      // The explicit optional gives both return statements of the lambda the same type, which its
      // deduced return type requires.
      if (!route) return std::optional<StandInResponse>(answer(404, "not here"));
      return route(req, conn);
    });
  }

  // A second call for the same path replaces the first handler, which the table-driven tests use
  // to change the answer between cases while the server keeps running.
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex);
    routes[path] = std::move(r);
  }
  void serve(const std::string& path, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Captures by copy, since the handler outlives this call and may answer several requests.
    route(path, [=](const RecordedRequest&, StandInConnection&) { return answer(status, body, headers); });
  }
  std::string url(const std::string& path) const { return server->base_url() + path; }

  // An empty list means the default /latest.json on the test server, so this helper cannot build
  // an updater without endpoints. The current version is left alone; the tests expect it to be
  // 0.5.2 unless they set another.
  UpdaterBuilder builder(std::vector<std::string> endpoints = {}) const {
    if (endpoints.empty()) endpoints = {url("/latest.json")};
    ui_config::UpdaterConfig config{std::move(endpoints), key->public_key()};
    UpdaterBuilder b(std::move(config));
    b.timeout(std::chrono::seconds(20)).header("User-Agent", user_agent);
    return b;
  }
  // For tests that need no further builder settings. A refused configuration is reported here, so
  // an error expected from check() or download() cannot come from build().
  Updater updater(std::vector<std::string> endpoints = {}) const {
    auto built = builder(std::move(endpoints)).build();
    EXPECT_TRUE(built.has_value()) << built.error();
    return std::move(*built);
  }

  // A manifest naming one package for each of `keys` (none: the top-level form).
  std::string manifest(const std::string& version, const std::vector<std::string>& keys,
                       const std::string& package_path = "/package.exe") const {
    // The date has a fraction and a UTC offset, so the ordinary cases also show that both are
    // accepted.
    nlohmann::json m = {{"version", version}, {"notes", "fixes"}, {"pub_date", "2026-01-02T03:04:05.5+02:00"}};
    // The signature is the one for the fixture's package, whatever path is given, so a test that
    // downloads must serve those same bytes there.
    const nlohmann::json package = {{"url", url(package_path)}, {"signature", signature}};
    if (keys.empty()) {
      m.update(package);
    } else {
      for (const auto& k : keys) m["platforms"][k] = package;
    }
    return m.dump();
  }

  // Makes a release by hand so that download() and install() can be tested without a check()
  // first. The target stays at its default.
  Release release_for(const std::string& package_url, const std::string& sig) const {
    Release r;
    r.version = "0.6.0";
    r.current_version = "0.5.2";
    r.download_url = package_url;
    r.signature = sig;
    return r;
  }

  static inline MinisignKey* key = nullptr;
  static inline MinisignKey* other_key = nullptr;
  // 2 + 3000 + 5 = 3007 bytes, which must stay under the 4096-byte limit used by the download
  // cases. The leading MZ is what lets install() take it as a setup program.
  const std::string package = "MZ" + std::string(3000, '\x90') + "setup";
  // Needs key, which SetUpTestSuite creates before a fixture object exists, and package, which
  // must stay declared above because members are initialised in declaration order.
  std::string signature = key->sign(package);
  // Guards routes, which the tests change while the server's handler may be reading it.
  std::mutex mutex;
  std::map<std::string, Route> routes;
  // Declared last so that it is destroyed first: its handler uses mutex and routes through this,
  // and they must outlive it.
  std::unique_ptr<ProviderStandIn> server;
};

// One answer of the server and what check() must make of it. A row with neither version nor error
// expects a successful check that finds nothing to install.
struct CheckCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> version;  // the reported release; none: no release, or an error when `error` is set
  std::string target;
  std::string error;  // the text, or its start when `error_is_prefix`
  bool error_is_prefix = false;
};

TEST_F(UpdaterTest, CheckFollowsTheManifestRules) {
  const std::string nsis = "windows-x86_64-nsis";
  const std::string plain = "windows-x86_64";
  // Both helpers edit one top-level member of a finished manifest, so a case differs from a valid
  // manifest in just that member.
  auto without = [](std::string json_text, const char* member) {
    auto j = nlohmann::json::parse(json_text);
    j.erase(member);
    return j.dump();
  };
  auto with = [](std::string json_text, const char* member, nlohmann::json value) {
    auto j = nlohmann::json::parse(json_text);
    j[member] = std::move(value);
    return j.dump();
  };
  // Versions follow semantic version order: 0.5.2-beta.1 is below the running 0.5.2, while
  // 0.5.3-beta.1 is above it and is reported. With both platform keys the nsis entry wins although
  // the plain key sorts first in the JSON text. The date is checked before the versions are
  // compared, so a bad date on 0.5.0 is an error and not "no release".
  const CheckCase cases[] = {
      {"204 is no release", 204, "", std::nullopt},
      {"404", 404, "gone", std::nullopt, "", std::string(no_release_json_text)},
      {"500", 500, manifest("0.6.0", {nsis}), std::nullopt, "", std::string(no_release_json_text)},
      {"both keys: the nsis one", 200, manifest("0.6.0", {plain, nsis}), "0.6.0", nsis},
      {"windows-x86_64 alone", 200, manifest("0.6.0", {plain}), "0.6.0", plain},
      {"neither key", 200, manifest("0.6.0", {"darwin-aarch64", "linux-x86_64"}), std::nullopt, "",
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"top-level url and signature", 200, manifest("0.6.0", {}), "0.6.0", ""},
      {"top-level url missing", 200, without(manifest("0.6.0", {}), "url"), std::nullopt, "",
       "the `url` field was not set on the updater response"},
      {"top-level signature missing", 200, without(manifest("0.6.0", {}), "signature"), std::nullopt, "",
       "the `signature` field was not set on the updater response"},
      {"the running version", 200, manifest("0.5.2", {nsis}), std::nullopt},
      {"a pre-release of the running version", 200, manifest("0.5.2-beta.1", {nsis}), std::nullopt},
      {"an older release", 200, manifest("0.5.1", {nsis}), std::nullopt},
      {"a pre-release of the next version", 200, manifest("0.5.3-beta.1", {nsis}), "0.5.3-beta.1", nsis},
      {"leading v letters", 200, manifest("vv0.5.3", {nsis}), "0.5.3", nsis},
      {"a bad pub_date", 200, with(manifest("0.6.0", {nsis}), "pub_date", "yesterday"), std::nullopt, "",
       "invalid value for `pub_date`: yesterday"},
      {"a bad pub_date on an old release", 200, with(manifest("0.5.0", {nsis}), "pub_date", "2026-13-01T00:00:00Z"),
       std::nullopt, "", "invalid value for `pub_date`: 2026-13-01T00:00:00Z"},
      {"no pub_date", 200, without(manifest("0.6.0", {nsis}), "pub_date"), "0.6.0", nsis},
      {"no version", 200, without(manifest("0.6.0", {nsis}), "version"), std::nullopt, "", "missing field `version`"},
      {"a version that is no semantic version", 200, manifest("0.6", {nsis}), std::nullopt, "",
       "invalid value for `version`: 0.6"},
      {"a number for the version", 200, with(manifest("0.6.0", {nsis}), "version", 6), std::nullopt, "",
       "invalid type for `version`: expected a string"},
      {"platforms not an object", 200, with(manifest("0.6.0", {nsis}), "platforms", "windows"), std::nullopt, "",
       "invalid type for `platforms`: expected an object"},
      {"the chosen entry without a url", 200,
       with(manifest("0.6.0", {nsis}), "platforms", {{nsis, {{"signature", "x"}}}}), std::nullopt, "",
       "the `url` field was not set on the updater response"},
      {"a manifest that is an array", 200, "[1, 2]", std::nullopt, "",
       "invalid type for the release JSON: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer of the previous case; the updater on the next line is built anew, so no
    // state carries over between cases.
    serve("/latest.json", c.status, c.body);
    const auto result = updater().check();
    // Tested before version, because an error row leaves version empty too and would otherwise
    // pass for "no release".
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    // The outer result tells whether the check worked, the inner optional whether it found a
    // release.
    if (!c.version) {
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result->has_value());
    const auto& release = **result;
    EXPECT_EQ(release.version, *c.version);
    EXPECT_EQ(release.current_version, "0.5.2");
    EXPECT_EQ(release.target, c.target);
    EXPECT_EQ(release.download_url, url("/package.exe"));
    EXPECT_EQ(release.signature, signature);
  }
}

// Two separate decisions: check() reports whatever is higher by semantic version, and
// release_is_newer() then turns down 0.5.3-beta.1. A caller that used check() alone would offer
// the pre-release.
TEST_F(UpdaterTest, TheProgramsPolicyRefusesAPreReleaseTheServiceReports) {
  serve("/latest.json", 200, manifest("0.5.3-beta.1", {"windows-x86_64"}));
  const auto result = updater().check();
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_FALSE(release_is_newer((*result)->version));
}

// The bodies cover a wrong first character, an error on the second line, empty input, deep nesting
// and text after a complete object. The 100000 brackets must stay within the manifest limit, or
// the error would be the size text, which has no position.
TEST_F(UpdaterTest, ABodyThatIsNotJsonGivesThePosition) {
  for (const std::string& body :
       {std::string("<html>not json</html>"), std::string("{\"version\": \"0.6.0\",\n  oops}"), std::string(),
        std::string(100000, '['), std::string("{\"version\": \"0.6.0\"} trailing")}) {
    serve("/latest.json", 200, body);
    const auto result = updater().check();
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_TRUE(std::regex_search(result.error(), std::regex(" at line [0-9]+ column [0-9]+$"))) << result.error();
  }
}

// A manifest nested deeper than the reader allows is refused at its position; one too large to hold that depth
// is refused by its size before it is read.
TEST_F(UpdaterTest, ADeeplyNestedManifestIsRefused) {
  for (const std::size_t depth : murmia::testing::deep_json_depths) {
    const std::string body = R"({"version":"0.6.0","notes":)" + murmia::testing::nested_arrays(depth) + "}";
    serve("/latest.json", 200, body);
    const auto result = updater().check();
    ASSERT_FALSE(result.has_value()) << depth;
    // The size is judged first, so a body over the limit gets the size text even though it is
    // nested too deeply as well. A body of exactly the limit is still parsed and fails on its
    // depth.
    if (body.size() > max_manifest_bytes) {
      EXPECT_EQ(result.error(), fmt::format("the release JSON is larger than {} bytes", max_manifest_bytes));
    } else {
      EXPECT_TRUE(result.error().starts_with("recursion limit exceeded at line 1 column ")) << result.error();
    }
  }
}

TEST_F(UpdaterTest, TheServerSeesTheHeadersAndTheFilledPlaceholders) {
  // The route is the path as sent: target, arch and bundle_type become windows, x86_64 and nsis,
  // and the '+' of the version is escaped as %2B. Were a placeholder left unfilled, the request
  // would miss this route and get a 404.
  serve("/windows/x86_64/nsis/1.0.0-beta%2Bexp.1/latest.json", 200, manifest("1.0.0", {"windows-x86_64"}));
  serve("/package.exe", 200, package);
  // The arch placeholder is written percent-encoded to show that this spelling is filled too.
  // Version 1.0.0 counts as newer than 1.0.0-beta+exp.1 because a pre-release ranks below its
  // release.
  auto built = builder({url("/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}/latest.json")})
                   .current_version("1.0.0-beta+exp.1")
                   .build();
  ASSERT_TRUE(built.has_value());
  const auto release = built->check();
  ASSERT_TRUE(release.has_value() && release->has_value()) << (release ? "no release" : release.error());
  ASSERT_TRUE(built->download(**release).has_value());

  const auto requests = server->requests();
  // Stops the test before the indexing below if a request is missing. The order is fixed: the
  // manifest first, then the package.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("user-agent"), user_agent);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[1].target, "/package.exe");
  EXPECT_EQ(requests[1].header("user-agent"), user_agent);
  EXPECT_EQ(requests[1].header("accept"), "application/octet-stream");
}

TEST_F(UpdaterTest, OnlyHttpsIsSpokenForTheManifest) {
  // An http endpoint is refused before anything is sent.
  auto plain = updater({"http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json"}).check();
  // The address passes build(), so the refusal comes from check().
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), insecure_endpoint_text);
  EXPECT_TRUE(server->requests().empty());

  // An https redirect is followed; one to http is refused.
  serve("/latest.json", 200, manifest("0.6.0", {"windows-x86_64"}));
  // Both ends of this redirect are HTTPS, and the release found at the second address is accepted
  // as if it had been asked for directly.
  serve("/moved.json", 302, "", {{"Location", url("/latest.json")}});
  const auto followed = updater({url("/moved.json")}).check();
  ASSERT_TRUE(followed.has_value() && followed->has_value());

  // The target is the same manifest that was just accepted, so only the change of scheme can be
  // the reason for the refusal.
  serve("/downgraded.json", 301, "",
        {{"Location", "http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json"}});
  const auto refused = updater({url("/downgraded.json")}).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("error following redirect for url (")) << refused.error();

  // The address redirects to itself, so the chain ends only through the client's own cap on
  // redirects.
  serve("/loop.json", 302, "", {{"Location", url("/loop.json")}});
  const auto looping = updater({url("/loop.json")}).check();
  ASSERT_FALSE(looping.has_value());
  EXPECT_NE(looping.error().find("too many redirects"), std::string::npos) << looping.error();
}

TEST_F(UpdaterTest, TheManifestIsReadUnderALimit) {
  const std::string limit_text = fmt::format("the release JSON is larger than {} bytes", max_manifest_bytes);
  // The real body is two bytes, so the limit text can come only from the announced length. A
  // client that waited for the rest would report a broken body instead.
  serve("/latest.json", 200, "{}", {{"Content-Length", std::to_string(max_manifest_bytes + 1)}});
  auto announced = updater().check();
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error(), limit_text);

  // Here no length is announced, so the limit has to be enforced while the body is being read.
  route("/latest.json", [](const RecordedRequest&, StandInConnection& conn) { return endless_body(conn); });
  auto endless = updater().check();
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error(), limit_text);

  // Exactly at the limit is still read.
  std::string padded = manifest("0.6.0", {"windows-x86_64"});
  // JSON allows trailing spaces, so the padding leaves the manifest valid. The body is now exactly
  // max_manifest_bytes long, one byte less than the length refused above.
  padded += std::string(max_manifest_bytes - padded.size(), ' ');
  serve("/latest.json", 200, padded);
  auto full = updater().check();
  ASSERT_TRUE(full.has_value() && full->has_value()) << (full ? "no release" : full.error());
}

TEST_F(UpdaterTest, TransportFailuresCarryTheClientsTextsAndTheNextEndpointIsTried) {
  // Nothing accepts connections on this port, so the request fails before any response exists and
  // the text must name the address that was tried.
  const std::string refused_url = fmt::format("https://127.0.0.1:{}/latest.json", testing::refused_port());
  auto refused = updater({refused_url}).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + refused_url + "): ")) << refused.error();
  EXPECT_NE(refused.error().find("connection refused"), std::string::npos);

  // A failing first endpoint and a 404 second one: the remembered failure is the answer.
  auto both_fail = updater({refused_url, url("/missing.json")}).check();
  // The 404 comes later but does not replace the first endpoint's transport error; alone it would
  // have given no_release_json_text.
  ASSERT_FALSE(both_fail.has_value());
  EXPECT_TRUE(both_fail.error().starts_with("error sending request for url (" + refused_url));

  serve("/latest.json", 200, manifest("0.6.0", {"windows-x86_64"}));
  // The third endpoint answers, so the two earlier failures are dropped and do not appear in the
  // result.
  auto second = updater({refused_url, url("/missing.json"), url("/latest.json")}).check();
  ASSERT_TRUE(second.has_value() && second->has_value());

  // A slow server runs into the time-out, before the head and while the body comes.
  route("/latest.json", [](const RecordedRequest&, StandInConnection& conn) {
    conn.stall();
    return std::optional<StandInResponse>();
  });
  // A short time-out in place of the helper's 20 seconds keeps the two stalls below brief. The
  // same updater serves both.
  auto built = builder().timeout(std::chrono::milliseconds(300)).build();
  auto slow = built->check();
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().starts_with("error sending request for url (")) << slow.error();
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  route("/latest.json", [](const RecordedRequest&, StandInConnection& conn) {
    // A complete head and 11 of the 500 announced bytes. Once the head has arrived the error
    // speaks of reading the body and no longer of sending the request.
    conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\":");
    conn.stall();
    return std::optional<StandInResponse>();
  });
  auto slow_body = built->check();
  ASSERT_FALSE(slow_body.has_value());
  EXPECT_TRUE(slow_body.error().starts_with("error reading response body for url (")) << slow_body.error();
  EXPECT_NE(slow_body.error().find("timed out"), std::string::npos) << slow_body.error();
  // Must come after both time-out checks, since the stalls have to last until the client has given
  // up.
  server->release();

  // A body cut short of its announced length.
  route("/latest.json", [](const RecordedRequest&, StandInConnection& conn) {
    // The same 11 bytes, but the connection is then closed. The missing 489 bytes must be an error
    // and not be parsed as a short document.
    conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\":");
    conn.finish();
    return std::optional<StandInResponse>();
  });
  auto cut = updater().check();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("error reading response body for url (")) << cut.error();
}

// One way to serve the package and what download() must return. Each row uses a release made by
// release_for(), so no manifest is involved.
struct DownloadCase {
  const char* name;
  std::string path;  // served at this path; the release points there
  Route route;
  std::string signature;
  std::string error;  // empty: the package comes back
  bool error_is_prefix = false;
};

TEST_F(UpdaterTest, DownloadChecksStatusSizeAndSignature) {
  std::string changed = package;
  // Byte 100 lies in the filler and turns from 0x90 into 0x91. The length stays the same, so only
  // the signature check can notice it.
  changed[100] ^= 0x01;
  const auto serve_body = [](std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Route([=](const RecordedRequest&, StandInConnection&) { return answer(200, body, headers); });
  };
  const std::string limit_text = "the update package is larger than 4096 bytes";
  const int port = server->port();
  // A signature by another key is reported by its key id, not as an invalid signature. The 4097
  // announced bytes are one over the limit while the body sent is only 3007, so that case turns on
  // the header; the endless body turns on counting.
  const DownloadCase cases[] = {
      {"prehashed signature", "/package.exe", serve_body(package), signature, ""},
      {"legacy signature", "/package.exe", serve_body(package), key->sign(package, true), ""},
      {"another key", "/package.exe", serve_body(package), other_key->sign(package),
       std::string(minisign_unexpected_key_id)},
      {"one changed byte", "/package.exe", serve_body(changed), signature, std::string(minisign_invalid_signature)},
      {"bad base64", "/package.exe", serve_body(package), "not*base64", std::string(minisign_invalid_encoding)},
      {"404", "/package.exe", Route([](const RecordedRequest&, StandInConnection&) { return answer(404, "gone"); }),
       signature, "Download request failed with status: 404 Not Found"},
      {"https redirect", "/moved.exe", Route([this](const RecordedRequest&, StandInConnection&) {
         return answer(307, "", {{"Location", url("/package.exe")}});
       }),
       signature, ""},
      {"http redirect", "/moved.exe", Route([port](const RecordedRequest&, StandInConnection&) {
         return answer(302, "", {{"Location", fmt::format("http://127.0.0.1:{}/package.exe", port)}});
       }),
       signature, "error following redirect for url (", true},
      {"oversized Content-Length", "/package.exe", serve_body(package, {{"Content-Length", "4097"}}), signature,
       limit_text},
      {"endless chunked body", "/package.exe",
       Route([](const RecordedRequest&, StandInConnection& conn) { return endless_body(conn); }), signature,
       limit_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the case's own route: the https redirect needs the real package at this
    // path, while cases that use /package.exe themselves overwrite it on the next line.
    serve("/package.exe", 200, package);
    route(c.path, c.route);
    auto built = builder().max_package_size(4096).build();
    const auto result = built->download(release_for(url(c.path), c.signature));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, package);
    } else if (c.error_is_prefix) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// The signature is valid for the package, so the address alone causes the refusal, and the empty
// request list shows that it comes before anything is fetched.
TEST_F(UpdaterTest, APlainHttpPackageAddressIsRefusedUnfetched) {
  const std::string address = fmt::format("http://127.0.0.1:{}/package.exe", server->port());
  const auto result = updater().download(release_for(address, signature));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the update download URL " + address + " does not use the `https` protocol");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdaterTest, TheDefaultPackageLimitIsAdvertisedAndEnforced) {
  // Only the header claims one byte over the limit. The body is the small package, so the default
  // limit is tested without sending half a gigabyte.
  serve("/package.exe", 200, package, {{"Content-Length", std::to_string(max_package_bytes + 1)}});
  const auto result = updater().download(release_for(url("/package.exe"), signature));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), fmt::format("the update package is larger than {} bytes", max_package_bytes));
  EXPECT_EQ(max_package_bytes, 512u * 1024 * 1024);
}

// Collects what the install callbacks did, in order, so that the test can compare the sequence as
// well as the effects.
struct InstallRun {
  std::vector<std::string> events;
  std::optional<int> exit_status;
};

// Nothing is served here: install() works on the bytes it is handed and checks their signature
// itself.
TEST_F(UpdaterTest, InstallWritesTheSetupProgramRunsTheHookAndExits) {
  InstallRun run;
  // Earlier tests may have added launches, so the counts below are relative to this one.
  const auto launches_before = platform::recorded_installer_launches().size();
  auto built = builder()
                   .on_before_exit([&] {
                     run.events.push_back(fmt::format(
                         "hook after {} launches", platform::recorded_installer_launches().size() - launches_before));
                   })
                   .exit_process([&](int status) {
                     run.events.push_back("exit");
                     run.exit_status = status;
                   })
                   .build();
  ASSERT_TRUE(built.has_value());
  const auto result = built->install(release_for(url("/package.exe"), signature), package);
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ(run.events, (std::vector<std::string>{"hook after 0 launches", "exit"}));
  // Comparing the optional with 0 also fails when the exit callback was not called.
  EXPECT_EQ(run.exit_status, 0);
  const auto launches = platform::recorded_installer_launches();
  ASSERT_EQ(launches.size(), launches_before + 1);
  const auto& launch = launches.back();
  // Passive over the installed copy, then the program started again with this process's own arguments.
  std::vector<std::string> expected{"/P", "/UPDATE", "/R", "/ARGS"};
  const auto own = platform::process_arguments();
  ASSERT_FALSE(own.empty());
  // The first argument is the program itself and is skipped. The check above makes begin() + 1
  // valid.
  expected.insert(expected.end(), own.begin() + 1, own.end());
  EXPECT_EQ(launch.arguments, expected);
  const std::filesystem::path file = launch.file;
  EXPECT_EQ(file.extension(), ".exe");
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("murmia-update-"));
  // Compared as folder names ending in a separator: Windows gives the temporary folder with one.
  EXPECT_EQ(file.parent_path().parent_path() / "", std::filesystem::temp_directory_path() / "");
  // The file is still there after install() returns, as the setup program would have to read it.
  // The test therefore removes the folder itself.
  EXPECT_EQ(testing::read_file(file), package);
  std::filesystem::remove_all(file.parent_path());
}

TEST_F(UpdaterTest, AWindowsInstallerPackageGoesThroughMsiexec) {
  // Eight header bytes and 600 zeros are enough to be taken as an installer package, so install()
  // does not need a complete one. The fixture's signature does not cover these bytes, hence the
  // new one below.
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0');
  std::optional<int> exit_status;
  auto built = builder().exit_process([&](int status) { exit_status = status; }).build();
  ASSERT_TRUE(built->install(release_for(url("/package.msi"), key->sign(msi)), msi).has_value());
  // The newest launch is last, and the successful install above guarantees that there is one.
  const auto launch = platform::recorded_installer_launches().back();
  EXPECT_EQ(launch.file, "msiexec.exe");
  // Checked before the arguments are indexed. The package file is the second argument here, not
  // the launched file, which is msiexec.exe.
  ASSERT_EQ(launch.arguments.size(), 3u);
  EXPECT_EQ(launch.arguments[0], "/i");
  EXPECT_EQ(std::filesystem::path(launch.arguments[1]).extension(), ".msi");
  EXPECT_EQ(testing::read_file(launch.arguments[1]), msi);
  EXPECT_EQ(exit_status, 0);
  std::filesystem::remove_all(std::filesystem::path(launch.arguments[1]).parent_path());
}

// Each refusal must come before any outside effect: no hook, no exit and no launch, so the running
// program simply carries on.
TEST_F(UpdaterTest, AnInstallThatFailsStartsNothing) {
  const std::string zip = "PK\x03\x04" + std::string(100, 'z');
  struct Case {
    const char* name;
    std::string bytes;
    std::string sig;
    std::string error;
  };
  // The first two rows are signed correctly and fail only on the kind of file; "M" is also shorter
  // than the two-byte marker. The last two begin with MZ and fail only on the signature, which
  // shows that install() verifies again and does not rely on download().
  const Case cases[] = {
      {"neither MZ nor a compound file", zip, key->sign(zip), std::string(invalid_binary_text)},
      {"one byte", "M", key->sign("M"), std::string(invalid_binary_text)},
      {"another key", package, other_key->sign(package), std::string(minisign_unexpected_key_id)},
      {"changed after the download", package + "!", signature, std::string(minisign_invalid_signature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case starts from zero.
    int hooks = 0;
    int exits = 0;
    const auto launches_before = platform::recorded_installer_launches().size();
    auto built = builder().on_before_exit([&] { ++hooks; }).exit_process([&](int) { ++exits; }).build();
    const auto result = built->install(release_for(url("/package.exe"), c.sig), c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(platform::recorded_installer_launches().size(), launches_before);
  }
}

// launch_installer() takes its configuration as an argument, so a null pointer means no test
// switch, whatever the suite above has set.
TEST(InstallerLaunchTest, WithoutTheTestSwitchNothingCanRunTheSetupProgram) {
  const auto result = platform::launch_installer({"/tmp/x/setup.exe", {"/P", "/UPDATE"}}, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no application is associated with the installer");
  // A test that asks for the real start gets what the real start answers here, and nothing is recorded.
  platform::TestConfig config;
  config.values["installer_launch"] = "shell";
  // The attempt fails, and the count must stay as it was: only the "record" setting is expected to
  // add to the list.
  const auto launches_before = platform::recorded_installer_launches().size();
  const auto shell = platform::launch_installer({"/tmp/x/setup.exe", {"/P", "/UPDATE"}}, &config);
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error(), "no application is associated with the installer");
  EXPECT_EQ(platform::recorded_installer_launches().size(), launches_before);
}

TEST(InstallerLaunchTest, TheTestCommandIsStartedWithTheFileAndArguments) {
  testing::TempDir dir;
  const auto out = dir / "launched.txt";
  platform::TestConfig config;
  // After -c and the script, sh takes the next word as $0, here the output path, and the file and
  // its arguments follow as $1 onwards. Quoting "$@" keeps the space in "/tmp/a b" intact. Writing
  // to a .tmp file and renaming it means that the output exists only once it is complete.
  config.values["installer_launch"] = {"/bin/sh", "-c", "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                                       out.string()};
  ASSERT_TRUE(platform::launch_installer({"/tmp/a b/setup.exe", {"/P", "/UPDATE"}}, &config).has_value());
  // The command runs on its own after launch_installer() has returned, so its output is polled for
  // every 10 ms. If it does not appear by the deadline, the comparison below fails and the test
  // does not hang.
  const auto deadline = std::chrono::steady_clock::now() + platform::probes::hang_guard;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::read_file(out), "/tmp/a b/setup.exe\n/P\n/UPDATE\n");

  // A program that does not exist is reported by launch_installer() itself, so the caller learns
  // of it without waiting for output.
  config.values["installer_launch"] = {(dir / "no-such-program").string()};
  const auto missing = platform::launch_installer({"/tmp/setup.exe", {}}, &config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The system cannot find the file specified.");
}

TEST(UpdaterConfigTest, TheTestSwitchAloneReplacesEndpointAndKey) {
  // With no test configuration the built-in endpoints come back unchanged. With one, the single
  // test endpoint replaces the whole list and is not added to it, so the built-in address is no
  // longer tried.
  const ui_config::UpdaterConfig built_in{{"https://releases.example/latest.json"}, "KEY"};
  EXPECT_EQ(effective_updater_config(built_in, nullptr).endpoints, built_in.endpoints);
  platform::TestConfig config;
  config.values = {{"updater_endpoint", "https://127.0.0.1:1/latest.json"}, {"updater_pubkey", "TESTKEY"}};
  const auto replaced = effective_updater_config(built_in, &config);
  EXPECT_EQ(replaced.endpoints, std::vector<std::string>{"https://127.0.0.1:1/latest.json"});
  EXPECT_EQ(replaced.pubkey, "TESTKEY");
}

}  // namespace
}  // namespace murmia::updates
