/*
 * Admits transcriptions and deletes the audio files a recording leaves behind. A slot is granted
 * only when no comparison is busy and the usage load leaves room for a full run of attempts.
 * Cleanup is best effort: a failed removal is logged and the remaining files are still tried.
 */
#include "app/session/slots.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "history/audio_file.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"

namespace murmia::session {
namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  // Compares against the room left above b, so the test itself cannot overflow.
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  // The check for zero keeps the division valid; a zero factor falls through to a product of 0.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

}  // namespace

Result<void> reserve_transcription_slot(AppContext& ctx, const RecordingId& recording_id) {
  if (ctx.comparison().compare_busy()) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  // Room is counted for the running transcriptions plus this one, each at its maximum number of
  // attempts. With 5 queued and 2 running, the need is 5 + 3 * max_attempts_per_run. Saturation
  // keeps a huge load from wrapping to a small need that would fit.
  const auto claim = ctx.recordings().claim_transcription_if(recording_id, [](RecordingWork::UsageLoad load) {
    const std::size_t need =
        saturating_add(load.queued, saturating_mul(max_attempts_per_run, saturating_add(load.running, 1)));
    return need <= usage_recovery_capacity;
  });
  if (claim == RecordingWork::TranscriptionClaim::refused) {
    return std::unexpected(storage_failed("usage journal recovery is pending"));
  }
  if (claim == RecordingWork::TranscriptionClaim::already_running) {
    return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  }
  return {};
}

void remove_discarded_audio(const std::filesystem::path& path) {
  auto removed = platform::sys_fs().remove_file(path);
  if (!removed) {
    log::warn(log_target, "remove discarded audio", {{"error", removed.error().text}, {"file", platform::display_path(path)}});
  }
}

void remove_capture_temp_file(const std::filesystem::path& path) {
  if (path.empty()) return;
  remove_discarded_audio(path);
  auto temporary = path;
  // Only the last extension is replaced, so a name ending in .raw.wav becomes .raw.wav.tmp.
  temporary.replace_extension("wav.tmp");
  remove_discarded_audio(temporary);
}

void remove_recording_audio_files(const std::filesystem::path& audio_dir, const RecordingId& recording_id) {
  // File names are built from the canonical text, so an id without one removes nothing.
  const auto id = history::canonical_uuid_text(recording_id);
  if (!id) {
    log::warn(log_target, "skip cleanup for invalid recording id", {{"recording_id", recording_id}});
    return;
  }
  static constexpr std::array<std::string_view, 4> suffixes = {".raw.wav", ".processed.wav", ".raw.stt.wav",
                                                               ".processed.stt.wav"};
  for (auto suffix : suffixes) remove_capture_temp_file(audio_dir / fmt::format("{}{}", *id, suffix));

  // Names with a delete-pending marker vary and cannot be built from the suffixes, so they are
  // searched for.
  auto entries = platform::sys_fs().read_dir(audio_dir);
  if (!entries) {
    log::warn(log_target, "list pending cancelled audio cleanup",
              {{"error", entries.error().text}, {"path", platform::display_path(audio_dir)}});
    return;
  }
  // The dot ends the id, so the match covers the whole id and not just the start of a longer name.
  const std::string prefix = *id + ".";
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(prefix) && entry.name.find(".murmia-delete-pending-") != std::string::npos) {
      remove_discarded_audio(audio_dir / platform::path_of_name(entry.name));
    }
  }
}

}  // namespace murmia::session
