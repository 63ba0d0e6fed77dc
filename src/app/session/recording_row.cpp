/*
 * Keeps a recording's history row in step with its dictation: the insert, the saved capture, the
 * request, then the transcript or the failure, and later retries and recovery. Each update fills a
 * whole row in memory and hands it to the store. Functions given the context take the history lock
 * themselves; those given a store take none and use it as the caller holds it. Those that look a
 * row up through the context keep the lock until it is written back. Where the exit lock is needed
 * too, it comes before the history lock.
 */
#include "app/session/recording_row.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "app/session/slots.h"
#include "audio/wav_file.h"
#include "history/audio_file.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"

namespace murmia::session {
namespace {

history::SystemTime now_utc() { return platform::sys_clock().system_now(); }

// Every write that must change a row: none changed is the row gone.
Result<void> commit_existing(history::HistoryStore& store, const history::HistoryRecording& row,
                             std::string_view missing) {
  auto committed = history::commit_recording_update(store, row);
  if (!committed) return std::unexpected(committed.error());
  if (!*committed) return std::unexpected(storage_failed(std::string(missing)));
  return {};
}

// Changes the row in memory only; the caller commits it. Message and code come from the same kind,
// so they always describe one failure. Audio names, duration and any transcript stay as they were.
void mark_failed(history::HistoryRecording& row, ErrorKind kind) {
  row.status = history::RecordingStatus::failed;
  row.last_error_message = error_kind_message_ru(kind);
  row.last_error_code = std::string(error_code_name(kind));
  row.updated_at = now_utc();
}

// Leaves attempt_count and the error columns to the callers, which treat them differently: a first
// dictation sets the count outright, a retry keeps the larger one and may keep the error columns.
void fill_transcript(history::HistoryRecording& row, TranscriptColumns columns) {
  // One clock reading serves both columns, so completed_at and updated_at are equal on a row just
  // completed.
  const auto completed_at = now_utc();
  row.status = history::RecordingStatus::completed;
  row.transcript = std::move(columns.transcript);
  row.usage_json = std::move(columns.usage_json);
  row.cost = columns.cost;
  row.generation_id = std::move(columns.generation_id);
  row.latency_ms = columns.latency_ms;
  row.completed_at = completed_at;
  row.updated_at = completed_at;
}

bool is_plain_file(const std::filesystem::path& path) {
  // Links are not followed, so a symbolic link does not count as a plain file even when its target
  // is one.
  auto meta = platform::sys_fs().metadata(path, platform::Follow::no);
  return meta && meta->type == platform::FileType::regular;
}

// A stored name is kept while it names a regular file inside the audio folder, or its unfinished ".wav.tmp".
// Anything that is not a bare name in that folder counts as missing, so nothing outside it is ever examined.
void clear_missing_audio(const std::filesystem::path& audio_dir, std::optional<std::string>& stored) {
  if (!stored) return;
  auto path = history::resolve_audio_file(audio_dir, *stored);
  if (!path) {
    stored.reset();
    return;
  }
  if (is_plain_file(*path)) return;
  // For a stored "a.wav" that is not there, "a.wav.tmp" is looked for. If it exists, the row keeps
  // the final name "a.wav", not the temporary one.
  if (path->extension() == ".wav") {
    auto tmp = *path;
    tmp.replace_extension(".wav.tmp");
    if (is_plain_file(tmp)) return;
  }
  stored.reset();
}

// Compares whole path components, not characters: "audio2/a.wav" does not start with "audio",
// though its text does. Both paths should be canonical, since nothing is resolved here.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The duration of one candidate: none to skip it silently, 0 to move on, or the error to log.
Result<std::optional<std::uint64_t>> candidate_duration(const std::filesystem::path& audio_dir,
                                                        const std::string& stored) {
  auto path = history::resolve_audio_file(audio_dir, stored);
  if (!path) return std::nullopt;
  auto& fs = platform::sys_fs();
  // Links are followed here, unlike in is_plain_file, so the type tested is the target's. Where
  // the target lies is checked further down.
  auto meta = fs.metadata(*path, platform::Follow::yes);
  if (!meta || meta->type != platform::FileType::regular) return std::nullopt;
  // File and folder are both resolved before they are compared. A link in the audio folder that
  // leads out of it passes the type test above but is refused by the component check, before the
  // file is opened for its duration.
  auto file = fs.canonicalize(*path);
  if (!file) return std::unexpected(storage_failed(file.error().text));
  auto folder = fs.canonicalize(audio_dir);
  if (!folder) return std::unexpected(storage_failed(folder.error().text));
  if (!starts_with_components(*file, *folder)) return std::unexpected(storage_failed("audio path escaped"));
  auto ms = audio::probe_wav_duration(*file);
  if (!ms) return std::unexpected(ms.error());
  return *ms;
}

}  // namespace

// Builds the row first and takes the history lock only for the insert. Status and duration are not
// set here, so they keep the record's defaults until the capture is saved or fails.
Result<void> insert_dictation_row(AppContext& ctx, const RecordingId& recording_id, std::string_view raw_name,
                                  const settings::AppSettings& settings) {
  const bool openai = settings.transcription_provider == settings::TranscriptionProvider::openai;
  history::HistoryRecording row;
  row.id = recording_id;
  row.created_at = row.updated_at = now_utc();
  row.raw_audio_path = std::string(raw_name);
  row.provider = openai ? "openai" : "openrouter";
  // With OpenAI the model name is fixed and settings.model is ignored; it counts only for the
  // other provider.
  row.model = openai ? "gpt-transcribe" : settings.model;
  auto history = ctx.history().lock();
  return history::insert_recording(*history, row);
}

// The result has two layers. An error means the row was not updated; a success may still carry the
// capture's own failure, already stored on the row, so a caller must look at both before going on.
Result<std::optional<AppError>> commit_saved_capture(AppContext& ctx, const RecordingId& recording_id,
                                                     const audio::CaptureOutcome& outcome) {
  auto h = ctx.history().lock();
  auto found = history::find_recording(*h, recording_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    // Without a row nothing in the history would refer to this file, so it is removed before the
    // error is returned.
    remove_capture_temp_file(outcome.path);
    return std::unexpected(storage_failed("recording missing"));
  }
  history::HistoryRecording row = std::move(**found);
  const auto name = outcome.path.filename();
  if (name.empty()) return std::unexpected(storage_failed("capture output path is invalid"));
  // Only the bare file name is stored; readers resolve it against the audio folder again.
  row.raw_audio_path = name.string();
  row.duration_ms = static_cast<std::int64_t>(outcome.duration_ms);
  row.updated_at = now_utc();
  // Truncation alone marks the code and message and leaves the status as it was, so the recording
  // can still be processed.
  if (outcome.truncated) {
    row.last_error_code = "RecordingTruncated";
    row.last_error_message = "Recording truncated";
  }
  std::optional<AppError> capture_error;
  // Tested after truncation so that it wins when both are set: the row then ends as failed with
  // AudioCaptureFailed, and the truncation code is overwritten.
  if (outcome.stream_error) {
    capture_error = AppError(ErrorKind::AudioCaptureFailed, *outcome.stream_error);
    row.status = history::RecordingStatus::failed;
    row.last_error_code = "AudioCaptureFailed";
    row.last_error_message = error_kind_message_ru(ErrorKind::AudioCaptureFailed);
  }
  if (auto written = commit_existing(*h, row, "recording missing"); !written) return std::unexpected(written.error());
  return capture_error;
}

Result<history::HistoryRecording> commit_processed_row(history::HistoryStore& store,
                                                       const history::HistoryRecording& row,
                                                       std::string processed_name, bool forget_raw) {
  // Works on a copy: after a failed commit the caller's row still matches what it had, and after a
  // success the caller must go on with the returned row.
  history::HistoryRecording record = row;
  record.processed_audio_path = std::move(processed_name);
  record.updated_at = now_utc();
  // The raw name is dropped in the same write that stores the processed one, so the stored row
  // does not pass through a state that names neither.
  if (forget_raw) record.raw_audio_path.reset();
  if (auto written = commit_existing(store, record, "recording missing"); !written) {
    return std::unexpected(written.error());
  }
  return record;
}

Result<void> commit_recording_unless_cancelled(AppContext& ctx, std::uint64_t generation,
                                               const platform::CancelSignal& cancel,
                                               const history::HistoryRecording& row) {
  // Held across the check and the write, so a control step that takes this lock first cannot move
  // the session to a new generation in between and then have an old run write over its decision.
  std::lock_guard exit_flags(ctx.exit().exit_flags_lock());
  // Either sign is enough: a newer generation means another session has taken over, even if this
  // run's own signal was not raised.
  if (ctx.dictation().session_generation() != generation || cancel.is_cancelled()) {
    return std::unexpected(AppError(ErrorKind::Cancelled));
  }
  auto history = ctx.history().lock();
  return commit_existing(*history, row, "recording missing");
}

Result<void> commit_request_started(AppContext& ctx, std::uint64_t generation, const platform::CancelSignal& cancel,
                                    history::HistoryRecording& row, std::string model) {
  // The caller's row is changed before the check, so after Cancelled or a failed write it holds a
  // model and start time that were not stored.
  row.model = std::move(model);
  row.request_started_at = now_utc();
  return commit_recording_unless_cancelled(ctx, generation, cancel, row);
}

Result<void> commit_failure_unless_cancelled(AppContext& ctx, std::uint64_t generation,
                                             const platform::CancelSignal& cancel, const history::HistoryRecording& row,
                                             ErrorKind kind) {
  // The failure is marked on a copy, so the caller's row stays unmarked whether or not the commit
  // goes through.
  history::HistoryRecording record = row;
  mark_failed(record, kind);
  return commit_recording_unless_cancelled(ctx, generation, cancel, record);
}

Result<void> commit_transcription_failure(history::HistoryStore& store, history::HistoryRecording& row,
                                          ErrorKind kind) {
  auto stored = history::find_recording(store, row.id);
  if (!stored) return std::unexpected(stored.error());
  // The count must not go backwards: with 3 stored and 1 in the caller's row, 3 is written. A
  // smaller stored count leaves the row's own.
  if (*stored && (*stored)->attempt_count > row.attempt_count) row.attempt_count = (*stored)->attempt_count;
  mark_failed(row, kind);
  auto committed = history::commit_recording_update(store, row);
  // Only a store error is reported. A row that no longer exists counts as success here, unlike in
  // commit_existing.
  if (!committed) return std::unexpected(committed.error());
  return {};
}

Result<void> commit_completed_dictation(AppContext& ctx, history::HistoryRecording& row, TranscriptColumns columns) {
  row.attempt_count = columns.attempt_count;
  fill_transcript(row, std::move(columns));
  auto h = ctx.history().lock();
  auto committed = history::commit_recording_update(*h, row);
  if (!committed) {
    // The transcript is paid for: one immediate second try before it is given up.
    log::warn(log_target, "retry completed recording commit",
              {{"error", error_kind_message(committed.error())}, {"recording_id", row.id}});
    // Only an error leads to the second try. A commit that finds no row to change is not repeated
    // and is answered as success.
    committed = history::commit_recording_update(*h, row);
  }
  if (!committed) return std::unexpected(committed.error());
  return {};
}

Result<void> persist_recording_failure(AppContext& ctx, const RecordingId& recording_id, const AppError& error) {
  auto history = ctx.history().lock();
  auto found = history::find_recording(*history, recording_id);
  if (!found) return std::unexpected(found.error());
  // A recording that has no row has nothing to mark, so this is a success and no row is created.
  if (!*found) return {};
  history::HistoryRecording row = std::move(**found);
  mark_failed(row, error.kind());
  // mark_failed has just set the status to failed; an interruption replaces only that and keeps
  // the code and message of its kind.
  if (error.kind() == ErrorKind::Interrupted) row.status = history::RecordingStatus::interrupted;
  const auto audio_dir = ctx.audio_dir();
  // Names without a file are cleared before the duration is restored, so the probe below sees only
  // names that were kept.
  clear_missing_audio(audio_dir, row.raw_audio_path);
  clear_missing_audio(audio_dir, row.processed_audio_path);
  restore_capture_duration(audio_dir, row);
  auto committed = history::commit_recording_update(*history, row);
  if (!committed) return std::unexpected(committed.error());
  return {};
}

void persist_interrupted_capture_result(AppContext& ctx, const RecordingId& recording_id,
                                        const audio::CaptureOutcome& outcome) {
  auto history = ctx.history().lock();
  auto found = history::find_recording(*history, recording_id);
  // Nothing is returned to the caller: a failed lookup or a missing row ends here silently, and
  // only a failed write is logged.
  if (!found || !*found) return;
  history::HistoryRecording row = std::move(**found);
  const bool stream_failed = outcome.stream_error.has_value();
  row.status = stream_failed ? history::RecordingStatus::failed : history::RecordingStatus::interrupted;
  // Capped before the cast, since a larger unsigned value would not fit the signed column.
  row.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(outcome.duration_ms, INT64_MAX));
  if (outcome.path.has_filename()) {
    row.raw_audio_path = outcome.path.filename().string();
  } else {
    row.raw_audio_path.reset();
  }
  // The code follows `truncated` and the message follows `limit_reached` first: the flags are tested apart.
  if (stream_failed) {
    row.last_error_code = "AudioCaptureFailed";
    row.last_error_message = error_kind_message_ru(ErrorKind::AudioCaptureFailed);
  } else {
    // With limit_reached alone the code is "Interrupted" and the message names the maximum size;
    // with both flags the code is "RecordingTruncated" beside that same message.
    row.last_error_code = outcome.truncated ? "RecordingTruncated" : "Interrupted";
    if (outcome.limit_reached) {
      row.last_error_message = "Recording reached the maximum size before shutdown";
    } else if (outcome.truncated) {
      row.last_error_message = "Recording truncated before shutdown";
    } else {
      row.last_error_message = error_kind_message_ru(ErrorKind::Interrupted);
    }
  }
  row.updated_at = now_utc();
  auto committed = history::commit_recording_update(*history, row);
  if (!committed) {
    log::error(log_target, "persist interrupted capture result",
               {{"error", error_kind_message(committed.error())}, {"recording_id", recording_id}});
  }
}

