#include "history/recording_json.h"

#include "history/json_out.h"

namespace murmia::history {

using namespace detail;

namespace {

void append_opt_time(std::string& out, const std::optional<SystemTime>& t) {
  if (t) {
    append_json_string(out, format_rfc3339_z(*t));
  } else {
    out += "null";
  }
}

}  // namespace

void serialize_recording_status(RecordingStatus status, std::string& out) {
  append_json_string(out, recording_status_text(status));
}

void serialize_recording(const HistoryRecording& r, std::string& out) {
  out += '{';
  append_json_key(out, "id");
  append_json_string(out, r.id);
  out += ',';
  append_json_key(out, "createdAt");
  append_json_string(out, format_rfc3339_z(r.created_at));
  out += ',';
  append_json_key(out, "updatedAt");
  append_json_string(out, format_rfc3339_z(r.updated_at));
  out += ',';
  append_json_key(out, "durationMs");
  append_json_int(out, r.duration_ms);
  out += ',';
  append_json_key(out, "rawAudioPath");
  append_json_opt_string(out, r.raw_audio_path);
  out += ',';
  append_json_key(out, "processedAudioPath");
  append_json_opt_string(out, r.processed_audio_path);
  out += ',';
  append_json_key(out, "transcript");
  append_json_opt_string(out, r.transcript);
  out += ',';
  append_json_key(out, "status");
  serialize_recording_status(r.status, out);
  out += ',';
  append_json_key(out, "provider");
  append_json_string(out, r.provider);
  out += ',';
  append_json_key(out, "model");
  append_json_string(out, r.model);
  out += ',';
  append_json_key(out, "attemptCount");
  append_json_int(out, r.attempt_count);
  out += ',';
  append_json_key(out, "lastErrorCode");
  append_json_opt_string(out, r.last_error_code);
  out += ',';
  append_json_key(out, "lastErrorMessage");
  append_json_opt_string(out, r.last_error_message);
  out += ',';
  append_json_key(out, "requestStartedAt");
  append_opt_time(out, r.request_started_at);
  out += ',';
  append_json_key(out, "completedAt");
  append_opt_time(out, r.completed_at);
  out += ',';
  append_json_key(out, "usageJson");
  append_json_opt_string(out, r.usage_json);
  out += ',';
  append_json_key(out, "cost");
  append_json_opt_float(out, r.cost);
  out += ',';
  append_json_key(out, "generationId");
  append_json_opt_string(out, r.generation_id);
  out += ',';
  append_json_key(out, "latencyMs");
  append_json_opt_int(out, r.latency_ms);
  out += '}';
}

}  // namespace murmia::history
