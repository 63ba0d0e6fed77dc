// The retention entry points the pipeline and the maintenance call. Until retention is built they remove
// nothing: each answers at once with an empty report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "app/session/app_context.h"
#include "core/app_error.h"
#include "history/history_store.h"

namespace murmia::session {

struct RetentionReport {
  std::uint64_t removed_recordings = 0;
  std::uint64_t removed_bytes = 0;
};

// One pass over the stored recordings under the user's limits; nothing while settings_recovered holds it back.
// Callers hold operation_lock.
Result<RetentionReport> run_retention_pass(AppContext& ctx);

Result<RetentionReport> apply_retention(history::HistoryStore& store, const std::filesystem::path& audio_dir,
                                        std::optional<std::uint64_t> max_age_days,
                                        std::optional<std::uint64_t> max_bytes,
                                        const std::set<std::string>& protected_ids,
                                        const std::set<std::filesystem::path>& protected_files);

Result<void> cleanup_orphan_audio(history::HistoryStore& store, const std::filesystem::path& audio_dir,
                                  const std::set<std::string>& protected_ids);

}  // namespace murmia::session
