#include "history/retention_pass.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/audio_file.h"
#include "history/detail/retention_record.h"
#include "history/detail/retention_rules.h"
#include "history/filter_preview.h"
#include "history/orphan_audio.h"
#include "history/search_index.h"
#include "history/sqlite_db.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace murmia::history {

namespace fs = std::filesystem;

using detail::Db;
using detail::OrphanRules;
using detail::OrphanVerdict;
using detail::saturating_add;
using detail::Stmt;

namespace {

// More kept files than this that no row names (filter sample files, raw files being written, protected names)
// and the pass over changes would look at too many on every pass: whole passes answer instead.
constexpr std::size_t most_unnamed_kept_files = 1024;

// The kinds of `retention_names`.
enum NameKind : std::int64_t { kept_unnamed = 0, protected_before = 1, unsettled = 2 };

constexpr const char* record_sql = R"sql(
CREATE INDEX IF NOT EXISTS idx_recordings_raw_audio ON recordings(raw_audio_path);
CREATE INDEX IF NOT EXISTS idx_recordings_processed_audio ON recordings(processed_audio_path);
CREATE TABLE IF NOT EXISTS retention_totals (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO retention_totals (key, value) VALUES ('row_bytes', 0), ('exact', 0);
UPDATE retention_totals SET value = 0 WHERE key = 'exact';
CREATE TABLE IF NOT EXISTS retention_changes (
  seq INTEGER PRIMARY KEY,
  recording_id TEXT NOT NULL,
  old_raw TEXT,
  old_processed TEXT
);
CREATE TABLE IF NOT EXISTS retention_names (name TEXT NOT NULL, kind INTEGER NOT NULL, PRIMARY KEY (name, kind));
CREATE TABLE IF NOT EXISTS retention_row_bytes (recording_id TEXT PRIMARY KEY, bytes INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS retention_row_inserted AFTER INSERT ON recordings BEGIN
  INSERT INTO retention_changes (recording_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS retention_row_rewritten
AFTER UPDATE OF id, created_at, raw_audio_path, processed_audio_path ON recordings BEGIN
  INSERT INTO retention_changes (recording_id, old_raw, old_processed)
    VALUES (NEW.id, OLD.raw_audio_path, OLD.processed_audio_path);
  INSERT INTO retention_changes (recording_id) SELECT OLD.id WHERE OLD.id IS NOT NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS retention_row_deleted AFTER DELETE ON recordings BEGIN
  INSERT INTO retention_changes (recording_id, old_raw, old_processed)
    VALUES (OLD.id, OLD.raw_audio_path, OLD.processed_audio_path);
  UPDATE retention_totals
    SET value = value - COALESCE((SELECT bytes FROM retention_row_bytes WHERE recording_id = OLD.id), 0)
    WHERE key = 'row_bytes';
  DELETE FROM retention_row_bytes WHERE recording_id = OLD.id;
END;
)sql";

// Every row with its kept bytes; conditions name the columns of `r`.
constexpr std::string_view rows_from =
    "SELECT r.rowid, r.id, r.created_at, r.raw_audio_path, r.processed_audio_path, r.last_error_code, b.bytes "
    "FROM recordings r LEFT JOIN retention_row_bytes b ON b.recording_id = r.id ";

// A row as the record reads it.
struct RecordRow {
  std::int64_t rowid = 0;
  RetentionRow row;
  std::string created_text;
  std::optional<std::int64_t> bytes;  // the stored audio bytes; none before a whole pass measured the row
};

Result<RecordRow> read_row(const Stmt& stmt) {
  RecordRow out;
  auto rowid = stmt.integer(0);
  if (!rowid) return std::unexpected(rowid.error());
  out.rowid = *rowid;
  auto id = stmt.text(1);
  if (!id) return std::unexpected(id.error());
  out.row.id = std::move(*id);
  auto created = stmt.text(2);
  if (!created) return std::unexpected(created.error());
  out.created_text = std::move(*created);
  out.row.created_at = read_stored_time(out.created_text);
  auto raw = stmt.opt_text(3);
  if (!raw) return std::unexpected(raw.error());
  out.row.raw_audio_path = std::move(*raw);
  auto processed = stmt.opt_text(4);
  if (!processed) return std::unexpected(processed.error());
  out.row.processed_audio_path = std::move(*processed);
  auto code = stmt.opt_text(5);
  if (!code) return std::unexpected(code.error());
  out.row.tombstone = *code == std::optional<std::string>("Cancelled");
  auto bytes = stmt.opt_integer(6);
  if (!bytes) return std::unexpected(bytes.error());
  out.bytes = *bytes;
  return out;
}

// Every row the statement gives (its parameters already bound).
Result<std::vector<RecordRow>> read_rows(Stmt& stmt) {
  std::vector<RecordRow> rows;
  for (;;) {
    auto has = stmt.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return rows;
    auto row = read_row(stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

Result<std::vector<RecordRow>> rows_where(Db& db, std::string_view where, std::string_view bound) {
  auto stmt = db.prepare(std::string(rows_from) + std::string(where));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, bound); !ok) return std::unexpected(ok.error());
  return read_rows(*stmt);
}

Result<std::int64_t> total_value(Db& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM retention_totals WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, key); !ok) return std::unexpected(ok.error());
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::int64_t{0};
  return stmt->integer(0);
}

Result<void> set_total(Db& db, std::string_view key, std::int64_t value) {
  auto stmt = db.prepare("UPDATE retention_totals SET value = ?2 WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, key); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_int(2, value); !ok) return std::unexpected(ok.error());
  return stmt->run();
}

Result<void> add_name(Db& db, std::string_view name, NameKind kind) {
  auto stmt = db.prepare("INSERT OR IGNORE INTO retention_names (name, kind) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, name); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_int(2, kind); !ok) return std::unexpected(ok.error());
  return stmt->run();
}

Result<void> drop_name(Db& db, std::string_view name, NameKind kind) {
  auto stmt = db.prepare("DELETE FROM retention_names WHERE name = ?1 AND kind = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, name); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_int(2, kind); !ok) return std::unexpected(ok.error());
  return stmt->run();
}

Result<std::vector<std::string>> names_of(Db& db, NameKind kind) {
  auto stmt = db.prepare("SELECT name FROM retention_names WHERE kind = ?1 ORDER BY name");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_int(1, kind); !ok) return std::unexpected(ok.error());
  std::vector<std::string> out;
  for (;;) {
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto name = stmt->text(0);
    if (!name) return std::unexpected(name.error());
    out.push_back(std::move(*name));
  }
}

// One entry of the audio folder looked at without following a link.
struct Look {
  bool exists = false;
  bool unreadable = false;  // it may exist, but could not be examined
  platform::FileType type = platform::FileType::other;
  std::uint64_t size = 0;
};

Look look(const fs::path& audio_dir, std::string_view name) {
  auto path = resolve_audio_file(audio_dir, name);
  if (!path) return {};
  auto meta = platform::sys_fs().metadata(*path, platform::Follow::no);
  if (!meta) return {.unreadable = meta.error().code != ENOENT};
  return {.exists = true, .type = meta->type, .size = meta->size};
}

// What the folder total counts of a name: a regular ".wav" or ".wav.tmp" file.
bool counted_name(std::string_view name) {
  return name.size() >= 4 && (name.ends_with(".wav") || name.ends_with(".wav.tmp"));
}

// The size a regular file gives, links followed; none for anything else.
std::optional<std::uint64_t> regular_size(const fs::path& audio_dir, std::string_view name) {
  const Look seen = look(audio_dir, name);
  if (!seen.exists) return std::nullopt;
  if (seen.type == platform::FileType::regular) return seen.size;
  if (seen.type != platform::FileType::symlink) return std::nullopt;
  auto meta = platform::sys_fs().metadata(audio_dir / platform::path_of_name(name), platform::Follow::yes);
  if (!meta || meta->type != platform::FileType::regular) return std::nullopt;
  return meta->size;
}

// Any kind of file under the name, links followed; 0 when it cannot be examined.
std::uint64_t any_size(const fs::path& audio_dir, std::string_view name) {
  const Look seen = look(audio_dir, name);
  if (!seen.exists) return 0;
  if (seen.type == platform::FileType::regular) return seen.size;
  auto meta = platform::sys_fs().metadata(audio_dir / platform::path_of_name(name), platform::Follow::yes);
  return meta ? meta->size : 0;
}

// The bytes a row's bare names give the size pass.
std::uint64_t row_audio_bytes(const fs::path& audio_dir, const RetentionRow& row) {
  std::uint64_t total = 0;
  for (const auto* stored : {&row.raw_audio_path, &row.processed_audio_path}) {
    if (*stored && is_audio_file_name(**stored)) total = saturating_add(total, any_size(audio_dir, **stored));
  }
  return total;
}

// A stored time the text order sorts as the time order: the one form the program writes.
bool plain_time(std::string_view text) {
  auto read = read_rfc3339(text);
  return read && format_rfc3339(*read) == text;
}

// A stored audio name the record can follow: a bare ".wav" name that is no staged or generated preview name.
bool plain_name(const std::optional<std::string>& stored) {
  if (!stored) return true;
  return is_audio_file_name(*stored) && stored->ends_with(".wav") &&
         stored->find(delete_pending_marker) == std::string::npos && !is_generated_filter_preview_name(*stored);
}

// The row's audio bytes as the folder total counts them, or none when the record cannot follow the row (its
// time, its names, or something other than a regular file under one of them).
std::optional<std::uint64_t> plain_row_bytes(const fs::path& audio_dir, const RecordRow& r) {
  const auto& row = r.row;
  if (!plain_time(r.created_text) || !plain_name(row.raw_audio_path) || !plain_name(row.processed_audio_path)) {
    return std::nullopt;
  }
  if (row.raw_audio_path && row.raw_audio_path == row.processed_audio_path) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto* stored : {&row.raw_audio_path, &row.processed_audio_path}) {
    if (!*stored) continue;
    const Look seen = look(audio_dir, **stored);
    if (seen.unreadable) return std::nullopt;
    if (!seen.exists) continue;
    if (seen.type != platform::FileType::regular) return std::nullopt;
    total = saturating_add(total, seen.size);
  }
  return total;
}

std::int64_t stored_bytes(std::uint64_t bytes) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

// Keeps the row's bytes and the total in step.
Result<void> store_row_bytes(Db& db, const RecordRow& r, std::uint64_t bytes) {
  const std::int64_t now = stored_bytes(bytes);
  if (r.bytes && *r.bytes == now) return {};
  auto stmt = db.prepare(
      "INSERT INTO retention_row_bytes (recording_id, bytes) VALUES (?1, ?2) "
      "ON CONFLICT(recording_id) DO UPDATE SET bytes = excluded.bytes");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, r.row.id); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_int(2, now); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->run(); !ok) return ok;
  auto total = db.prepare("UPDATE retention_totals SET value = value + ?1 WHERE key = 'row_bytes'");
  if (!total) return std::unexpected(total.error());
  if (auto ok = total->bind_int(1, now - r.bytes.value_or(0)); !ok) return std::unexpected(ok.error());
  return total->run();
}

// Lookups the pass over changes answers from the indexes on the stored names.
class RowNames {
 public:
  explicit RowNames(Db& db) : db_(db) {}

