// A part of the shared context (app_context.h): the work on stored recordings beside the dictation.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// A set of recording ids behind its own lock.
class RecordingIdSet {
 public:
  RecordingIdSet(int rank, const char* name) : ids_(rank, name) {}
  // Adds `id`: true when it was not in the set.
  bool claim(const RecordingId& id) { return ids_.lock()->insert(id).second; }
  void release(const RecordingId& id) { ids_.lock()->erase(id); }
  bool contains(const RecordingId& id) { return ids_.lock()->contains(id); }
  bool empty() { return ids_.lock()->empty(); }
  // A copy of the ids.
  std::set<RecordingId> ids() { return ids_.get(); }

 private:
  Guarded<std::set<RecordingId>> ids_;
};

// The work on recordings that runs beside the dictation: the running transcriptions, the retries and
// reprocessings of stored recordings, the cancelled recordings' clean-up retries and the usage records that wait
// to be stored again. Where both are held, the usage queue's lock is taken before the running transcriptions'.
class RecordingWork {
 public:
  // The recordings being transcribed: one transcription per id at a time.
  bool claim_transcription(const RecordingId& id) { return running_transcriptions_.lock()->insert(id).second; }
  void release_transcription(const RecordingId& id) { running_transcriptions_.lock()->erase(id); }
  bool is_transcribing(const RecordingId& id) { return running_transcriptions_.lock()->contains(id); }
  bool transcriptions_running() { return !running_transcriptions_.lock()->empty(); }
  std::size_t running_transcription_count() { return running_transcriptions_.lock()->size(); }
  // A copy of the ids being transcribed.
  std::set<RecordingId> transcribing_ids() { return running_transcriptions_.get(); }
  // Forgets every running transcription (a test's set-up).
  void clear_running_transcriptions() { running_transcriptions_.lock()->clear(); }

  // How many usage records wait to be stored again and how many transcriptions run, read in one hold of both.
  struct UsageLoad {
    std::size_t queued = 0;
    std::size_t running = 0;
  };
  UsageLoad usage_load() {
    auto queue = usage_recovery_queue_.lock();
    auto running = running_transcriptions_.lock();
    return UsageLoad{queue->size(), running->size()};
  }
  enum class TranscriptionClaim : std::uint8_t { claimed, refused, already_running };
  // Claims `id` for a transcription when `admit(load)` allows it, all decided in one hold of the usage queue and
  // the running transcriptions.
  template <class Admit>
  TranscriptionClaim claim_transcription_if(const RecordingId& id, Admit&& admit) {
    auto queue = usage_recovery_queue_.lock();
    auto running = running_transcriptions_.lock();
    if (!std::forward<Admit>(admit)(UsageLoad{queue->size(), running->size()})) return TranscriptionClaim::refused;
    if (!running->emplace(id).second) return TranscriptionClaim::already_running;
    return TranscriptionClaim::claimed;
  }

  // The retries and reprocessings of stored recordings, each with its cancel signal.
  void register_history_retry(const RecordingId& id, platform::CancelSignal signal) {
    history_retries_.lock()->insert_or_assign(id, std::move(signal));
  }
  // Dropping the entry drops the registry's copy of the signal.
  void end_history_retry(const RecordingId& id) { history_retries_.lock()->erase(id); }
  void cancel_history_retry(const RecordingId& id) {
    auto retries = history_retries_.lock();
    if (auto found = retries->find(id); found != retries->end()) found->second.cancel();
  }
  void cancel_all_history_retries() {
    auto retries = history_retries_.lock();
    for (auto& [id, signal] : *retries) signal.cancel();
  }
  bool history_retries_empty() { return history_retries_.lock()->empty(); }
  // Runs `step` with the retries held, so no retry's cancel lands while it runs; answers what `step` answers.
  template <class Step>
  decltype(auto) hold_history_retry_cancels(Step&& step) {
    auto retries = history_retries_.lock();
    return std::forward<Step>(step)();
  }

  // The cancelled recordings whose clean-up retry runs. Shared, so a retry thread keeps its own handle.
  const std::shared_ptr<RecordingIdSet>& cleanup_retry_ids() const { return cleanup_retry_ids_; }

