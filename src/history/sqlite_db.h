// The thin layer over the SQLite C interface that every statement of the history store goes through. It keeps
// two promises the rest of the room relies on: values only ever reach SQL as bound parameters, and a column is
// read only when its storage class is the expected one (a mismatch or bad UTF-8 is an error, never a coercion).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace murmia::history::detail {

class Db;

// A prepared statement; finalized when dropped.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Db* db, sqlite3_stmt* stmt);
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1 ("?1").
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_real(int index, double value);
  Result<void> bind_null(int index);
  Result<void> bind_opt_text(int index, const std::optional<std::string>& value);
  Result<void> bind_opt_int(int index, const std::optional<std::int64_t>& value);
  Result<void> bind_opt_real(int index, const std::optional<double>& value);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that yields no rows to its end.
  Result<void> run();
  Result<void> reset();

  // Column access by position; each checks the storage class.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> opt_integer(int column) const;
  // REAL, or an INTEGER widened to a float.
  Result<std::optional<double>> opt_real(int column) const;
  bool is_null(int column) const;

  // Index of the column whose name equals `name` without regard to ASCII case.
  Result<int> column_index(std::string_view name) const;

 private:
  Result<void> check_bind(int rc);
  AppError column_type_error(int column, int actual) const;

  Db* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open connection; closed when dropped.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : handle_(handle) {}
  Db(Db&& other) noexcept;  // the count cache is moved along
  Db& operator=(Db&& other) noexcept;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  static Result<Db> open(const std::string& path);

  Result<void> exec(const char* sql);
  Result<Stmt> prepare(std::string_view sql);
  std::int64_t changes() const;
  // Rows changed by this connection since it opened.
  std::int64_t total_changes() const;
  // Moves whenever another connection commits a change to the file.
  Result<std::int64_t> data_version();
  bool in_transaction() const;
  // StorageFailed with the connection's current error text.
  AppError last_error() const;
  // The primary result code of the connection's last failure (SQLITE_BUSY while another connection holds a lock).
  int last_error_code() const;
  sqlite3* handle() const { return handle_; }

  // Counts of listed rows, kept while neither this connection nor another one changed the file. Counting walks
  // every row, and the history page asks for the same total with every page.
  struct CachedCount {
    std::optional<std::string> pattern;
    bool indexed = false;  // counted through the trigram index
    std::int64_t data_version = 0;
    std::int64_t total_changes = 0;
    std::int64_t count = 0;
  };
  std::vector<CachedCount> count_cache;
  // Whether searches go through the trigram index: set once the opening found it in step with the rows, cleared
  // when it fails, after which this connection searches by reading the keys.
  bool search_index = false;

 private:
  sqlite3* handle_ = nullptr;
};

// A write transaction that rolls back when dropped uncommitted (the rollback's own result is ignored). It takes
// the write lock as it begins, where a lock held by another connection is waited for up to the busy timeout. A
// deferred transaction that reads first (the search index's triggers read its own tables) cannot take the lock
// later once another connection has committed, and SQLite fails that at once instead of waiting.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// The "name" column of PRAGMA table_info for `table` (a fixed table name of this room, never outside text).
Result<std::vector<std::string>> table_columns(Db& db, std::string_view table);

}  // namespace murmia::history::detail