  // How many rows name the file, as raw or processed audio.
  Result<std::int64_t> uses(std::string_view name) {
    auto stmt = db_.prepare(
        "SELECT (SELECT COUNT(*) FROM recordings WHERE raw_audio_path = ?1) + "
        "(SELECT COUNT(*) FROM recordings WHERE processed_audio_path = ?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_text(1, name); !ok) return std::unexpected(ok.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    return stmt->integer(0);
  }

  // A row names the file (errors are kept for the caller, who checks `failed` afterwards).
  bool named(std::string_view name) {
    auto count = uses(name);
    if (!count) {
      keep_error(count.error());
      return false;
    }
    return *count > 0;
  }

  // Some row's raw name gives this ".tmp" name: the raw name with ".tmp" added, or its file name with the
  // extension replaced by "wav.tmp" (every name the record follows is a bare ".wav" name, so the stem is the
  // name without ".wav"; a bare ".wav" is its own stem).
  bool raw_partial(std::string_view name) {
    if (raw_named(name.substr(0, name.size() - 4))) return true;
    if (!name.ends_with(".wav.tmp")) return false;
    const std::string stem(name.substr(0, name.size() - 8));
    return raw_named(stem + ".wav") || (stem == ".wav" && raw_named(stem));
  }

  const std::optional<AppError>& failed() const { return error_; }

 private:
  bool raw_named(std::string_view raw) {
    auto stmt = db_.prepare("SELECT 1 FROM recordings WHERE raw_audio_path = ?1 LIMIT 1");
    if (!stmt) {
      keep_error(stmt.error());
      return false;
    }
    if (auto ok = stmt->bind_text(1, raw); !ok) {
      keep_error(ok.error());
      return false;
    }
    auto has = stmt->step();
    if (!has) {
      keep_error(has.error());
      return false;
    }
    return *has;
  }
  void keep_error(const AppError& e) {
    if (!error_) error_.emplace(e);
  }

  Db& db_;
  std::optional<AppError> error_;
};

// The verdict of one name for the pass over changes: the same rules as the whole clean-up, with the rows'
// names found through the indexes.
OrphanVerdict verdict_of(std::string_view name, const ProtectedNames& names, RowNames& rows) {
  const bool is_protected = names.contains(std::string(name));
  return detail::orphan_verdict(
      name, is_protected, [&] { return is_protected || rows.named(name); },
      [&] { return rows.raw_partial(name); });
}

// Reads the change log, measures every row written since the last pass and empties the log. Answers the names
// rows held before their writes, or none when a written row is one the record cannot follow (the record then
// asks for a whole pass).
Result<std::optional<std::set<std::string>>> settle_changes(Db& db, const fs::path& audio_dir) {
  auto log_rows = db.prepare("SELECT seq, recording_id, old_raw, old_processed FROM retention_changes ORDER BY seq");
  if (!log_rows) return std::unexpected(log_rows.error());
  std::int64_t last = 0;
  std::set<std::string> ids;
  std::set<std::string> old_names;
  for (;;) {
    auto has = log_rows->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto seq = log_rows->integer(0);
    auto id = log_rows->text(1);
    auto raw = log_rows->opt_text(2);
    auto processed = log_rows->opt_text(3);
    if (!seq || !id || !raw || !processed) {
      return std::unexpected(!seq ? seq.error() : !id ? id.error() : !raw ? raw.error() : processed.error());
    }
    last = std::max(last, *seq);
    ids.insert(std::move(*id));
    if (*raw) old_names.insert(std::move(**raw));
    if (*processed) old_names.insert(std::move(**processed));
  }
  RowNames names(db);
  bool plain = true;
  for (const auto& id : ids) {
    auto found = rows_where(db, "WHERE r.id = ?1", id);
    if (!found) return std::unexpected(found.error());
    for (const auto& r : *found) {
      auto bytes = plain_row_bytes(audio_dir, r);
      if (!bytes) {
        plain = false;
        break;
      }
      for (const auto* stored : {&r.row.raw_audio_path, &r.row.processed_audio_path}) {
        if (!*stored) continue;
        auto uses = names.uses(**stored);
        if (!uses) return std::unexpected(uses.error());
        if (*uses != 1) plain = false;
        if (auto ok = drop_name(db, **stored, kept_unnamed); !ok) return std::unexpected(ok.error());
      }
      if (auto ok = store_row_bytes(db, r, *bytes); !ok) return std::unexpected(ok.error());
    }
    if (!plain) break;
  }
  auto cleared = db.prepare("DELETE FROM retention_changes WHERE seq <= ?1");
  if (!cleared) return std::unexpected(cleared.error());
  if (auto ok = cleared->bind_int(1, last); !ok) return std::unexpected(ok.error());
  if (auto ok = cleared->run(); !ok) return std::unexpected(ok.error());
  if (!plain) {
    if (auto ok = set_total(db, "exact", 0); !ok) return std::unexpected(ok.error());
  }
  if (!plain) return std::optional<std::set<std::string>>{};
  return std::optional<std::set<std::string>>{std::move(old_names)};
}

// The orphan clean-up of the names that may have changed their verdict since the last pass: names rows held
// before a write, names no longer protected, kept files no row names, and entries the last pass could not
// settle. Keeps the record of
// kept and unsettled names in step. Answers whether a staged file was renamed back (its row's bytes changed).
Result<bool> clean_up_changed_names(Db& db, const fs::path& audio_dir, std::set<std::string> candidates,
                                    const ProtectedNames& names) {
  auto before = names_of(db, protected_before);
  if (!before) return std::unexpected(before.error());
  std::set<std::string> released;
  for (const auto& name : *before) {
    if (!names.contains(name)) released.insert(name);
  }
  candidates.insert(released.begin(), released.end());
  // Kept files no row names are looked at again too: the row whose raw file a partial file belonged to may be gone.
  for (NameKind kind : {unsettled, kept_unnamed}) {
    auto left = names_of(db, kind);
    if (!left) return std::unexpected(left.error());
    for (auto& name : *left) candidates.insert(std::move(name));
  }

  RowNames rows(db);
  bool restored = false;
  for (const auto& name : candidates) {
    if (!is_audio_file_name(name)) continue;
    const Look seen = look(audio_dir, name);
    if (seen.exists && seen.type != platform::FileType::directory) {
      const OrphanVerdict verdict = verdict_of(name, names, rows);
      bool stored_referenced = false;
      if (verdict == OrphanVerdict::staged) {
        const std::string stored(*detail::staged_stored_name(name));
        stored_referenced = names.contains(stored) || rows.named(stored);
      }
      if (rows.failed()) return std::unexpected(*rows.failed());
      restored = detail::settle_orphan_entry(audio_dir, name, verdict, stored_referenced,
                                             names.contains(name)) ||
                 restored;
    }
    const Look after = look(audio_dir, name);
    for (NameKind kind : {kept_unnamed, unsettled}) {
      if (auto ok = drop_name(db, name, kind); !ok) return std::unexpected(ok.error());
    }
    if (!after.exists || after.type == platform::FileType::directory) continue;
    const OrphanVerdict now = verdict_of(name, names, rows);
    if (now != OrphanVerdict::keep) {
      if (auto ok = add_name(db, name, unsettled); !ok) return std::unexpected(ok.error());
    } else if (after.type == platform::FileType::regular && counted_name(name) && !rows.named(name)) {
      if (auto ok = add_name(db, name, kept_unnamed); !ok) return std::unexpected(ok.error());
    }
    if (rows.failed()) return std::unexpected(*rows.failed());
  }
  for (const auto& name : released) {
    if (auto ok = drop_name(db, name, protected_before); !ok) return std::unexpected(ok.error());
  }
  const std::set<std::string> known(before->begin(), before->end());
  for (const auto& name : names) {
    if (known.contains(name)) continue;
    if (auto ok = add_name(db, name, protected_before); !ok) return std::unexpected(ok.error());
  }
  return restored;
}

// The plan of `plan_retention`, found through the index on the creation time, the kept total and the few
// protected rows and names.
Result<std::vector<RetentionRow>> plan_from_record(Db& db, const fs::path& audio_dir, RetentionPolicy policy,
                                                   StorageLimit limit, const ProtectedIds& ids,
                                                   const ProtectedNames& names) {
  // The protected rows, tombstones included (their files count in the total like any row's).
  std::map<std::string, RecordRow> guarded;
  for (const auto& id : ids) {
    auto found = rows_where(db, "WHERE r.id = ?1", id);
    if (!found) return std::unexpected(found.error());
    for (auto& r : *found) guarded.emplace(r.row.id, std::move(r));
  }
  for (const auto& name : names) {
    auto found = rows_where(db, "WHERE r.raw_audio_path = ?1 OR r.processed_audio_path = ?1", name);
    if (!found) return std::unexpected(found.error());
    for (auto& r : *found) guarded.emplace(r.row.id, std::move(r));
  }

  std::set<std::string> protected_files;
  for (const auto& [id, r] : guarded) {
    if (r.row.tombstone) continue;
    for (const auto* stored : {&r.row.raw_audio_path, &r.row.processed_audio_path}) {
      if (*stored && is_audio_file_name(**stored) && look(audio_dir, **stored).exists) protected_files.insert(**stored);
    }
  }
  for (const auto& name : names) {
    if (is_audio_file_name(name) && look(audio_dir, name).exists) protected_files.insert(name);
  }
  std::uint64_t protected_bytes = 0;
  for (const auto& name : protected_files) {
    if (auto size = regular_size(audio_dir, name)) protected_bytes = saturating_add(protected_bytes, *size);
  }

  // The folder total: every row's kept bytes, with the protected rows' files (which may still be growing) and
  // the kept files no row names measured now.
  auto row_bytes = total_value(db, "row_bytes");
  if (!row_bytes) return std::unexpected(row_bytes.error());
  std::uint64_t total = *row_bytes > 0 ? static_cast<std::uint64_t>(*row_bytes) : 0;
  std::set<std::string> measured(names.begin(), names.end());
  for (const auto& [id, r] : guarded) {
    total -= std::min<std::uint64_t>(total, r.bytes && *r.bytes > 0 ? static_cast<std::uint64_t>(*r.bytes) : 0);
    for (const auto* stored : {&r.row.raw_audio_path, &r.row.processed_audio_path}) {
      if (*stored) measured.insert(**stored);
    }
  }
  auto kept = names_of(db, kept_unnamed);
  if (!kept) return std::unexpected(kept.error());
  measured.insert(kept->begin(), kept->end());
  RowNames rows(db);
  for (const auto& name : measured) {
    if (!is_audio_file_name(name) || !counted_name(name)) continue;
    const Look seen = look(audio_dir, name);
    if (!seen.exists || seen.type != platform::FileType::regular) continue;
    if (verdict_of(name, names, rows) == OrphanVerdict::keep) total = saturating_add(total, seen.size);
  }
  if (rows.failed()) return std::unexpected(*rows.failed());

  std::vector<RetentionRow> chosen;
  std::set<std::string> selected;
  auto eligible = [&](const RecordRow& r) {
    return !r.row.tombstone && !guarded.contains(r.row.id) && !selected.contains(r.row.id);
  };
  std::uint64_t freed = 0;
  if (policy.days) {
    const SystemTime cutoff =
        platform::sys_clock().system_now() - std::chrono::seconds{std::int64_t{*policy.days} * 86400};
    // Rows of one creation time in the order the whole plan keeps for them (the listing's, newest rowid first).
    auto due = rows_where(db, "WHERE r.created_at < ?1 ORDER BY r.created_at ASC, r.rowid DESC", format_rfc3339(cutoff));
    if (!due) return std::unexpected(due.error());
    for (auto& r : *due) {
      if (!eligible(r)) continue;
      freed = saturating_add(freed, row_audio_bytes(audio_dir, r.row));
      selected.insert(r.row.id);
      chosen.push_back(std::move(r.row));
    }
  }
  std::uint64_t remaining = policy.days ? total - std::min(total, freed) : total;
  if (limit && protected_bytes < *limit && *limit < remaining) {
    auto stmt = db.prepare(std::string(rows_from) + "ORDER BY r.created_at ASC");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<RecordRow> group;
    std::optional<RecordRow> next;
    bool done = false;
    while (!done && *limit < remaining) {
      // One creation time's rows, newest rowid first.
      group.clear();
      if (next) group.push_back(std::move(*next));
      next.reset();
      for (;;) {
        auto has = stmt->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) {
          done = true;
          break;
        }
        auto r = read_row(*stmt);
        if (!r) return std::unexpected(r.error());
        if (!group.empty() && r->created_text != group.front().created_text) {
          next = std::move(*r);
          break;
        }
        group.push_back(std::move(*r));
      }
      std::sort(group.begin(), group.end(), [](const RecordRow& a, const RecordRow& b) { return a.rowid > b.rowid; });
      for (auto& r : group) {
        if (!(*limit < remaining)) break;
        if (!eligible(r)) continue;
        const std::uint64_t bytes = row_audio_bytes(audio_dir, r.row);
        if (bytes == 0) continue;
        selected.insert(r.row.id);
        remaining -= std::min(remaining, bytes);
        chosen.push_back(std::move(r.row));
      }
      if (group.empty() && !next) done = true;
    }
  }
  return chosen;
}

}  // namespace

