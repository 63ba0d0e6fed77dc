// A dictation's history row, written only here: its insert at the start, the saved capture, the processed file,
// the request's start, a failure, the transcript, a retry's start and outcome, the marks of an interrupted or
// recovered capture, and the cancelled tombstone. The rooms that drive a dictation (its control, the capture's
// saving, the processing, a retry or reprocessing, the start-up recovery) call these and never write the row
// themselves.
//
// Two kinds of write: those that take `AppContext` take the history lock themselves and must not be called with it
// held; those that take a `HistoryStore&` run under the lock the caller already holds (or on a store no other
// thread can reach yet), so a lookup and the write that follows it stay one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "audio/capture/capture_outcome.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "history/history_store.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"

namespace murmia::session {

// The row of a new dictation: now as its creation and update time, the capture's file name, and the provider and
// model the settings choose ("gpt-transcribe" for OpenAI).
Result<void> insert_dictation_row(AppContext& ctx, const RecordingId& recording_id, std::string_view raw_name,
                                  const settings::AppSettings& settings);

// The saved capture, in one step under the history lock: the capture's file name, its duration, now as the update
// time, "RecordingTruncated" for a truncated capture, and for a stream failure status failed with
// "AudioCaptureFailed" (which wins over the truncation). Answers the stream failure as AudioCaptureFailed with the
// stream's text, none without one. StorageFailed "recording missing" when there is no row (the capture's file is
// removed then) or the write changed none, "capture output path is invalid" for a path without a file name.
Result<std::optional<AppError>> commit_saved_capture(AppContext& ctx, const RecordingId& recording_id,
                                                     const audio::CaptureOutcome& outcome);

// Under the history lock held by the caller: the row naming its processed file, and without its raw one when
// `forget_raw`, now as the update time. Answers the row as written; StorageFailed "recording missing" when no row
// changed.
Result<history::HistoryRecording> commit_processed_row(history::HistoryStore& store, const history::HistoryRecording& row,
                                                       std::string processed_name, bool forget_raw);

// Under exit_flags_lock: Cancelled, with nothing written, when the session generation moved on from `generation`
// or the run's signal fired; otherwise the whole row in one transaction under the history lock, StorageFailed
// "recording missing" when no row has its id. A cancel therefore lands before the check or after the write.
Result<void> commit_recording_unless_cancelled(AppContext& ctx, std::uint64_t generation,
                                               const platform::CancelSignal& cancel,
                                               const history::HistoryRecording& row);

// The request's start on the running dictation's row: the model sent and now as `request_started_at`, written
// unless cancelled as above; `row` carries both afterwards.
Result<void> commit_request_started(AppContext& ctx, std::uint64_t generation, const platform::CancelSignal& cancel,
                                    history::HistoryRecording& row, std::string model);

// A failure of the running dictation that ends it before a request is made, written unless cancelled as above.
Result<void> commit_failure_unless_cancelled(AppContext& ctx, std::uint64_t generation,
                                             const platform::CancelSignal& cancel, const history::HistoryRecording& row,
                                             ErrorKind kind);

// Under the history lock held by the caller: the transcription's failure on the running dictation's row, keeping
// the higher attempt count of the stored row.
Result<void> commit_transcription_failure(history::HistoryStore& store, history::HistoryRecording& row,
                                          ErrorKind kind);

// What a finished transcription gives the row.
struct TranscriptColumns {
  std::string transcript;
  std::int64_t attempt_count = 0;
  std::optional<std::string> usage_json;
  std::optional<double> cost;
  std::optional<std::string> generation_id;
  std::optional<std::int64_t> latency_ms;
};

// The running dictation's transcript: status completed, the transcription's columns and now as both completion
// and update time; the stored error stays (a truncation mark keeps showing). The transcript is paid for, so a
// failed write is tried once more at once before its error is answered. Takes the history lock itself.
Result<void> commit_completed_dictation(AppContext& ctx, history::HistoryRecording& row, TranscriptColumns columns);

// Failure persistence: under the history lock, status failed (interrupted for Interrupted), the kind's Russian text
// and name, now as the update time; stored audio names that no longer name a file in the audio folder (nor its
// ".wav.tmp") are cleared; a missing duration is restored from the audio. A missing row is no error. Must not be
// called with the history lock held.
Result<void> persist_recording_failure(AppContext& ctx, const RecordingId& recording_id, const AppError& error);

// The row of a capture that ended after its session was given up: interrupted (failed for a stream failure), with
// the outcome's duration and file name and the code and message the outcome's flags decide.
void persist_interrupted_capture_result(AppContext& ctx, const RecordingId& recording_id,
                                        const audio::CaptureOutcome& outcome);

// For a row whose duration is 0 or less: the first of the raw and processed audio that is a bare name of a
// regular file inside the audio folder and reports a duration above 0.
void restore_capture_duration(const std::filesystem::path& audio_dir, history::HistoryRecording& row);

// A retry's start: status processing and now as the update time, the whole row written; StorageFailed "recording
// was removed before retry started" when no row has the id.
Result<void> mark_retry_started(AppContext& ctx, history::HistoryRecording& work);

// A successful retry keeps the stored error only when it marks a truncated recording: "RecordingTruncated", or
// "RecordingTooLarge" whose message (any ASCII case) mentions "truncated", "maximum size" or "maximum recording
// size".
bool keeps_truncation_marker(const std::optional<std::string>& code, const std::optional<std::string>& message);

// A retry's outcome on the row it read: the transcript (status completed, the higher attempt count, the stored
// error kept only as a truncation mark) or the failure,
// with now as the update time. Only the copy is changed; `commit_retry_outcome` writes it.
void apply_retry_transcript(history::HistoryRecording& row, TranscriptColumns columns);
void apply_retry_failure(history::HistoryRecording& row, ErrorKind kind);

// Under the history lock held by the caller: a retry's end. Not cancelled, the outcome `work` (with the stored
// row's attempt count when higher) is written; cancelled, the stored row gets back the status, model and processed
// file of `backup`. True when a row was written, false when none has the id.
Result<bool> commit_retry_outcome(history::HistoryStore& store, history::HistoryRecording& work,
                                  const history::HistoryRecording& backup, bool cancelled);

// The start-up recovery's writes, on the store it opened: a failed row's restored duration, and a row left
// processing (or completed or interrupted beside a partial capture) marked interrupted, "RecordingTruncated" for a
// capture recovered at the length limit.
Result<bool> commit_recovered_duration(history::HistoryStore& store, const history::HistoryRecording& row);
Result<bool> commit_recovered_interrupted(history::HistoryStore& store, history::HistoryRecording& row,
                                          bool truncated);

// The cancelled tombstone (see `history::mark_recording_cancelled`): under the history lock, or on a store the
// caller holds.
Result<bool> mark_dictation_cancelled(AppContext& ctx, const RecordingId& recording_id);
Result<bool> mark_dictation_cancelled(history::HistoryStore& store, const RecordingId& recording_id);

}  // namespace murmia::session
