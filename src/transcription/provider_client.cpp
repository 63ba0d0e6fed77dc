/*
 * Chooses the API base that a provider's requests go to.
 */
#include "transcription/provider_client.h"

namespace murmia::transcription {

// The view points into endpoints, which must outlive it. Every provider other than openai gets the
// OpenRouter base.
std::string_view provider_api_base(const ProviderEndpoints& endpoints, TranscriptionProvider provider) {
  return provider == TranscriptionProvider::openai ? endpoints.openai_api_base : endpoints.openrouter_api_base;
}

}  // namespace murmia::transcription
