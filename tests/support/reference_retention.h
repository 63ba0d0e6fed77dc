// The retention pass as it was before the pass over changes (the orphan clean-up, the plan and the deletions, each
// over every row and the whole audio folder): the reference the differential retention test compares with.
#pragma once

#include <filesystem>

#include "history/retention.h"
#include "history/staged_delete.h"

namespace murmia::test_support::reference_retention {

Result<history::RetentionOutcome> run_pass(history::HistoryStore& store, const std::filesystem::path& audio_dir,
                                           history::RetentionPolicy policy, history::StorageLimit limit,
                                           const history::ProtectedIds& ids, const history::ProtectedNames& names);

}  // namespace murmia::test_support::reference_retention