  // Appends a record whose storing failed while the queue holds fewer than its capacity; false (nothing kept)
  // when it is full.
  bool queue_usage(UsageRecoveryEntry entry) {
    auto queue = usage_recovery_queue_.lock();
    if (queue->size() >= usage_recovery_capacity) return false;
    queue->push_back(std::move(entry));
    return true;
  }
  enum class CompareUsageQueued : std::uint8_t { merged, queued, full };
  // Keeps a comparison request's usage whose storing failed: one entry per attempt of a run's generation, so an
  // entry queued for the attempt already only takes the record's cost when it had none, under a new recovery id
  // (`new_id()`); otherwise a new entry while the queue holds fewer than its capacity.
  template <class NewId>
  CompareUsageQueued queue_compare_usage(history::CompareUsageRecord record, const std::string& generation,
                                         NewId&& new_id) {
    auto queue = usage_recovery_queue_.lock();
    for (auto& entry : *queue) {
      if (!entry.compare || entry.compare->compare_generation != generation ||
          entry.compare->record.attempt_id != record.attempt_id) {
        continue;
      }
      if (!entry.compare->record.cost_usd && record.cost_usd) {
        entry.compare->record.cost_usd = record.cost_usd;
        entry.compare->recovery_id = new_id();
      }
      return CompareUsageQueued::merged;
    }
    if (queue->size() >= usage_recovery_capacity) return CompareUsageQueued::full;
    UsageRecoveryEntry entry;
    entry.compare = CompareUsageEntry{std::move(record), new_id(), generation};
    queue->push_back(std::move(entry));
    return CompareUsageQueued::queued;
  }
  // A copy of the oldest entry, for a drain that writes it without holding the queue.
  std::optional<UsageRecoveryEntry> oldest_queued_usage() {
    auto queue = usage_recovery_queue_.lock();
    if (queue->empty()) return std::nullopt;
    return queue->front();
  }
  // Removes every entry with `key` (usage_recovery_key); the others keep their order.
  void remove_queued_usage(const std::string& key) {
    auto queue = usage_recovery_queue_.lock();
    std::erase_if(*queue, [&](const UsageRecoveryEntry& e) { return usage_recovery_key(e) == key; });
  }
  bool usage_recovery_empty() { return usage_recovery_queue_.lock()->empty(); }
  std::size_t queued_usage_count() { return usage_recovery_queue_.lock()->size(); }
  // A copy of the queue, oldest first.
  std::deque<UsageRecoveryEntry> queued_usage() { return usage_recovery_queue_.get(); }
  // The recordings the queued dictation entries name.
  std::set<std::string> queued_usage_recording_ids() {
    std::set<std::string> ids;
    auto queue = usage_recovery_queue_.lock();
    for (const auto& entry : *queue) {
      if (!entry.attempt.recording_id.empty()) ids.insert(entry.attempt.recording_id);
    }
    return ids;
  }
  // Whether a comparison entry with `recording_key` (a run's "compare:<run id>") waits.
  bool compare_usage_queued_for(const std::string& recording_key) {
    auto queue = usage_recovery_queue_.lock();
    return std::any_of(queue->begin(), queue->end(), [&](const UsageRecoveryEntry& entry) {
      return entry.compare && entry.compare->record.recording_id == recording_key;
    });
  }
  // Empties the queue, or appends past its capacity (a test's set-up).
  void clear_queued_usage() { usage_recovery_queue_.lock()->clear(); }
  void append_queued_usage(UsageRecoveryEntry entry) { usage_recovery_queue_.lock()->push_back(std::move(entry)); }

 private:
  Guarded<std::set<RecordingId>> running_transcriptions_{rank::running_transcriptions, "running_transcriptions"};
  Guarded<std::map<RecordingId, platform::CancelSignal>> history_retries_{rank::history_retries, "history_retries"};
  std::shared_ptr<RecordingIdSet> cleanup_retry_ids_ =
      std::make_shared<RecordingIdSet>(rank::leaf, "cleanup_retry_ids");
  Guarded<std::deque<UsageRecoveryEntry>> usage_recovery_queue_{rank::usage_recovery_queue, "usage_recovery_queue"};
};

}  // namespace murmia::session