void restore_capture_duration(const std::filesystem::path& audio_dir, history::HistoryRecording& row) {
  // A duration already known is never replaced; only zero or a negative value is looked up from
  // the files.
  if (row.duration_ms > 0) return;
  // The raw recording is tried first; the processed file serves only when the raw one gives no
  // usable duration.
  for (const auto* candidate : {&row.raw_audio_path, &row.processed_audio_path}) {
    if (!*candidate) continue;
    auto ms = candidate_duration(audio_dir, **candidate);
    if (!ms) {
      log::warn(log_target, "could not restore capture duration",
                {{"error", error_kind_message(ms.error())}, {"recording_id", row.id}});
      // A raw file that cannot be read does not end the search, so the processed file still gets
      // its turn.
      continue;
    }
    if (!*ms || **ms == 0) continue;
    row.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(**ms, INT64_MAX));
    return;
  }
}

Result<void> mark_retry_started(AppContext& ctx, history::HistoryRecording& work) {
  // The caller's row is marked as processing before the write and stays so if the commit fails;
  // the caller has to deal with that copy.
  work.status = history::RecordingStatus::processing;
  work.updated_at = now_utc();
  auto h = ctx.history().lock();
  return commit_existing(*h, work, "recording was removed before retry started");
}

// Decides whether a successful retry must still say that the audio was cut short.
// "RecordingTruncated" is enough by itself; "RecordingTooLarge" needs a matching message. For
// example, "Reached the Maximum Size" is lowered, contains "maximum size" and is kept, while the
// same code with no message is not.
bool keeps_truncation_marker(const std::optional<std::string>& code, const std::optional<std::string>& message) {
  if (code == "RecordingTruncated") return true;
  if (code != "RecordingTooLarge") return false;
  const std::string lowered = platform::lower_ascii(message.value_or(""));
  // "maximum recording size" needs its own entry because "maximum size" is not found inside it.
  for (const char* marker : {"truncated", "maximum size", "maximum recording size"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

void apply_retry_transcript(history::HistoryRecording& row, TranscriptColumns columns) {
  // Keeps the larger count: a row at 4 with columns at 2 stays at 4.
  row.attempt_count = std::max<std::int64_t>(row.attempt_count, columns.attempt_count);
  fill_transcript(row, std::move(columns));
  // The old error columns are still intact here because fill_transcript does not touch them. A
  // completed row can therefore keep a truncation note, while other errors are cleared.
  if (!keeps_truncation_marker(row.last_error_code, row.last_error_message)) {
    row.last_error_code.reset();
    row.last_error_message.reset();
  }
}

void apply_retry_failure(history::HistoryRecording& row, ErrorKind kind) { mark_failed(row, kind); }

// False means the row is gone and nothing was written. The row is read again first because it may
// have changed since the work copy was made.
Result<bool> commit_retry_outcome(history::HistoryStore& store, history::HistoryRecording& work,
                                  const history::HistoryRecording& backup, bool cancelled) {
  auto found = history::find_recording(store, work.id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  if (!cancelled) {
    work.attempt_count = std::max(work.attempt_count, (*found)->attempt_count);
    return history::commit_recording_update(store, work);
  }
  // A cancelled retry starts from the row as stored now and takes back only status, model and
  // processed file from the backup. Other columns, such as the attempt count, keep their stored
  // values instead of returning to older ones.
  history::HistoryRecording restored = std::move(**found);
  restored.status = backup.status;
  restored.model = backup.model;
  restored.processed_audio_path = backup.processed_audio_path;
  restored.updated_at = now_utc();
  return history::commit_recording_update(store, restored);
}

Result<bool> commit_recovered_duration(history::HistoryStore& store, const history::HistoryRecording& row) {
  // The row goes out exactly as given; updated_at is not renewed here.
  return history::commit_recording_update(store, row);
}

Result<bool> commit_recovered_interrupted(history::HistoryStore& store, history::HistoryRecording& row,
                                          bool truncated) {
  // The row is changed in place before the write, so it reads as interrupted even when the result
  // is false or an error.
  row.status = history::RecordingStatus::interrupted;
  if (truncated) {
    row.last_error_code = "RecordingTruncated";
    row.last_error_message = "Recovered capture reached the maximum recording size";
  } else {
    row.last_error_code = "Interrupted";
    row.last_error_message = error_kind_message_ru(ErrorKind::Interrupted);
  }
  row.updated_at = now_utc();
  return history::commit_recording_update(store, row);
}

Result<bool> mark_dictation_cancelled(AppContext& ctx, const RecordingId& recording_id) {
  // The lock is held while the overload below runs on the store; that one takes no lock, so code
  // already holding the store calls it directly.
  auto history = ctx.history().lock();
  return mark_dictation_cancelled(*history, recording_id);
}

Result<bool> mark_dictation_cancelled(history::HistoryStore& store, const RecordingId& recording_id) {
  return history::mark_recording_cancelled(store, recording_id);
}

}  // namespace murmia::session
