/*
 * Copies the comparison record for the page, clears it and lists the audio files it names. The
 * first two functions lock nothing: ComparisonState calls them while it holds the record's lock,
 * which compare_protected_names takes itself.
 */
#include "app/session/comparison_state.h"

#include <limits>

#include "platform/path_text.h"

namespace murmia::session {

CompareState snapshot_compare_state(CompareState& state) {
  if (state.revision != std::numeric_limits<std::uint64_t>::max()) ++state.revision;
  // Copied field by field, so a field added to CompareState reaches the page only when it is added
  // here too.
  CompareState copy;
  copy.revision = state.revision;
  copy.recording = state.recording;
  copy.running = state.running;
  copy.nonce = state.nonce;
  copy.listen_path = state.listen_path;
  copy.stt_path = state.stt_path;
  copy.run_id = state.run_id;
  copy.slots = state.slots;
  return copy;
}

void clear_compare_state(CompareState& state) {
  state.slots.clear();
  state.listen_path.reset();
  state.stt_path.reset();
  state.run_id.reset();
  state.recording = false;
  state.running = false;
}

std::vector<std::string> ComparisonState::compare_protected_names() {
  std::vector<std::string> names;
  auto compare = compare_.lock();
  for (const auto* path : {&compare->listen_path, &compare->stt_path}) {
    if (!*path) continue;
    std::string name = platform::display_path(platform::path_of_name(**path).filename());
    if (!name.empty()) names.push_back(std::move(name));
  }
  // A new clip resets both paths, so until its commit only the number names its files: 7 gives
  // model-compare.7.listen.wav, .stt.wav and .raw.wav. Zero adds no names.
  if (compare->nonce != 0) {
    const std::string n = std::to_string(compare->nonce);
    for (const char* kind : {".listen.wav", ".stt.wav", ".raw.wav"}) names.push_back("model-compare." + n + kind);
  }
  if (compare->run_id) names.push_back("model-compare." + *compare->run_id + ".stt.wav");
  return names;
}

}  // namespace murmia::session
