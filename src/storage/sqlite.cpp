/*
 * Implements the connection and statement wrappers over SQLite. Db opens the file, runs
 * parameterless batches, and keeps idle prepared statements keyed by their SQL text; prepare takes
 * one out of that cache or compiles a new one, and the Stmt destructor resets it, clears its
 * bindings and hands it back through give_back. Binders resolve named parameters and readers check
 * each column's storage type before converting, so a mismatch fails with a descriptive Error
 * instead of converting silently. Every Stmt must be destroyed before its Db, because its
 * destructor calls back into it.
 */
#include "storage/sqlite.hpp"

namespace brackwen::storage::sql {

Db::Db(const std::string& path, int flags) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still leave a handle whose message is more specific; without one the
        // result code's generic text is used, and the handle is closed because a throwing
        // constructor never reaches the destructor.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(message);
    }
    // Extended result codes make later errors carry the finer-grained code.
    sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() {
    // Only idle statements are finalized here; sqlite3_close_v2 delays the real close while other
    // statements stay unfinalized.
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

void Db::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

Error Db::error() const { return Error(sqlite3_errmsg(db_)); }

void Db::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // sqlite3_exec may leave message null; the connection's last error text is then used, and
        // the message is freed with sqlite3_free because SQLite allocated it.
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw Error(text);
    }
}

Stmt Db::prepare(std::string_view sql) {
    // The key is the exact text, so two texts differing only in spacing are cached apart.
    auto it = idle_.find(std::string(sql));
    if (it != idle_.end()) {
        sqlite3_stmt* stmt = it->second;
        // Taken out of the cache while in use, so a nested prepare of the same text compiles a
        // second statement instead of sharing one.
        idle_.erase(it);
        return Stmt(*this, stmt);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           &tail) != SQLITE_OK)
        throw error();
    // Whitespace or comment-only SQL compiles with SQLITE_OK to a null statement.
    if (!stmt) throw Error("Empty SQL statement");
    return Stmt(*this, stmt);
}

void Db::give_back(std::string_view sql, sqlite3_stmt* stmt) {
    // A statement in use twice at once (recursion) leaves a spare; keep one.
    auto [it, inserted] = idle_.emplace(std::string(sql), stmt);
    if (!inserted) sqlite3_finalize(stmt);
}

Stmt::~Stmt() {
    if (!stmt_) return;
    // Reset so the next user starts from the first row, and bindings cleared so no earlier value
    // reaches a parameter the next user leaves unbound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // Filed under sqlite3_sql's copy of the prepared text, the key prepare looks up.
    db_->give_back(sqlite3_sql(stmt_), stmt_);
}

int Stmt::index(const char* name) const {
    // Names include their prefix, as in ":label"; index 0 means the statement has no such
    // parameter.
    int i = sqlite3_bind_parameter_index(stmt_, name);
    if (i == 0) throw Error("Unknown SQL parameter " + std::string(name));
    return i;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end as soon as bind returns.
Stmt& Stmt::bind(const char* name, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index(name), text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        throw db_->error();
    return *this;
}

Stmt& Stmt::bind(const char* name, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index(name), value) != SQLITE_OK) throw db_->error();
    return *this;
}

Stmt& Stmt::bind(const char* name, std::nullptr_t) {
    if (sqlite3_bind_null(stmt_, index(name)) != SQLITE_OK) throw db_->error();
    return *this;
}

Stmt& Stmt::bind(const char* name, const std::optional<std::string>& text) {
    return text ? bind(name, std::string_view(*text)) : bind(name, nullptr);
}

Stmt& Stmt::bind_blob(const char* name, const std::vector<std::uint8_t>& bytes) {
    if (sqlite3_bind_blob(stmt_, index(name), bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        throw db_->error();
    return *this;
}

Stmt& Stmt::bind_blob(const char* name, const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? bind_blob(name, *bytes) : bind(name, nullptr);
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    // Any other code, such as busy or a constraint failure, becomes the connection's error.
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw db_->error();
}

void Stmt::run() {
    // Any rows are stepped over and dropped.
    while (step()) {
    }
}

void Stmt::step_row() {
    if (!step()) throw Error("Query returned no rows");
}

void Stmt::type_error(int i, std::string_view wanted) const {
    // Indexed by SQLite's type codes 1 to 5; any other code prints an empty name.
    static constexpr std::string_view names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    int t = column_type(i);
    throw Error("Invalid column type " + std::string(names[t >= 1 && t <= 5 ? t : 0]) + " at index: " +
                std::to_string(i) + ", name: " + sqlite3_column_name(stmt_, i) + " (expected " +
                std::string(wanted) + ")");
}

std::string Stmt::text(int i) const {
    // An integer stored in the column fails here instead of being turned into text.
    if (column_type(i) != SQLITE_TEXT) type_error(i, "Text");
    return text_of_text_column(i);
}

std::optional<std::string> Stmt::optional_text(int i) const {
    // One look at the type: each is a call into SQLite, per column of every row.
    int t = column_type(i);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT) type_error(i, "Text");
    return text_of_text_column(i);
}

std::string Stmt::text_of_text_column(int i) const {
    // The length comes from column_bytes after column_text, so text with embedded NULs is kept
    // whole.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::int64_t Stmt::integer(int i) const {
    if (column_type(i) != SQLITE_INTEGER) type_error(i, "Integer");
    return sqlite3_column_int64(stmt_, i);
}

std::optional<std::vector<std::uint8_t>> Stmt::optional_blob(int i) const {
    int t = column_type(i);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_BLOB) type_error(i, "Blob");
    // For a zero-length blob p may be null, and the range from p to p is then empty.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    return std::vector<std::uint8_t>(p, p + n);
}

} // namespace brackwen::storage::sql
