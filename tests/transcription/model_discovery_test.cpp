// Discovery, the key tests and the warm-up against the provider stand-in.
#include "transcription/model_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/testing/credential_probe.h"
#include "support/deep_json.h"
#include "support/stand_in/provider_stand_in.h"
#include "transcription/api_keys.h"

namespace murmia::transcription {
namespace {

using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::RecordedRequest;
using testing::StandInConnection;
using testing::StandInResponse;

// The shared client, handed with provider bases on a stand-in.
Result<ProviderClient> provider_client(ProviderEndpoints endpoints, http::HttpClientOptions options = {}) {
  // A failed build is passed on with its own error, so the caller gets the client's failure and
  // the dereference below is reached only with a value.
  auto client = http::build_http_client(std::move(options));
  if (!client) return std::unexpected(client.error());
  return ProviderClient{std::move(*client), std::move(endpoints)};
}

// Every test starts with an empty credential store, because gtest builds a new fixture per test
// and SetUp installs that fixture's store. A test that needs a key must store it first; leaving it
// out is how the missing-key cases are set up.
class ProviderServices : public ::testing::Test {
 protected:
  void SetUp() override { platform::probes::install_credentials(store); }
  void TearDown() override { platform::probes::install_credentials(nullptr); }

  // Returns a factory rather than a client, so a test can count how often a client is really asked
  // for. The lambda copies the URL and the suffix but keeps a pointer to the fixture for the
  // counter, so it must not outlive the test. The suffix goes on the two API bases and not on the
  // third, bare one.
  ClientSource source_for(const ProviderStandIn& server, std::string suffix = "") {
    return [this, base = server.base_url(), suffix]() -> Result<ProviderClient> {
      ++client_requests;
      http::HttpClientOptions options;
      // The client gets the CA of the test certificates. The tests that aim at a refused port
      // leave the options at their defaults, since their connection ends before any handshake.
      options.ca_file = testing::TestCertificates::get().ca_file;
      return provider_client(ProviderEndpoints{base + "/api/v1" + suffix, base + "/v1" + suffix, base}, options);
    };
  }

  std::shared_ptr<platform::probes::Credentials> store = std::make_shared<platform::probes::Credentials>();
  // Goes up on each call of a source from source_for, before the client is built, so zero proves
  // that the code under test gave up without touching the source.
  int client_requests = 0;
};

TEST_F(ProviderServices, DiscoveryWalksTheAnswerInOrder) {
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openrouter, "or-key"));
  std::string answer;
  // The handler captures the answer by reference, so one server serves every case: the loop sets
  // the body, then makes the call that fetches it.
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) {
    return StandInResponse{200, {{"Content-Type", "application/json"}}, answer};
  });
  struct Case {
    std::string body;
    std::vector<DiscoveredModel> models;
  };
  // The first body has nine entries and yields five models. An entry without a string id is
  // skipped, a missing or non-string name falls back to the id, an empty name is kept, and a
  // repeated id stays as a second entry in its place. The other bodies are valid JSON without any
  // entries under "data" to list, which gives an empty list and not an error.
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"a/one","name":"One"},{"id":"a/two"},{"id":"a/three","name":""},{"id":5},{"name":"x"},"text",{},
                   {"id":"a/four","name":7},{"id":"a/one","name":"Again"}]})",
       {{"a/one", "One"}, {"a/two", "a/two"}, {"a/three", ""}, {"a/four", "a/four"}, {"a/one", "Again"}}},
      {R"({"data":[]})", {}},
      {R"([1,2])", {}},
      {R"("text")", {}},
      {R"({"models":[]})", {}},
      {R"({"data":{"id":"x"}})", {}},
  };
  for (const auto& c : cases) {
    answer = c.body;
    const auto models = discover_models(source_for(server));
    ASSERT_TRUE(models) << c.body;
    EXPECT_EQ(*models, c.models) << c.body;
  }
  // The cases differ only in the answer, so looking at the first recorded request is enough to
  // check what discovery sends.
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/models?output_modalities=transcription");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer or-key");
  EXPECT_EQ(seen[0].header("x-title"), "Murmia");
  // Only the presence of this header is checked; its value is left open.
  EXPECT_TRUE(seen[0].header("http-referer"));
  EXPECT_EQ(discovered_models_json({{"a", "b"}}).dump(), R"([{"id":"a","name":"b"}])");
}

