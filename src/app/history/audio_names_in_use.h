// Bare audio file names ("model-compare.3.listen.wav.tmp") that retention, the orphan clean-up and the history clear
// must leave alone while an operation writes or reads them. Always bare names: the removers compare bare names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/session/app_context_fwd.h"

namespace murmia::app_history {

// Holds a set of names in `audio_files_in_use` and gives them back when it goes, however the operation ends.
class AudioNamesInUse {
 public:
  AudioNamesInUse(AudioNamesInUse&& other) noexcept;
  AudioNamesInUse& operator=(AudioNamesInUse&& other) noexcept;
  AudioNamesInUse(const AudioNamesInUse&) = delete;
  AudioNamesInUse& operator=(const AudioNamesInUse&) = delete;
  ~AudioNamesInUse();

  // Gives the names back now.
  void release();

  const std::vector<std::string>& names() const { return names_; }

 private:
  friend std::optional<AudioNamesInUse> reserve_audio_names(session::AppContext& ctx, std::vector<std::string> names);
  AudioNamesInUse(session::AppContext& ctx, std::vector<std::string> names) : ctx_(&ctx), names_(std::move(names)) {}

  session::AppContext* ctx_;
  std::vector<std::string> names_;
};

// Puts every name in at once, or none: an empty optional when any of them is already held by someone else.
// A name repeated in `names` counts once.
std::optional<AudioNamesInUse> reserve_audio_names(session::AppContext& ctx, std::vector<std::string> names);

}  // namespace murmia::app_history
