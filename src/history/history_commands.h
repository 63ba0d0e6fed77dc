// The statements behind the history page's list and the deletion of the whole history: the newest recordings in
// full, and the two ways the usage ledgers forget deleted recordings (per recording, or reset as a whole).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "history/history_store.h"

namespace murmia::history {

// The history page's list shows at most this many recordings.
inline constexpr std::size_t history_list_limit = 200;

// The newest listed recordings (tombstones left out), newest first, at most `history_list_limit`. The listed rows
// are counted as well, so a count the page would fail on fails the list too.
Result<std::vector<HistoryRecording>> list_history_recordings(HistoryStore& store);

// Marks every stored recording (tombstones included) as suppressed for usage, gives comparison usage a new
// "compare-generation", and empties both usage ledgers, in one immediate transaction.
Result<void> reset_usage_statistics(HistoryStore& store);

// Removes the recording's dictation, attempt and suppression usage rows in one transaction.
Result<void> delete_recording_usage(HistoryStore& store, std::string_view recording_id);

}  // namespace murmia::history
