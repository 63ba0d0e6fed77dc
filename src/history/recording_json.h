// The JSON object of one recording as the front end receives it (get_recording, list_history, retries).
#pragma once

#include <string>

#include "history/history_store.h"

namespace murmia::history {

// Appends the compact object with all nineteen keys in their fixed order; absent values are null, times end in
// "Z", the cost is the shortest round-trip number (null when not finite).
void serialize_recording(const HistoryRecording& recording, std::string& out);
void serialize_recording_status(RecordingStatus status, std::string& out);

}  // namespace murmia::history
