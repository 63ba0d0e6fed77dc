// What the benches that talk to the provider stand-in set up first: warnings and errors only in the log, a
// credential store of their own with the OpenRouter key in it, and the store taken away again however the bench
// ends.
#pragma once

#include <memory>
#include <string_view>

#include "platform/log.h"
#include "platform/testing/credential_probe.h"
#include "settings_model/app_settings.h"
#include "transcription/api_keys.h"

namespace murmia::bench {

class ProviderKey {
 public:
  ProviderKey() {
    log::set_filter([](log::Level level, std::string_view) { return level <= log::Level::warn; });
    platform::probes::install_credentials(credentials_);
    stored_ =
        static_cast<bool>(transcription::store_provider_api_key(settings::TranscriptionProvider::openrouter, "sk-b"));
  }
  ~ProviderKey() { platform::probes::install_credentials(nullptr); }
  ProviderKey(const ProviderKey&) = delete;
  ProviderKey& operator=(const ProviderKey&) = delete;

  // Whether the key was stored; a bench without it has nothing to measure.
  bool stored() const { return stored_; }

 private:
  std::shared_ptr<platform::probes::Credentials> credentials_ = std::make_shared<platform::probes::Credentials>();
  bool stored_ = false;
};

}  // namespace murmia::bench
