/*
 * Deletes cancelled recordings and keeps trying when storage fails. One pass marks the row,
 * removes the audio and then the rows; the retry loop repeats that pass and trusts only its own
 * check of the database and the folder, not the pass's answer. A shared set of ids allows one
 * retry thread per recording, so each way out of a retry has to give the id back.
 */
#include "app/history/cancelled_cleanup.h"

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "app/session/recording_row.h"
#include "history/audio_file.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::app_history {
namespace {

constexpr std::array<std::string_view, 8> audio_suffixes = {
    ".raw.wav",     ".processed.wav",     ".raw.stt.wav",     ".processed.stt.wav",
    ".raw.wav.tmp", ".processed.wav.tmp", ".raw.stt.wav.tmp", ".processed.stt.wav.tmp"};

constexpr std::string_view staged_marker = ".murmia-delete-pending-";

// Thins out repeated log lines: a power of two has a single bit set, so 4 & 3 is 0 while 6 & 5 is
// 4. Attempts 1, 2, 4 and 8 are logged.
bool is_power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Gives the claim back; until then spawn_cancelled_cleanup_retry refuses to start another thread
// for this id.
void forget_retry(const CleanupRetryContext& context) { context.retry_ids->release(context.recording_id); }

// One attempt of the retry thread: true when the recording is verifiably gone.
bool retry_attempt(const CleanupRetryContext& context, std::uint32_t attempt) {
  auto store = history::open_history_database(context.database_path);
  if (!store) {
    if (is_power_of_two(attempt)) {
      log::error(
          session::log_target, "retry opening history to delete cancelled recording",
          {{"error", error_kind_message(store.error())}, {"recording_id", context.recording_id}, {"attempt", attempt}});
    }
    return false;
  }
  (void)cleanup_cancelled_recording(*store, context.audio_dir, context.recording_id);
  // The pass's own answer is ignored. Success needs a lookup that works and finds no row, then a
  // folder check; a failed lookup counts as not gone.
  auto found = history::find_recording(*store, context.recording_id);
  if (!found || found->has_value()) return false;
  return cancelled_audio_verified_clean(context.audio_dir, context.recording_id);
}

}  // namespace

bool cleanup_cancelled_recording(history::HistoryStore& history, const std::filesystem::path& audio_dir,
                                 const RecordingId& recording_id) {
  auto marked = session::mark_dictation_cancelled(history, recording_id);
  if (marked) {
    if (auto removed = history::remove_recording_audio(audio_dir, recording_id); !removed) {
      log::warn(session::log_target, "cancelled audio cleanup remains pending",
                {{"error", error_kind_message(removed.error())}, {"recording_id", recording_id}});
      // Leaving with the tombstone in place lets a later pass find the recording again; deleting
      // the row first would lose track of the audio.
      return false;
    }
    if (auto deleted = history::delete_recording_rows(history, recording_id); !deleted) {
      log::warn(session::log_target, "cancelled tombstone deletion remains pending",
                {{"error", error_kind_message(deleted.error())}, {"recording_id", recording_id}});
      return false;
    }
    return true;
  }
  const std::string error = error_kind_message(marked.error());
  // Marking failed, which alone does not tell whether a row exists. The lookup separates the
  // cases: unknown or still present leaves the audio alone, absent allows its removal.
  auto found = history::find_recording(history, recording_id);
  if (!found) {
    log::error(session::log_target, "could not verify cancelled history before audio cleanup",
               {{"error", error}, {"check_error", error_kind_message(found.error())}, {"recording_id", recording_id}});
    return false;
  }
  if (found->has_value()) {
    log::error(session::log_target, "could not sanitize cancelled history before audio cleanup",
               {{"error", error}, {"recording_id", recording_id}});
    return false;
  }
  // No row refers to the audio any more.
  if (auto removed = history::remove_recording_audio(audio_dir, recording_id); !removed) {
    log::warn(session::log_target, "cancelled audio cleanup remains pending after history deletion",
              {{"error", error_kind_message(removed.error())}, {"recording_id", recording_id}});
    return false;
  }
  return true;
}

bool cancelled_audio_verified_clean(const std::filesystem::path& audio_dir, const RecordingId& recording_id) {
  // Files are written under the canonical form of the id, so a braced or upper-case id must be looked up as that.
  const auto id = history::canonical_uuid_text(recording_id);
  if (!id) return false;
  auto& fs = platform::sys_fs();
  for (auto suffix : audio_suffixes) {
    // Links are not followed, so even a dangling symbolic link under one of these names counts as
    // a leftover.
    auto meta = fs.metadata(audio_dir / fmt::format("{}{}", *id, suffix), platform::Follow::no);
    // Only ENOENT proves absence; any other error, such as a denied access, leaves the question
    // open and answers false.
    if (meta || meta.error().code != ENOENT) return false;
  }
  auto entries = fs.read_dir(audio_dir);
  if (!entries) return entries.error().code == ENOENT;
  // Staged copies carry the marker inside their name, so the exact names above cannot find them.
  // The dot ends the id, which keeps the prefix from matching a longer name that merely starts
  // with it.
  const std::string prefix = *id + ".";
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(prefix) && entry.name.find(staged_marker) != std::string::npos) return false;
  }
  return true;
}

void spawn_cancelled_cleanup_retry(session::AppContext& ctx, const RecordingId& recording_id) {
  CleanupRetryContext context{ctx.data_dir / "history.sqlite", ctx.audio_dir(), recording_id,
                              ctx.recordings().cleanup_retry_ids()};
  if (!context.retry_ids->claim(context.recording_id)) return;
  // The closure copies the context, including the shared pointer to the id set, so the detached
  // thread does not depend on ctx staying alive.
  auto started = platform::spawn(platform::ThreadOptions{}, [context] { retry_cancelled_cleanup(context); });
  if (started) {
    started->detach();
    return;
  }
  // Without its thread the id must not stay marked as running, or no later pass could start one.
  forget_retry(context);
  log::error(session::log_target, "could not start cancelled recording cleanup retry",
             {{"error", started.error().text}, {"recording_id", context.recording_id}});
}

void retry_cancelled_cleanup(CleanupRetryContext context) {
  platform::Duration delay = std::chrono::milliseconds(100);
  constexpr platform::Duration delay_cap = std::chrono::seconds(30);
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (retry_attempt(context, attempt)) {
      forget_retry(context);
      return;
    }
    if (is_power_of_two(attempt)) {
      log::warn(session::log_target, "retry deleting cancelled recording after storage failure",
                {{"recording_id", context.recording_id}, {"attempt", attempt}});
    }
    // Tested before the sleep, so the last attempt is not followed by a wait. With 8 attempts
    // there are 7 waits, 100 ms up to 6400 ms, 12.7 s in all and below the 30 s cap.
    if (attempt >= cleanup_retry_attempts) {
      log::error(session::log_target, "cancelled recording cleanup remains pending; periodic maintenance will retry",
                 {{"recording_id", context.recording_id}, {"attempt", attempt}});
      // The id is given back even though the recording remains, so that a later pass can claim it
      // and start again.
      forget_retry(context);
      return;
    }
    platform::sys_clock().sleep_for(delay);
    delay = std::min(delay * 2, delay_cap);
  }
}

}  // namespace murmia::app_history
