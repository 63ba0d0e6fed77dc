// The run journal's front door. Emitters build an Event and call journal_record (or, from the panic hook and the
// main window's message hook, journal_try_append); the set-up sequence calls open_run_journal once with the data
// folder, before anything else records.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "journal/event.h"
#include "journal/runtime_journal.h"
#include "platform/fs.h"

namespace murmia::journal {

inline constexpr std::string_view journal_unavailable_message = "Murmia runtime diagnostics unavailable";

// Opens this run's journal in `data_dir`/diagnostics: reads the previous run back, rotates the segments, starts a
// fresh segment 00 under a new run id with process_start (and previous_run_observed), installs the journal and
// its panic hook. Never fails towards the caller: a failure prints journal_unavailable_message once to standard
// error and the run goes on without a journal. Does nothing when a journal is installed already. A random
// source that cannot give the run id is fatal (a panic naming the failure).
void open_run_journal(const platform::Path& data_dir);

// The opening up to, not including, installation: the new journal with its first records written, or the
// failure that would leave the run without one.
std::expected<std::unique_ptr<RuntimeJournal>, JournalError> prepare_run_journal(const platform::Path& data_dir);

}  // namespace murmia::journal