TEST_F(ProviderServices, DiscoveryAndTestFailures) {
  // Status and body are captured by reference and changed between calls, so each expectation below
  // depends on the last values assigned above it.
  int status = 200;
  std::string body = R"({"data":[{"id":"openai/gpt-transcribe"}]})";
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) { return StandInResponse{status, {}, body}; });
  const auto model = [] { return std::string("openai/gpt-transcribe"); };

  // No key: nothing is sent, not even the client is asked for.
  EXPECT_EQ(discover_models(source_for(server)).error(), AppError(ErrorKind::InvalidApiKey));
  EXPECT_EQ(test_openrouter(source_for(server), model).error(), AppError(ErrorKind::InvalidApiKey));
  EXPECT_EQ(test_openai(source_for(server)).error(), AppError(ErrorKind::InvalidApiKey));
  EXPECT_EQ(client_requests, 0);
  EXPECT_TRUE(server.requests().empty());

  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openrouter, "or-key"));
  EXPECT_EQ(test_openrouter(source_for(server), model), "openai/gpt-transcribe");
  // The listed id differs from the wanted one only in case and is still no match: ids are compared
  // exactly, and the error's detail names the model that was asked for.
  EXPECT_EQ(test_openrouter(source_for(server), [] { return std::string("OpenAI/gpt-transcribe"); }).error(),
            AppError(ErrorKind::InvalidModel, "OpenAI/gpt-transcribe"));

  // Discovery reports each of these statuses as ProviderUnavailable, even 401. The OpenAI key test
  // differs here: it turns a 401 into InvalidApiKey.
  for (int s : {401, 302, 500}) {
    status = s;
    EXPECT_EQ(discover_models(source_for(server)).error(), AppError(ErrorKind::ProviderUnavailable)) << s;
  }
  status = 200;
  body = "not json";
  EXPECT_EQ(discover_models(source_for(server)).error(), AppError(ErrorKind::ResponseMalformed));
  body = std::string(discovery_body_limit + 1, ' ');
  EXPECT_EQ(discover_models(source_for(server)).error(), AppError(ErrorKind::ResponseMalformed));
  // The JSON text is 11 characters long, so padding it with the limit minus 11 spaces gives a body
  // of exactly the limit. Trailing blanks are valid JSON, so nothing but the size is being tried.
  body = R"({"data":[]})" + std::string(discovery_body_limit - 11, ' ');
  EXPECT_TRUE(discover_models(source_for(server)));  // exactly 8 MiB is read

  // A client that cannot be had is the command's failure.
  ClientSource broken = [] {
    return Result<ProviderClient>(std::unexpected(AppError(ErrorKind::ConnectionFailed, "x")));
  };
  // The OpenRouter key stored above is still there, so discovery gets as far as the source, and
  // the source's error comes back with kind and detail unchanged.
  EXPECT_EQ(discover_models(broken).error(), AppError(ErrorKind::ConnectionFailed, "x"));

  // Transport failures of discovery are ConnectionFailed with the whole chain.
  ClientSource refused = [] {
    const std::string base = fmt::format("https://127.0.0.1:{}", testing::refused_port());
    return provider_client(ProviderEndpoints{base, base, base});
  };
  const auto failed = discover_models(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::ConnectionFailed);
  // Only the start of the chain is compared. What follows the connect error is left open, and the
  // full text is printed if the check fails.
  EXPECT_TRUE(failed.error().detail().starts_with("error sending request: error trying to connect: tcp connect error"))
      << failed.error().detail();
}

// A model list nested deeper than any real one is a malformed answer, not a walk down a million levels; the same
// holds for the answer of the OpenAI key test.
TEST_F(ProviderServices, DeeplyNestedAnswersAreMalformed) {
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openrouter, "or-key"));
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openai, "oa-key"));
  std::string body;
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) { return StandInResponse{200, {}, body}; });
  for (const std::size_t depth : murmia::testing::deep_json_depths) {
    const std::string deep = murmia::testing::nested_arrays(depth);
    // Here the deep value sits in a field that discovery does not use, and in the second body it
    // is "data" itself. Both are refused, so the depth bound covers the whole document and not
    // just the parts that are read.
    body = R"({"data":[{"id":"a/one","name":"One","extra":)" + deep + "}]}";
    EXPECT_EQ(discover_models(source_for(server)).error(), AppError(ErrorKind::ResponseMalformed)) << depth;
    body = R"({"data":)" + deep + "}";
    EXPECT_EQ(discover_models(source_for(server)).error(), AppError(ErrorKind::ResponseMalformed)) << depth;
  }
  // The id is the expected one, so only the depth of "x" can make this answer malformed.
  body = R"({"id":"gpt-transcribe","x":)" + murmia::testing::nested_arrays(30'000) + "}";
  EXPECT_EQ(test_openai(source_for(server)).error(), AppError(ErrorKind::ResponseMalformed));
  // A list as deep as the bound allows is still read.
  body = R"({"data":[{"id":"a/one","extra":)" + murmia::testing::nested_arrays(125) + "}]}";
  // The 125 arrays lie inside the outer object, the data array and the model object, which makes
  // 128 levels in all.
  const auto models = discover_models(source_for(server));
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<DiscoveredModel>{{"a/one", "a/one"}}));
}

