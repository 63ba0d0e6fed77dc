// The history, statistics and storage pages' commands that need the shared context: the full list, one
// recording, the usage statistics, the stored audio for playback and its upload preview, and deleting the whole
// history. Each answers compact JSON text (the preview: the WAV bytes) or an AppError.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace murmia::app_history {

// The newest 200 listed recordings in full, as a JSON array.
Result<std::string> list_history(session::AppContext& ctx);
// The recording in full, or null. The id is looked up as given; a tombstone is answered like any row.
Result<std::string> get_recording(session::AppContext& ctx, const RecordingId& id);
// The range is read and checked before the history lock is taken; the query (its pruning included) runs under it.
Result<std::string> get_usage_statistics(session::AppContext& ctx, std::string_view start, std::string_view end);

// The recording's first usable audio file, processed before raw, as its canonical path; none when neither
// resolves. StorageFailed "not found" for an unknown id. The history lock is held for the lookup only.
Result<std::optional<std::filesystem::path>> resolve_recording_audio_path(session::AppContext& ctx,
                                                                          const RecordingId& id);
// The path's text (characters that cannot be shown become U+FFFD) as a JSON string, or null.
Result<std::string> recording_audio_url(session::AppContext& ctx, const RecordingId& id);

// The one preview that may be prepared in the whole process at a time. Taking never waits; the permit is free
// again when the last copy of the held token is dropped.
class AudioPreviewPermit {
 public:
  using Token = std::shared_ptr<void>;
  // None when a preview is being prepared already.
  static std::optional<Token> try_take();
};

// The stored file as the upload step would prepare it with these pause settings: a mono 16 kHz PCM16 WAV in
// memory. Blocking. The size limit is checked from the metadata before the header is read.
Result<std::vector<std::byte>> read_recording_wav(const std::filesystem::path& path, std::uint32_t max_pause_ms,
                                                  bool enabled);
// The command: takes the permit first ("another audio preview is being prepared"), resolves the file ("audio
// missing" when none), copies the pause settings and reads on `runtime`'s blocking pool, which keeps the permit
// until its read ends even when no one waits for it any more. The WAV bytes as a byte string.
Result<std::string> recording_api_audio(session::AppContext& ctx, platform::Runtime& runtime, const RecordingId& id);

struct DeleteAllOutcome {
  std::vector<std::string> deleted;  // ids whose rows went, newest first
  std::vector<std::string> failed;   // ids left in place or error texts, then the clean-up's failures
};

// {"deleted":[...],"failed":[...]}
std::string serialize_delete_all_outcome(const DeleteAllOutcome& outcome);

// Deletes every recording nothing protects, with its audio, under operation_lock. While no audio work is active
// the filter sample and preview files and the comparison clips go too, and `clear_comparison` forgets and
// publishes the comparison state (called with no lock held); otherwise "active audio samples" is reported. Then
// the usage of what was deleted is removed, or the usage statistics are reset when no listed recording is left
// and none was protected. "history://changed" goes out only when an outcome is answered; a database failure
// aborts the run with its StorageFailed, keeping what was done.
Result<DeleteAllOutcome> delete_all_recordings(const platform::AppHandle& app, session::AppContext& ctx,
                                               const std::function<void()>& clear_comparison);

}  // namespace murmia::app_history
