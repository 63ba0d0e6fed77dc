// The retention pass: the orphan clean-up of the audio folder, then the deletions the user's age and size limits
// select. The whole pass lists every row and the whole folder; the pass over changes finds the same clean-up and
// the same deletions, in the same order, through what the database answers from its indexes and kept totals and
// through the names that changed since the last pass, so a pass with nothing due costs the same however long the
// history is.
//
// What the pass over changes starts from is kept in the database beside the rows: each row's audio bytes (summed
// by triggers into one total as the rows are written), a log of the rows written since the last pass with the
// names they held, the kept audio files no row names, the names protected at the last pass, and the entries the
// last pass could not settle. A whole pass rebuilds all of it; every opening of the file asks for a whole pass
// first. A history the pass over changes cannot answer exactly (a damaged time, a stored name that is no bare
// ".wav" name or that two rows share, a link or folder under a row's name, a folder entry whose name is not
// UTF-8, a great many kept files no row names) is left to whole passes until a whole pass finds it plain again.
//
// Files that something else drops into the audio folder without a row and without a protected name are seen by
// the next whole pass (start-up and the maintenance timer), not by a pass over changes.
//
// Callers hold the history lock for the whole call, as for the functions of history/retention.h.
#pragma once

#include <filesystem>

#include "core/app_error.h"
#include "history/history_store.h"
#include "history/retention.h"
#include "history/staged_delete.h"

namespace murmia::history {

// The orphan clean-up over the whole folder (its failure ends the pass before any deletion), `apply_retention`,
// then the record that later passes over changes start from.
Result<RetentionOutcome> run_whole_retention_pass(HistoryStore& store, const std::filesystem::path& audio_dir,
                                                  RetentionPolicy policy, StorageLimit limit,
                                                  const ProtectedIds& ids, const ProtectedNames& names);

// The same pass found from what changed since the last one; a whole pass when the record asks for one.
Result<RetentionOutcome> run_retention_pass_over_changes(HistoryStore& store, const std::filesystem::path& audio_dir,
                                                         RetentionPolicy policy, StorageLimit limit,
                                                         const ProtectedIds& ids, const ProtectedNames& names);

// Writes the record from the rows and the folder as they are now (after a clean-up and the deletions).
Result<void> rebuild_retention_record(HistoryStore& store, const std::filesystem::path& audio_dir,
                                      const ProtectedNames& names);

// Whether the next pass over changes may answer from the record (false: it runs whole).
Result<bool> retention_record_is_exact(HistoryStore& store);

}  // namespace murmia::history
