/*
 * Asks the providers which models they offer, and warms up the OpenRouter connection. The commands
 * that need a key load it first, then ask the ClientSource for a client, and only then send one
 * GET, whose body is read under a byte limit and parsed as JSON. Transport failures, refused
 * statuses and unusable bodies come back as AppErrors. The warm-up takes no key, tries HEAD before
 * GET, and leaves its result only in the debug log.
 */
#include "transcription/model_discovery.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/openai_cost.h"
#include "platform/log.h"
#include "platform/outside_json.h"
#include "platform/runtime.h"
#include "transcription/api_keys.h"
#include "transcription/provider_error.h"
#include "transcription/transcription_request.h"

namespace murmia::transcription {
namespace {

using http::HttpError;
using http::HttpRequest;
using http::read_limited_body;

// Keeps the whole error chain as the detail, which failure_category later searches to tell a
// certificate, timeout or reset failure apart.
AppError chain_failure(const HttpError& e) { return AppError(ErrorKind::ConnectionFailed, error_chain_text(e)); }

// A failed key load passes its own error on, while a missing key and an empty one both count as
// InvalidApiKey. On success the string is never empty.
Result<std::string> required_key(TranscriptionProvider provider) {
  auto key = load_provider_api_key(provider);
  if (!key) return std::unexpected(key.error());
  if (!*key || (*key)->empty()) return std::unexpected(AppError(ErrorKind::InvalidApiKey));
  return std::move(**key);
}

// Whole seconds and the rest are converted apart, and fractions of a millisecond are cut off:
// 2.345678 s gives 2 * 1000 + 345 = 2345.
std::uint64_t latency_ms(platform::Instant started) {
  const auto now = platform::sys_clock().now();
  // The result is unsigned, so a clock that reads earlier than the start must give 0 instead of
  // wrapping to a huge number.
  if (now < started) return 0;
  const auto d = now - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  if (s > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

}  // namespace

nlohmann::json discovered_models_json(const std::vector<DiscoveredModel>& models) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : models) {
    // Members are kept in key order, which is the required "id", "name".
    out.push_back(nlohmann::json{{"id", m.id}, {"name", m.name}});
  }
  return out;
}

// Only the answer's outer shape can make this fail. Once the body parses as JSON, entries that do
// not fit are skipped and the rest are kept.
Result<std::vector<DiscoveredModel>> discover_openrouter_models(const ProviderClient& client, std::string_view key) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(trim_trailing_slashes(client.endpoints.openrouter_api_base)) +
                "/models?output_modalities=transcription";
  request.headers = {{"Authorization", fmt::format("Bearer {}", key)},
                     {"HTTP-Referer", std::string(project_page_url)},
                     {"X-Title", std::string(openrouter_title)}};
  request.timeout = discovery_timeout;
  auto response = client.http.send(request);
  if (!response) return std::unexpected(chain_failure(response.error()));
  // The body of a refused request is not read, so a 401 and a 503 both end as ProviderUnavailable
  // here. test_openai sorts the statuses more finely.
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(AppError(ErrorKind::ProviderUnavailable));
  }
  auto body = read_limited_body(*response, discovery_body_limit);
  if (!body) {
    // An oversized body says something about the answer, not the connection, so it counts as
    // malformed. The inner error is dereferenced only after that case is ruled out.
    if (body.error().too_large()) return std::unexpected(AppError(ErrorKind::ResponseMalformed));
    return std::unexpected(chain_failure(*body.error().error));
  }
  const auto doc = platform::parse_outside_json(*body);
  if (doc.is_discarded()) return std::unexpected(AppError(ErrorKind::ResponseMalformed));
  std::vector<DiscoveredModel> models;
  // Text that is not JSON is an error, but valid JSON without a "data" array is an empty list. For
  // test_openrouter that means InvalidModel, not ResponseMalformed.
  if (!doc.is_object()) return models;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return models;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    // An entry without a text id is dropped, because the id is what the configured model is
    // compared with. An empty id is still accepted.
    if (id == entry.end() || !id->is_string()) continue;
    DiscoveredModel m;
    m.id = id->get<std::string>();
    const auto name = entry.find("name");
    m.name = name != entry.end() && name->is_string() ? name->get<std::string>() : m.id;
    models.push_back(std::move(m));
  }
  return models;
}

Result<std::vector<DiscoveredModel>> discover_models(const ClientSource& client) {
  auto key = required_key(TranscriptionProvider::openrouter);
  if (!key) return std::unexpected(key.error());
  // The source is called only once a key is at hand, so without one no client is asked for.
  auto c = client();
  if (!c) return std::unexpected(c.error());
  return discover_openrouter_models(*c, *key);
}

