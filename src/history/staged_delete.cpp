/*
 * Deletes recordings together with their audio so that a failed step can be undone or reported.
 * The recording's files are first renamed aside, then its rows are deleted in one write
 * transaction, and the renamed files are removed only once the rows are gone; before that point a
 * failure or an absent row renames them back. The history page and retention share this path and
 * differ in the list of SQL statements they pass. Retention runs it per recording, over a fresh
 * plan or over ids confirmed earlier, and looks a failed recording up again to report whether its
 * row went.
 */
#include "history/staged_delete.h"

#include <cerrno>
#include <initializer_list>

#include "core/uuid.h"
#include "history/audio_file.h"
#include "history/detail/retention_rules.h"
#include "history/filter_preview.h"
#include "history/search_index.h"
#include "history/sqlite_db.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace murmia::history {

namespace fs = std::filesystem;

using detail::AudioOwner;
using detail::owner_of;
using detail::shown;

namespace {

constexpr std::string_view preview_changed = "retention preview changed; review the updated preview before applying";

std::string text_of(const AppError& e) { return error_kind_message(e); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

}  // namespace

// Undoes the renames in reverse order and keeps going after a problem, so one stuck file does not
// strand the others. An empty list succeeds.
Result<void> restore_staged_audio(const std::vector<StagedAudio>& staged) {
  auto& sysfs = platform::sys_fs();
  std::vector<std::string> problems;
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
    if (!sysfs.metadata(it->staged_path, platform::Follow::yes)) continue;
    // A file that has since appeared under the stored name is kept, not overwritten, and the
    // staged one stays where it is. Links are not followed, so even a dangling link counts as
    // occupied.
    if (sysfs.metadata(it->stored_path, platform::Follow::no)) {
      problems.push_back(shown(it->stored_path) + ": destination already exists");
      continue;
    }
    if (auto renamed = sysfs.rename(it->staged_path, it->stored_path); !renamed) {
      problems.push_back(shown(it->stored_path) + ": " + renamed.error().text);
    }
  }
  if (problems.empty()) return {};
  return std::unexpected(storage_failed("restore recording audio after failed delete: " + joined(problems)));
}

namespace {

Result<std::vector<StagedAudio>> stage_owned_audio(const fs::path& audio_dir, const AudioOwner& recording) {
  auto& sysfs = platform::sys_fs();
  std::vector<StagedAudio> staged;
  // The failures below go through this lambda, so files already moved are put back before the
  // error is returned. If that undo fails, its error is returned and the message is dropped.
  auto fail = [&](std::string message) -> Result<std::vector<StagedAudio>> {
    if (auto undone = restore_staged_audio(staged); !undone) return std::unexpected(undone.error());
    return std::unexpected(storage_failed(std::move(message)));
  };
  // When both names point to the same file, the first round moves it and the second finds ENOENT
  // and skips it.
  for (const auto* stored : {&recording.raw, &recording.processed}) {
    if (!*stored) continue;
    auto path = resolve_audio_file(audio_dir, **stored);
    if (!path) {
      // Not a name in the audio folder, so not a file this program wrote: refusing the delete over it would keep
      // the row for good and select it again on every pass.
      log::warn(retention_log_target, "ignore recording audio path outside the audio folder",
                {{"id", recording.id}, {"path", **stored}});
      continue;
    }
    auto meta = sysfs.metadata(*path, platform::Follow::no);
    if (!meta) {
      // A file already missing must not block the deletion of the rows.
      if (meta.error().code == ENOENT) continue;
      return fail("inspect recording audio for delete: " + meta.error().text);
    }
    if (meta->type == platform::FileType::directory) return fail("recording audio path is not a file: " + shown(*path));
    auto id = new_uuid_v4();
    if (!id) return fail("stage recording audio for delete: " + id.error().text);
    // The marker and a fresh id are added to the end of the full path, so the file stays in its
    // folder and a rename suffices. The random id keeps it apart from a leftover of an earlier
    // attempt on the same name.
    fs::path staged_path = *path;
    staged_path += std::string(delete_pending_marker) + id->to_string();
    if (auto renamed = sysfs.rename(*path, staged_path); !renamed) {
      return fail("stage recording audio for delete: " + renamed.error().text);
    }
    // Recorded only after the rename worked, so an undo touches just the files that moved.
    staged.push_back({*path, std::move(staged_path)});
  }
  return staged;
}

}  // namespace

Result<std::vector<StagedAudio>> stage_audio_for_delete(const fs::path& audio_dir, const HistoryRecording& recording) {
  return stage_owned_audio(audio_dir, owner_of(recording));
}

namespace {

// Deletes in one transaction, each with the id as ?1; answers how many rows the last statement removed (the
// `recordings` row).
Result<std::int64_t> delete_rows_of(HistoryStore& store, const std::string& id,
                                    std::initializer_list<const char*> statements) {
  auto& db = store.db();
  return detail::write_transaction(db, [&]() -> Result<std::int64_t> {
    std::int64_t deleted = 0;
    for (const char* sql : statements) {
      auto stmt = db.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind_text(1, id); !bound) return std::unexpected(bound.error());
      if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
      // Overwritten by each statement, so the recordings delete must come last in the list. With 3
      // attempts, no suppression and 1 recording removed, it goes 3, 0, 1 and the answer is 1.
      // Another order could make the caller take a deleted recording for a missing one and put its
      // files back.
      deleted = db.changes();
    }
    return deleted;
  });
}

