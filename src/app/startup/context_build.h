// Building the one context of the process: folders, settings, history, the recovery of the previous run and the
// shared HTTPS client, in that order. Runs on the main thread before any window exists; it publishes nothing and
// needs no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "http/http_client.h"
#include "transcription/provider_client.h"

namespace murmia::startup {

// Where the provider requests go and how the client trusts them; tests point both at a loopback stand-in. The
// connect timeout comes from the settings.
struct ContextBuildOptions {
  http::HttpClientOptions http_options = {};
  transcription::ProviderEndpoints provider_endpoints = {};
};

// The client's connect timeout for the setting in milliseconds; a value past what a duration holds is the longest
// duration.
platform::Duration connect_timeout_of(std::uint64_t connect_timeout_ms);

// Any failure the recovery cannot work around aborts: no context is built.
Result<std::shared_ptr<session::AppContext>> build_app_context(std::filesystem::path data_dir,
                                                               ContextBuildOptions options = {});

}  // namespace murmia::startup
