#include "app/history/audio_names_in_use.h"

#include <algorithm>
#include <utility>

namespace murmia::app_history {

AudioNamesInUse::AudioNamesInUse(AudioNamesInUse&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), names_(std::move(other.names_)) {}

AudioNamesInUse& AudioNamesInUse::operator=(AudioNamesInUse&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

AudioNamesInUse::~AudioNamesInUse() { release(); }

void AudioNamesInUse::release() {
  if (!ctx_) return;
  auto reserved = ctx_->aux().audio_files_in_use().lock();
  for (const auto& name : names_) reserved->erase(name);
  ctx_ = nullptr;
  names_.clear();
}

std::optional<AudioNamesInUse> reserve_audio_names(session::AppContext& ctx, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto reserved = ctx.aux().audio_files_in_use().lock();
  for (const auto& name : names) {
    if (reserved->contains(name)) return std::nullopt;
  }
  reserved->insert(names.begin(), names.end());
  return AudioNamesInUse(ctx, std::move(names));
}

}  // namespace murmia::app_history
