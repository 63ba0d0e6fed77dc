// A running dictation's audio work done while it records: the capture hands each batch of the recording, as the
// raw file stores it, to a worker that runs the active preset's chain, the 16 kHz conversion and the silence
// compression and writes the processed and upload files under their temporary names. The pipeline then only
// waits for the tail and moves the files into place at the steps where it would otherwise compute them; when the
// stream is not usable (it failed, fell behind, or the run's settings snapshot selects another preset or other
// silence settings) it is discarded and the pipeline computes everything from the raw file as before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "audio/capture/capture_writer.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "settings_model/app_settings.h"

namespace murmia::session {

// Input the worker may be behind by before the stream gives up (the pipeline then does the work after the stop).
inline constexpr std::uint64_t dictation_stream_backlog_limit = 30ull * 48000;

class StreamedDictation {
 public:
  struct State;

  // Creates the two temporary files and the worker; none when either cannot be had.
  static std::shared_ptr<StreamedDictation> start(RecordingId recording_id, const settings::DspPreset& preset,
                                                  const settings::SilenceCompressionSettings& silence,
                                                  const std::filesystem::path& audio_dir);
  ~StreamedDictation();
  StreamedDictation(const StreamedDictation&) = delete;
  StreamedDictation& operator=(const StreamedDictation&) = delete;

  // What the capture feeds; it holds the stream's state, never the stream.
  std::shared_ptr<audio::CaptureTap> tap() const;
  const RecordingId& recording_id() const { return recording_id_; }
  bool made_with(const settings::DspPreset& preset, const settings::SilenceCompressionSettings& silence) const;

  // Waits for the worker to finish the tail; true when both files are complete and hold `raw_samples` samples of
  // input.
  bool wait_complete(std::uint64_t raw_samples);
  // Moves a complete file into place; the processed one is on the disk, data and name, when this succeeds.
  Result<void> commit_processed();
  Result<std::filesystem::path> commit_upload();
  // Stops the worker (it writes nothing more) and removes the temporary files not moved into place. Never waits.
  void discard();

  const std::filesystem::path& processed_path() const { return processed_path_; }
  // Input samples handed over and not yet processed.
  std::uint64_t backlog() const;

 private:
  StreamedDictation() = default;

  std::shared_ptr<State> state_;
  RecordingId recording_id_;
  settings::DspPreset preset_;
  settings::SilenceCompressionSettings silence_;
  std::filesystem::path processed_path_;
  bool processed_committed_ = false;
  bool upload_committed_ = false;
  bool discarded_ = false;
};

// The context's stream slot. Installing replaces (and discards) whatever it held; taking answers the stream only
// when it belongs to `recording_id`; dropping discards it when it does.
void install_dictation_stream(AppContext& ctx, std::shared_ptr<StreamedDictation> stream);
std::shared_ptr<StreamedDictation> take_dictation_stream(AppContext& ctx, const RecordingId& recording_id);
void drop_dictation_stream(AppContext& ctx, std::optional<std::string_view> recording_id = std::nullopt);

}  // namespace murmia::session
