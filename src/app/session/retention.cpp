/*
 * Answers each retention call with an empty report or plain success and touches neither the store
 * nor the audio folder; only the pass takes a lock, a brief hold of settings_recovered to read its
 * flag.
 */
#include "app/session/retention.h"

namespace murmia::session {

Result<RetentionReport> run_retention_pass(AppContext& ctx) {
  if (*ctx.settings_recovered.lock()) return RetentionReport{};
  return RetentionReport{};
}

Result<RetentionReport> apply_retention(history::HistoryStore&, const std::filesystem::path&,
                                        std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                                        const std::set<std::string>&, const std::set<std::filesystem::path>&) {
  return RetentionReport{};
}

Result<void> cleanup_orphan_audio(history::HistoryStore&, const std::filesystem::path&, const std::set<std::string>&) {
  return {};
}

}  // namespace murmia::session
