// The only reader of the journal: at start-up, before this run rotates anything, it finds the newest run that
// left lines in the diagnostics folder and whether that run recorded exit_complete. The line reader is strict
// about what a record is, yet takes every form the writer ever produced and a few it never does (members in any
// order, the array forms, set values as single-member objects).
#pragma once

#include <optional>
#include <string_view>

#include "core/uuid.h"
#include "journal/event.h"
#include "platform/fs.h"

namespace murmia::journal {

struct ReadRecord {
  Uuid run_id;  // two lines belong to one run when these values are equal, whatever text form they used
  Event event;
};

// One journal line (without its line feed), or nothing when the line is refused.
std::optional<ReadRecord> read_journal_line(std::string_view line);
// A UUID in one of its four standard text forms: 32 hex digits, 8-4-4-4-12, the same in braces, or after
// "urn:uuid:" (any case); hex digits in either case.
std::optional<Uuid> deserialize_run_id(std::string_view text);

struct PreviousRun {
  Uuid run_id;
  PreviousRunStatus status = PreviousRunStatus::no_completion_record;
};

// Scans segment 00 to 07 of `folder`. Never fails: any trouble with a segment ends the scan with nothing. A line
// that cannot be read, a line damaged by a torn write included, is skipped on its own.
std::optional<PreviousRun> read_previous_run(const platform::Path& folder);

}  // namespace murmia::journal
