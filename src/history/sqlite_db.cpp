/*
 * Wraps the SQLite C calls so that failures come back as error values. Db owns the connection and
 * prepares statements; a Stmt is then bound, stepped and read column by column, and carries a
 * pointer back to its Db to fetch the error text of a failed call. Because of that pointer, a Db
 * must stay alive and in place while its statements are in use. A Transaction brackets several
 * such statements and undoes them unless commit succeeds.
 */
#include "history/sqlite_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "platform/text.h"

namespace murmia::history::detail {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Stmt::Stmt(Db* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

// The statement already held is finalized first, or it would leak. Without the self check,
// assigning a Stmt to itself would finalize and then drop its only statement.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Stmt::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(db_->last_error());
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
// The explicit size means no terminating NUL is needed.
Result<void> Stmt::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Stmt::bind_int(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Stmt::bind_real(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Result<void> Stmt::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Stmt::bind_opt_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<void> Stmt::bind_opt_int(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Result<void> Stmt::bind_opt_real(int index, const std::optional<double>& value) {
  return value ? bind_real(index, *value) : bind_null(index);
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->last_error());
}

Result<void> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// sqlite3_reset also returns the failure of the preceding step, so an error here can be that old
// one rather than a new problem. With the bindings cleared, a parameter not bound again is NULL.
Result<void> Stmt::reset() {
  sqlite3_clear_bindings(stmt_);
  if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(db_->last_error());
  return {};
}

AppError Stmt::column_type_error(int column, int actual) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return storage_failed(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), column,
                                    name != nullptr ? name : ""));
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The type is checked before the value is fetched, because sqlite3_column_text would convert a
// number to text instead of failing.
Result<std::string> Stmt::text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(column, type));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so the length is that of the UTF-8 form; using it keeps any
  // NUL inside the text.
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string out(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
  if (!platform::is_valid_utf8(out)) {
    const char* name = sqlite3_column_name(stmt_, column);
    return std::unexpected(
        storage_failed(fmt::format("invalid UTF-8 text at index: {}, name: {}", column, name != nullptr ? name : "")));
  }
  return out;
}

Result<std::optional<std::string>> Stmt::opt_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Stmt::integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(column, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Stmt::opt_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

Result<std::optional<double>> Stmt::opt_real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<double>{};
  if (type == SQLITE_FLOAT) return std::optional<double>(sqlite3_column_double(stmt_, column));
  if (type == SQLITE_INTEGER) return std::optional<double>(static_cast<double>(sqlite3_column_int64(stmt_, column)));
  return std::unexpected(column_type_error(column, type));
}

Result<int> Stmt::column_index(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && platform::equals_ignoring_ascii_case(column, name)) return i;
  }
  return std::unexpected(storage_failed(fmt::format("Invalid column name: {}", name)));
}

// Statements prepared earlier still point at the old object, so move a connection only while none
// are alive. Clearing the old handle leaves a single owner to close it.
Db::Db(Db&& other) noexcept
    : count_cache(std::move(other.count_cache)), search_index(other.search_index), handle_(other.handle_) {
  other.handle_ = nullptr;
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
    count_cache = std::move(other.count_cache);
    search_index = other.search_index;
  }
  return *this;
}

Db::~Db() {
  // sqlite3_close_v2 puts off the actual close while statements are still open, so finalizing one
  // later does not touch a freed connection.
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Result<Db> Db::open(const std::string& path) {
  sqlite3* handle = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Taken over before rc is looked at: SQLite can return a handle even when the open fails, and it
  // must be closed as well. Without a handle there is no connection to ask, so the text then comes
  // from the code alone.
  Db db(handle);
  if (rc != SQLITE_OK) {
    if (handle == nullptr) return std::unexpected(storage_failed(sqlite3_errstr(rc)));
    return std::unexpected(db.last_error());
  }
  sqlite3_extended_result_codes(handle, 1);
  // Room for the longest search the page host can carry (an 8 MiB body, every byte escaped): SQLite's default
  // of 50,000 bytes refuses a long pasted query. A build whose own cap is lower keeps that cap, and the search
  // then matches long queries without LIKE.
  constexpr int longest_search_pattern = 2 * (8 << 20) + 2;
  // 2 * 8,388,608 + 2 = 16,777,218 bytes, the last two being the percent signs around the pattern.
  sqlite3_limit(handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, longest_search_pattern);
  return db;
}

Result<void> Db::exec(const char* sql) {
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return Stmt(this, stmt);
}

std::int64_t Db::changes() const { return sqlite3_changes64(handle_); }

std::int64_t Db::total_changes() const { return sqlite3_total_changes64(handle_); }

// The value does not move for this connection's own commits, so a cache check must compare
// total_changes as well.
Result<std::int64_t> Db::data_version() {
  auto stmt = prepare("PRAGMA data_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::int64_t{0};
  return stmt->integer(0);
}

bool Db::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

// The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff gives 5,
// SQLITE_BUSY. The mask is needed because open turns extended codes on.
int Db::last_error_code() const { return handle_ == nullptr ? SQLITE_MISUSE : sqlite3_errcode(handle_) & 0xff; }

AppError Db::last_error() const {
  if (handle_ == nullptr) return storage_failed("database is not open");
  return storage_failed(sqlite3_errmsg(handle_));
}

// SQLite does not nest BEGIN, so starting a second transaction on the same connection fails here,
// and with no object made the outer one is left alone.
Result<Transaction> Transaction::begin(Db& db) {
  auto begun = db.exec("BEGIN IMMEDIATE;");
  if (!begun) return std::unexpected(begun.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Transaction::~Transaction() {
  // SQLite ends the transaction itself after some errors, such as a full disk; a ROLLBACK would
  // then fail, hence the check.
  if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK;");
}

// Must not be called again after it succeeded: success clears db_, which also keeps the destructor
// from rolling back a later transaction on the connection.
Result<void> Transaction::commit() {
  Db* db = db_;
  auto done = db->exec("COMMIT;");
  if (!done) return done;  // the destructor rolls back
  db_ = nullptr;
  return {};
}

Result<std::vector<std::string>> table_columns(Db& db, std::string_view table) {
  auto stmt = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto idx = stmt->column_index("name");
    if (!idx) return std::unexpected(idx.error());
    auto name = stmt->text(*idx);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace murmia::history::detail
