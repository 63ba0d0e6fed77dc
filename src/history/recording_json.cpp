/*
 * Writes a recording as JSON straight into the caller's string, without building a document tree
 * first. The sequence of writer calls is the sequence of keys in the output, so moving a call
 * changes what the receiver sees.
 */
#include "history/recording_json.h"

#include "history/json_out.h"

namespace murmia::history {

using namespace detail;

namespace {

// Writes the key in both cases, so an absent time shows up as null and the object keeps the same
// set of keys.
void time_member(json::JsonWriter& writer, std::string_view key, const std::optional<SystemTime>& t) {
  writer.key(key);
  if (t) {
    writer.string(format_rfc3339_z(*t));
  } else {
    writer.null();
  }
}

}  // namespace

void serialize_recording_status(RecordingStatus status, std::string& out) {
  json::append_json_string(out, recording_status_text(status));
}

// Appends to whatever the string already holds and never clears it, which lets a caller build a
// larger text around the object.
void serialize_recording(const HistoryRecording& r, std::string& out) {
  json::JsonWriter writer(out);
  writer.begin_object();
  writer.member("id", r.id);
  writer.member("createdAt", format_rfc3339_z(r.created_at));
  writer.member("updatedAt", format_rfc3339_z(r.updated_at));
  integer_member(writer, "durationMs", r.duration_ms);
  text_member(writer, "rawAudioPath", r.raw_audio_path);
  text_member(writer, "processedAudioPath", r.processed_audio_path);
  text_member(writer, "transcript", r.transcript);
  writer.member("status", recording_status_text(r.status));
  writer.member("provider", r.provider);
  writer.member("model", r.model);
  integer_member(writer, "attemptCount", r.attempt_count);
  text_member(writer, "lastErrorCode", r.last_error_code);
  text_member(writer, "lastErrorMessage", r.last_error_message);
  time_member(writer, "requestStartedAt", r.request_started_at);
  time_member(writer, "completedAt", r.completed_at);
  text_member(writer, "usageJson", r.usage_json);
  cost_member(writer, "cost", r.cost);
  text_member(writer, "generationId", r.generation_id);
  integer_member(writer, "latencyMs", r.latency_ms);
  writer.end_object();
}

}  // namespace murmia::history