Result<std::string> test_openrouter(const ClientSource& client, const std::function<std::string()>& configured_model) {
  auto models = discover_models(client);
  if (!models) return std::unexpected(models.error());
  // The configured model is read after the discovery has answered, so a change made during the
  // request is the one tested.
  const std::string model = configured_model();
  for (const auto& m : *models) {
    if (m.id == model) return model;
  }
  // Carries the model as the detail, so the caller can tell which name was not found.
  return std::unexpected(AppError(ErrorKind::InvalidModel, model));
}

// Asks for one model by its path instead of listing them all, so a single small answer tests both
// the key and the access to that model.
Result<std::string> test_openai(const ClientSource& client) {
  auto key = required_key(TranscriptionProvider::openai);
  if (!key) return std::unexpected(key.error());
  auto c = client();
  if (!c) return std::unexpected(c.error());
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(trim_trailing_slashes(c->endpoints.openai_api_base)) + "/models/" +
                std::string(openai_transcription_model);
  request.headers = {{"Authorization", fmt::format("Bearer {}", *key)}};
  request.timeout = openai_test_timeout;
  auto response = c->http.send(request);
  if (!response) return std::unexpected(classify_transport_error(response.error()).error);
  const auto status = response->status();
  // The empty body leaves no phrases to match, so the status alone decides: 401 gives
  // InvalidApiKey, 404 gives RequestValidationFailed with the detail "HTTP 404".
  if (status < 200 || status > 299) return std::unexpected(classify_provider_error(status, std::nullopt, {}).error);
  auto body = read_limited_body(*response, openai_test_body_limit);
  // An oversized body and a broken read are not told apart here, unlike in the discovery.
  if (!body) return std::unexpected(AppError(ErrorKind::ResponseMalformed));
  const auto doc = platform::parse_outside_json(*body);
  if (doc.is_object()) {
    const auto id = doc.find("id");
    // A 2xx status is not enough: the answer must name the very model asked for. Anything else,
    // including a body that did not parse, falls through to ResponseMalformed.
    if (id != doc.end() && id->is_string() && id->get_ref<const std::string&>() == openai_transcription_model) {
      return std::string(openai_transcription_model);
    }
  }
  return std::unexpected(AppError(ErrorKind::ResponseMalformed));
}

std::string openrouter_models_page_url(const ProviderEndpoints& endpoints) {
  return std::string(trim_trailing_slashes(endpoints.openrouter_site)) + "/models?output_modalities=transcription";
}

std::expected<std::uint16_t, HttpError> send_prewarm_request(const http::HttpClient& client, std::string_view method,
                                                             const std::string& url) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.timeout = prewarm_timeout;
  auto response = client.send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  // The status is taken first and the result of reading the body is ignored, so an oversized or
  // broken body still counts as an answer.
  const auto status = response->status();
  (void)read_limited_body(*response, prewarm_body_limit);
  return status;
}

void prewarm_openrouter_connection(const ProviderClient& client) {
  const auto started = platform::sys_clock().now();
  const std::string base(trim_trailing_slashes(client.endpoints.openrouter_api_base));
  const std::string head_url = base + "/models";
  const std::string get_url = base + "/models?output_modalities=transcription";
  // 405 and 501 say that the server does not take HEAD, so GET is tried. Any other status, even
  // 401 or 500, counts as ready, since an answer shows that the connection works.
  if (auto head = send_prewarm_request(client.http, "HEAD", head_url); head && *head != 405 && *head != 501) {
    log::debug(openrouter_log_target, "openrouter prewarm ready status={} latency_ms={}", *head, latency_ms(started));
    return;
  }
  // The start time is not reset, so the latency logged from here on covers the failed HEAD as
  // well.
  auto get = send_prewarm_request(client.http, "GET", get_url);
  if (get) {
    log::debug(openrouter_log_target, "openrouter prewarm ready status={} latency_ms={}", *get, latency_ms(started));
    return;
  }
  const auto error = classify_transport_error(get.error()).error;
  log::debug(openrouter_log_target, "openrouter prewarm failed category={} latency_ms={}",
             failure_category_name(failure_category(error)), latency_ms(started));
}

// The client is taken by value and moved into the task, which may still run after this function
// and its caller have returned.
void spawn_openrouter_prewarm(ProviderClient client) {
  // Never awaited or cancelled: a dictation that ends meanwhile does not touch it.
  (void)platform::Runtime::global().spawn([client = std::move(client)] { prewarm_openrouter_connection(client); });
}

}  // namespace murmia::transcription