TEST_F(ProviderServices, OpenAiKeyTest) {
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openai, "oa-key"));
  int status = 200;
  std::string body;
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) { return StandInResponse{status, {}, body}; });
  struct Case {
    int status;
    std::string body;
    Result<std::string> expected;
  };
  // Success needs a 200 and an object whose id is exactly the model asked for: a longer id with
  // the same beginning, a numeric id or an array are all malformed. For the other statuses the
  // status decides, so the 429 is RateLimited even though its body speaks of a quota.
  const std::vector<Case> cases = {
      {200, R"({"id":"gpt-transcribe","object":"model","owned_by":"openai"})", std::string("gpt-transcribe")},
      {200, R"({"id":"gpt-transcribe-2"})", std::unexpected(AppError(ErrorKind::ResponseMalformed))},
      {200, R"({"id":1})", std::unexpected(AppError(ErrorKind::ResponseMalformed))},
      {200, R"(["gpt-transcribe"])", std::unexpected(AppError(ErrorKind::ResponseMalformed))},
      {200, std::string(openai_test_body_limit + 1, ' '), std::unexpected(AppError(ErrorKind::ResponseMalformed))},
      {401, "", std::unexpected(AppError(ErrorKind::InvalidApiKey))},
      {429, R"({"error":{"code":"insufficient_quota"}})", std::unexpected(AppError(ErrorKind::RateLimited))},
      {404, "", std::unexpected(validation_failed("HTTP 404"))},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    // The cut to 40 characters keeps the oversized body out of the failure message.
    EXPECT_EQ(test_openai(source_for(server)), c.expected) << c.status << " " << c.body.substr(0, 40);
  }
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/v1/models/gpt-transcribe");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer oa-key");
  // The title and referer headers that go with the OpenRouter request must not appear on the
  // OpenAI one.
  EXPECT_EQ(seen[0].header("x-title"), std::nullopt);
  EXPECT_EQ(seen[0].header("http-referer"), std::nullopt);
}

// Collects the warm-up's log lines as "LEVEL message" while it exists. The sink and filter are
// global to the log, so create it before the call under test and keep no more than one alive at a
// time.
class PrewarmLog {
 public:
  PrewarmLog() {
    // Lets every level through, because the lines the tests look for are logged at DEBUG.
    log::set_filter([](log::Level, std::string_view) { return true; });
    log::set_sink([this](const log::Record& r) {
      if (r.message.starts_with("openrouter prewarm")) {
        std::lock_guard lock(mutex);
        lines.emplace_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
      }
    });
  }
  ~PrewarmLog() {
    // The sink holds a pointer to this object, so it has to go before the mutex and the lines are
    // destroyed.
    log::set_sink({});
    log::set_filter({});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(ProviderServices, WarmUpAsksHeadThenGetOnlyWhenRefused) {
  struct Case {
    int head_status;
    std::vector<std::string> targets;
    std::string logged_status;
  };
  // Any answer to HEAD shows that the connection stands, so 200 and 401 end the warm-up. Only 405
  // and 501, where the method itself is refused, lead to a GET, and the logged status is then that
  // of the GET: 500 here.
  const std::vector<Case> cases = {
      {200, {"HEAD /api/v1/models"}, "status=200"},
      {401, {"HEAD /api/v1/models"}, "status=401"},
      {405, {"HEAD /api/v1/models", "GET /api/v1/models?output_modalities=transcription"}, "status=500"},
      {501, {"HEAD /api/v1/models", "GET /api/v1/models?output_modalities=transcription"}, "status=500"},
  };
  for (const auto& c : cases) {
    // Each case has its own server, so the recorded requests are those of this case alone.
    ProviderStandIn server([&](const RecordedRequest& q, StandInConnection&) {
      if (q.method == "HEAD") return StandInResponse{c.head_status, {}, ""};
      return StandInResponse{500, {}, std::string(300 * 1024, 'x')};  // over the drain limit: still ready
    });
    PrewarmLog log;
    // The base now ends in "/api/v1//", yet the expected targets have a single slash before
    // "models": trailing slashes of a base must be dropped before the path is added.
    auto client = source_for(server, "//")();
    ASSERT_TRUE(client);
    prewarm_openrouter_connection(*client);
    std::vector<std::string> targets;
    for (const auto& q : server.requests()) {
      targets.push_back(q.method + " " + q.target);
      EXPECT_EQ(q.header("authorization"), std::nullopt);
    }
    EXPECT_EQ(targets, c.targets);
    ASSERT_EQ(log.lines.size(), 1u);
    // The latency varies from run to run, so the comparison stops just before its value.
    EXPECT_TRUE(log.lines[0].starts_with("DEBUG openrouter prewarm ready " + c.logged_status + " latency_ms="))
        << log.lines[0];
  }
}

TEST_F(ProviderServices, WarmUpLogsTheCategoryOfAFailedGet) {
  PrewarmLog log;
  const std::string base = fmt::format("https://127.0.0.1:{}", testing::refused_port());
  auto client = provider_client(ProviderEndpoints{base, base, base});
  ASSERT_TRUE(client);
  // The warm-up hands no error back to its caller; a refused connection shows only as this single
  // DEBUG line, with the category that a refused TCP connect gets.
  prewarm_openrouter_connection(*client);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("DEBUG openrouter prewarm failed category=other latency_ms=")) << log.lines[0];
}

}  // namespace
}  // namespace murmia::transcription
