/*
 * Reserves a sorted, duplicate-free set of names in the context's shared table and ties it to one
 * owner. The context pointer doubles as the ownership mark: moving or releasing nulls it, so the
 * names are given back once. The context must outlive the owner.
 */
#include "app/history/audio_names_in_use.h"

#include "app/session/app_context.h"

#include <algorithm>
#include <utility>

namespace murmia::app_history {

AudioNamesInUse::AudioNamesInUse(AudioNamesInUse&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), names_(std::move(other.names_)) {}

AudioNamesInUse& AudioNamesInUse::operator=(AudioNamesInUse&& other) noexcept {
  if (this != &other) {
    // The names held so far go back before the other set is taken over, or they would stay
    // reserved.
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

AudioNamesInUse::~AudioNamesInUse() { release(); }

void AudioNamesInUse::release() {
  if (!ctx_) return;
  ctx_->aux().release_audio_files(names_);
  ctx_ = nullptr;
  names_.clear();
}

std::optional<AudioNamesInUse> reserve_audio_names(session::AppContext& ctx, std::vector<std::string> names) {
  // std::unique drops only neighbouring duplicates, so the names must be sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!ctx.aux().reserve_audio_files(names)) return std::nullopt;
  return AudioNamesInUse(ctx, std::move(names));
}

}  // namespace murmia::app_history
