#pragma once

// Small owning wrappers over the SQLite C API: one connection, and
// statements that go back to the connection's cache when a use ends.

#include "core/error.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace brackwen::storage::sql {

class Db;

// A result column: its name, and the expression behind it when it is not a
// plain column of the table.
struct Column {
    std::string_view name;
    std::string_view expression = {};
};

// The columns of a SELECT, declared once: the statement's list is written
// from it, and a reader finds a column's index by name when it compiles, so
// the two can never disagree on the order.
template <std::size_t N>
class Columns {
public:
    constexpr Columns(const Column (&columns)[N]) {
        for (std::size_t i = 0; i < N; ++i) columns_[i] = columns[i];
    }
    consteval int operator[](std::string_view name) const {
        for (std::size_t i = 0; i < N; ++i)
            if (columns_[i].name == name) return static_cast<int>(i);
        throw "no such column in this list"; // a compile error
    }
    // "a, b, expr AS c"
    std::string list() const {
        std::string out;
        for (std::size_t i = 0; i < N; ++i) {
            if (i) out += ", ";
            if (columns_[i].expression.empty()) {
                out += columns_[i].name;
            } else {
                out.append(columns_[i].expression).append(" AS ").append(columns_[i].name);
            }
        }
        return out;
    }

private:
    Column columns_[N]{};
};

class Stmt {
public:
    Stmt(Db& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
    Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();

    // Named parameters (":label"); a name the statement does not have throws,
    // so a renamed column cannot silently bind nothing.
    Stmt& bind(const char* name, std::string_view text);
    Stmt& bind(const char* name, const char* text) { return bind(name, std::string_view(text)); }
    Stmt& bind(const char* name, const std::string& text) { return bind(name, std::string_view(text)); }
    Stmt& bind(const char* name, std::int64_t value);
    Stmt& bind(const char* name, std::nullptr_t);
    Stmt& bind(const char* name, const std::optional<std::string>& text);
    Stmt& bind_blob(const char* name, const std::vector<std::uint8_t>& bytes);
    Stmt& bind_blob(const char* name, const std::optional<std::vector<std::uint8_t>>& bytes);

    // True while a row is available.
    bool step();
    // Steps to the end; for statements that return no rows.
    void run();
    // Steps once and fails with "Query returned no rows" when there is none.
    void step_row();

    int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
    // Strict readers: a stored value of another type fails the read.
    std::string text(int i) const;
    std::optional<std::string> optional_text(int i) const;
    std::int64_t integer(int i) const;
    std::optional<std::vector<std::uint8_t>> optional_blob(int i) const;

private:
    [[noreturn]] void type_error(int i, std::string_view wanted) const;
    std::string text_of_text_column(int i) const;
    int index(const char* name) const;

    Db* db_;
    sqlite3_stmt* stmt_;
};

class Db {
public:
    Db(const std::string& path, int flags); // throws the database's error text
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void busy_timeout(int ms);
    // Runs a batch of statements without parameters.
    void exec(const char* sql);
    // Prepared once per text and reused from the cache.
    Stmt prepare(std::string_view sql);
    [[nodiscard]] Error error() const; // the connection's last error as an Error
    sqlite3* raw() { return db_; }

private:
    friend class Stmt;
    void give_back(std::string_view sql, sqlite3_stmt* stmt);

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

// Runs `f` inside "BEGIN <mode>" ... "COMMIT"; any failure rolls back.
template <class F>
decltype(auto) transaction(Db& db, const char* begin, F&& f) {
    db.exec(begin);
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            db.exec("COMMIT");
        } else {
            decltype(auto) result = f();
            db.exec("COMMIT");
            return result;
        }
    } catch (...) {
        sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace brackwen::storage::sql