// Staging, the row deletes, then the staged files' removal; a failed or empty delete puts the files back.
Result<DeleteOutcome> delete_with_staged_audio(HistoryStore& store, const fs::path& audio_dir,
                                               const AudioOwner& recording,
                                               std::initializer_list<const char*> statements) {
  auto staged = stage_owned_audio(audio_dir, recording);
  if (!staged) return std::unexpected(staged.error());
  auto deleted = delete_rows_of(store, recording.id, statements);
  if (!deleted) {
    if (auto restored = restore_staged_audio(*staged); !restored) return std::unexpected(restored.error());
    return std::unexpected(deleted.error());
  }
  if (*deleted == 0) {
    if (auto restored = restore_staged_audio(*staged); !restored) return std::unexpected(restored.error());
    return DeleteOutcome::not_found;
  }
  // The rows are gone for good from here on, so a file that cannot be removed is reported under
  // its staged name, not restored. A file that is already missing counts as removed.
  std::vector<std::string> problems;
  for (const auto& file : *staged) {
    if (auto removed = platform::sys_fs().remove_file(file.staged_path); !removed && removed.error().code != ENOENT) {
      log::warn(retention_log_target, "remove staged recording audio after delete",
                {{"error", removed.error().text}, {"file", shown(file.staged_path)}});
      problems.push_back(shown(file.staged_path) + ": " + removed.error().text);
    }
  }
  if (!problems.empty()) {
    return std::unexpected(storage_failed("history was deleted, but audio cleanup is pending: " + joined(problems)));
  }
  return DeleteOutcome::deleted;
}

Result<DeleteOutcome> retention_delete(HistoryStore& store, const fs::path& audio_dir, const AudioOwner& recording) {
  // The usage ledgers keep their rows: a recording that ages out still counted when it was made.
  return delete_with_staged_audio(
      store, audio_dir, recording,
      {"DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_suppressed WHERE recording_id=?1",
       "DELETE FROM recordings WHERE id=?1"});
}

}  // namespace

Result<DeleteOutcome> delete_recording_with_staged_audio(HistoryStore& store, const fs::path& audio_dir,
                                                         const HistoryRecording& recording) {
  return retention_delete(store, audio_dir, owner_of(recording));
}

Result<bool> delete_history_entry(HistoryStore& store, const fs::path& audio_dir, const HistoryRecording& recording) {
  auto done = delete_with_staged_audio(
      store, audio_dir, owner_of(recording),
      {"DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_attempts WHERE recording_id=?1",
       "DELETE FROM usage_dictations WHERE recording_id=?1", "DELETE FROM usage_suppressed WHERE recording_id=?1",
       "DELETE FROM recordings WHERE id=?1"});
  // An error does not prove that the recording still exists: the rows may be deleted with only the
  // file removal left over.
  if (!done) return std::unexpected(done.error());
  return *done == DeleteOutcome::deleted;
}

RetentionOutcome delete_planned_recordings(HistoryStore& store, const fs::path& audio_dir,
                                           const std::vector<RetentionRow>& recordings) {
  RetentionOutcome outcome;
  for (const auto& recording : recordings) {
    auto done = retention_delete(store, audio_dir, owner_of(recording));
    if (done) {
      (*done == DeleteOutcome::deleted ? outcome.deleted : outcome.incomplete).push_back(recording.id);
      continue;
    }
    log::warn(retention_log_target, "retention deletion incomplete", {{"error", text_of(done.error())}, {"id", recording.id}});
    // The delete can fail after its transaction committed, so the row is looked up again. Rows
    // gone but a file stuck puts the id in both lists; a delete that was undone, or a lookup that
    // fails, puts it only in incomplete.
    if (auto again = find_recording(store, recording.id); again && !*again) outcome.deleted.push_back(recording.id);
    outcome.incomplete.push_back(recording.id);
  }
  return outcome;
}

Result<RetentionOutcome> apply_retention(HistoryStore& store, const fs::path& audio_dir, RetentionPolicy policy,
                                         StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names) {
  auto plan = plan_retention(store, audio_dir, policy, limit, ids, names);
  if (!plan) return std::unexpected(plan.error());
  return delete_planned_recordings(store, audio_dir, plan->recordings);
}

Result<RetentionDeletionReport> apply_retention_deletions(HistoryStore& store, const fs::path& audio_dir,
                                                          const std::vector<std::string>& ids,
                                                          const ProtectedIds& protected_ids,
                                                          const ProtectedNames& protected_names) {
  std::vector<HistoryRecording> rows;
  rows.reserve(ids.size());
  // First pass: reads and checks the whole list, so that a refusal comes with nothing deleted. A
  // repeated id passes twice; its second delete then finds no row and lands in failed.
  for (const auto& id : ids) {
    auto found = find_recording(store, id);
    if (!found) return std::unexpected(found.error());
    if (!*found || is_recording_protected(**found, protected_ids, protected_names)) {
      return std::unexpected(validation_failed(std::string(preview_changed)));
    }
    rows.push_back(std::move(**found));
  }
  RetentionDeletionReport report;
  for (const auto& row : rows) {
    auto done = delete_recording_with_staged_audio(store, audio_dir, row);
    if (done) {
      (*done == DeleteOutcome::deleted ? report.deleted : report.failed).push_back(row.id);
      continue;
    }
    log::warn(retention_log_target, "retention deletion incomplete", {{"error", text_of(done.error())}, {"id", row.id}});
    // Same test as in delete_planned_recordings: an id whose row is gone but whose audio is still
    // staged is listed as both deleted and failed.
    if (auto again = find_recording(store, row.id); again && !*again) report.deleted.push_back(row.id);
    report.failed.push_back(row.id);
  }
  return report;
}

}  // namespace murmia::history
