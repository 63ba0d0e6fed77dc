// Model discovery and key tests for the settings page, and the OpenRouter connection warm-up. None of them
// sends audio, retries or changes any state; each answers once. The command layer wires them to the context
// (the key store, the shared client, the configured model).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_error.h"
#include "http/http_client.h"
#include "transcription/provider_client.h"

namespace murmia::transcription {

struct DiscoveredModel {
  std::string id;
  std::string name;  // the id again when the entry has no text "name"
  friend bool operator==(const DiscoveredModel&, const DiscoveredModel&) = default;
};

inline constexpr Duration discovery_timeout = std::chrono::seconds(8);
inline constexpr std::uint64_t discovery_body_limit = 8'388'608;
inline constexpr Duration openai_test_timeout = std::chrono::seconds(15);
inline constexpr std::uint64_t openai_test_body_limit = 65'536;
inline constexpr Duration prewarm_timeout = std::chrono::seconds(8);
inline constexpr std::uint64_t prewarm_body_limit = 262'144;

// [{"id", "name"}, ...] in the answer's order.
nlohmann::json discovered_models_json(const std::vector<DiscoveredModel>& models);

// Asks OpenRouter for the models that can transcribe, in the answer's order (nothing sorted or made unique).
Result<std::vector<DiscoveredModel>> discover_openrouter_models(const ProviderClient& client, std::string_view key);

// How the commands reach the shared client: called once, after the key was found.
using ClientSource = std::function<Result<ProviderClient>()>;

// `discover_models`: the stored OpenRouter key (none: InvalidApiKey, nothing sent), the client, the discovery.
Result<std::vector<DiscoveredModel>> discover_models(const ClientSource& client);
// `test_openrouter`: the discovery, then the configured model must be one of the ids (byte for byte).
Result<std::string> test_openrouter(const ClientSource& client, const std::function<std::string()>& configured_model);
// `test_openai`: asks OpenAI for "gpt-transcribe" with the stored OpenAI key.
Result<std::string> test_openai(const ClientSource& client);

// The OpenRouter catalogue page filtered to transcription models, for the opener.
std::string openrouter_models_page_url(const ProviderEndpoints& endpoints);

// One warm-up request without headers of its own: the answer's status (its body read and dropped), or the
// transport failure.
std::expected<std::uint16_t, http::HttpError> send_prewarm_request(const http::HttpClient& client,
                                                                   std::string_view method, const std::string& url);
// HEAD "{base}/models"; on 405, 501 or a transport failure a GET with the transcription query. Only logs.
void prewarm_openrouter_connection(const ProviderClient& client);
// Starts the warm-up on the runtime and lets it run on its own.
void spawn_openrouter_prewarm(ProviderClient client);

}  // namespace murmia::transcription
