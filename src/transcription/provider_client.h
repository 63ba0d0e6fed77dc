// The shared HTTPS client as the provider requests use it: handed together with the provider bases it sends to.
// The program's bases are fixed; only tests hand other ones (a loopback stand-in's).
#pragma once

#include <string>
#include <string_view>

#include "http/http_client.h"
#include "platform/build_info.h"
#include "settings_model/app_settings.h"

namespace murmia::transcription {

using platform::Duration;
using settings::TranscriptionProvider;

// Where provider traffic goes.
struct ProviderEndpoints {
  std::string openrouter_api_base = "https://openrouter.ai/api/v1";
  std::string openai_api_base = "https://api.openai.com/v1";
  std::string openrouter_site = "https://openrouter.ai";
};

// The project page (sent to OpenRouter as "HTTP-Referer") is a build fact.
using platform::project_page_url;

struct ProviderClient {
  http::HttpClient http;
  ProviderEndpoints endpoints;
};

// The API base of `provider`: the program's fixed base, or a test's stand-in.
std::string_view provider_api_base(const ProviderEndpoints& endpoints, TranscriptionProvider provider);

}  // namespace murmia::transcription