Result<void> detail::install_retention_record(Db& db) { return db.exec(record_sql); }

Result<bool> retention_record_is_exact(HistoryStore& store) {
  auto exact = total_value(store.db(), "exact");
  if (!exact) return std::unexpected(exact.error());
  return *exact == 1;
}

namespace {

// The record written afresh from the rows and the folder; the body of rebuild_retention_record's transaction.
Result<void> write_retention_record(Db& db, const fs::path& audio_dir, const ProtectedNames& names) {
  auto stmt = db.prepare(rows_from);
  if (!stmt) return std::unexpected(stmt.error());
  auto rows = read_rows(*stmt);
  if (!rows) return std::unexpected(rows.error());

  bool exact = true;
  std::vector<platform::DirEntry> entries;
  if (platform::sys_fs().metadata(audio_dir, platform::Follow::yes)) {
    auto listed = platform::sys_fs().read_dir(audio_dir);
    if (listed) {
      entries = std::move(*listed);
    } else {
      exact = false;
    }
  }
  std::unordered_map<std::string_view, const platform::DirEntry*> by_name;
  by_name.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!platform::is_valid_utf8(entry.name)) exact = false;
    by_name.emplace(entry.name, &entry);
  }
  std::unordered_map<std::string_view, int> uses;
  for (const auto& r : *rows) {
    for (const auto* stored : {&r.row.raw_audio_path, &r.row.processed_audio_path}) {
      if (*stored) ++uses[**stored];
    }
  }
  std::uint64_t sum = 0;
  for (const auto& r : *rows) {
    const auto& row = r.row;
    if (!plain_time(r.created_text) || !plain_name(row.raw_audio_path) || !plain_name(row.processed_audio_path)) {
      exact = false;
    }
    std::uint64_t bytes = 0;
    for (const auto* stored : {&row.raw_audio_path, &row.processed_audio_path}) {
      if (!*stored) continue;
      if (uses[**stored] != 1) exact = false;
      const auto it = by_name.find(**stored);
      if (it == by_name.end()) continue;
      if (it->second->type != platform::FileType::regular) {
        exact = false;
        continue;
      }
      bytes = saturating_add(bytes, it->second->size);
    }
    if (auto ok = store_row_bytes(db, r, bytes); !ok) return std::unexpected(ok.error());
    sum = saturating_add(sum, bytes);
  }
  if (auto ok = db.exec("DELETE FROM retention_changes; DELETE FROM retention_names; "
                        "DELETE FROM retention_row_bytes WHERE recording_id NOT IN (SELECT id FROM recordings);");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = set_total(db, "row_bytes", stored_bytes(sum)); !ok) return std::unexpected(ok.error());

  std::vector<RetentionRow> plain_rows;
  plain_rows.reserve(rows->size());
  for (auto& r : *rows) plain_rows.push_back(std::move(r.row));
  const OrphanRules rules(plain_rows, names);
  std::size_t kept = 0;
  for (const auto& entry : entries) {
    if (entry.type == platform::FileType::directory) continue;
    const std::string name = platform::lossy_utf8(entry.name);
    if (uses.contains(name)) continue;
    if (rules.verdict(name) != OrphanVerdict::keep) {
      if (auto ok = add_name(db, name, unsettled); !ok) return std::unexpected(ok.error());
    } else if (entry.type == platform::FileType::regular && counted_name(name)) {
      if (auto ok = add_name(db, name, kept_unnamed); !ok) return std::unexpected(ok.error());
      ++kept;
    }
  }
  if (kept > most_unnamed_kept_files) exact = false;
  for (const auto& name : names) {
    if (auto ok = add_name(db, name, protected_before); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = set_total(db, "exact", exact ? 1 : 0); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

Result<void> rebuild_retention_record(HistoryStore& store, const fs::path& audio_dir, const ProtectedNames& names) {
  auto& db = store.db();
  return detail::write_transaction(db, [&] { return write_retention_record(db, audio_dir, names); });
}

Result<RetentionOutcome> run_whole_retention_pass(HistoryStore& store, const fs::path& audio_dir,
                                                  RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                                  const ProtectedNames& names) {
  if (auto cleaned = cleanup_orphan_audio(store, audio_dir, names); !cleaned) return std::unexpected(cleaned.error());
  auto outcome = apply_retention(store, audio_dir, policy, limit, ids, names);
  if (!outcome) return outcome;
  if (auto rebuilt = rebuild_retention_record(store, audio_dir, names); !rebuilt) {
    // The deletions stand; the next pass over changes runs whole instead.
    log::warn(retention_log_target, "retention record not rebuilt", {{"error", error_kind_message(rebuilt.error())}});
    (void)set_total(store.db(), "exact", 0);
  }
  return outcome;
}

Result<RetentionOutcome> run_retention_pass_over_changes(HistoryStore& store, const fs::path& audio_dir,
                                                         RetentionPolicy policy, StorageLimit limit,
                                                         const ProtectedIds& ids, const ProtectedNames& names) {
  auto& db = store.db();
  auto exact = retention_record_is_exact(store);
  if (!exact) return std::unexpected(exact.error());
  if (!*exact) return run_whole_retention_pass(store, audio_dir, policy, limit, ids, names);
  // The record's writes of one pass are one transaction. Its answer: none when the changes could not be settled
  // (a whole pass follows), else whether a row's file came back under its name.
  auto settled = detail::write_transaction(db, [&]() -> Result<std::optional<bool>> {
    auto changed = settle_changes(db, audio_dir);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return std::optional<bool>{};
    auto restored = clean_up_changed_names(db, audio_dir, std::move(**changed), names);
    if (!restored) return std::unexpected(restored.error());
    return std::optional<bool>(*restored);
  });
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return run_whole_retention_pass(store, audio_dir, policy, limit, ids, names);
  if (**settled) {
    // A row's file came back under its name: this pass plans over the whole folder and measures it again.
    auto outcome = apply_retention(store, audio_dir, policy, limit, ids, names);
    if (!outcome) return outcome;
    if (auto rebuilt = rebuild_retention_record(store, audio_dir, names); !rebuilt) {
      (void)set_total(db, "exact", 0);
    }
    return outcome;
  }
  auto plan = plan_from_record(db, audio_dir, policy, limit, ids, names);
  if (!plan) return std::unexpected(plan.error());
  return delete_planned_recordings(store, audio_dir, *plan);
}

}  // namespace murmia::history
