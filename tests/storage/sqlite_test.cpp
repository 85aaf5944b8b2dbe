/*
 * Tests the sql wrapper's named-parameter binding on in-memory databases: binding by name in any
 * order through chained calls, and refusing any name the statement does not declare without
 * leaving a value bound.
 */
#include "storage/sqlite.hpp"

#include <gtest/gtest.h>

namespace brackwen::storage::sql {
namespace {

TEST(SqliteBinds, NamesBindTheirOwnParameterWhateverTheOrder) {
    Db db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("CREATE TABLE t (a TEXT, b INTEGER, c BLOB, d TEXT)");
    // Bound in another order than written: a position-based bind would swap them.
    db.prepare("INSERT INTO t (a, b, c, d) VALUES (:a, :b, :c, :d)")
        .bind(":d", std::optional<std::string>())
        .bind_blob(":c", std::vector<std::uint8_t>{1, 2})
        .bind(":b", std::int64_t{7})
        .bind(":a", "first")
        .run();
    // quote(c) renders the blob as a hex literal, and d IS NULL gives 1, which shows that an empty
    // optional binds NULL.
    auto s = db.prepare("SELECT a, b, quote(c), d IS NULL FROM t WHERE a = :a AND b = :b");
    s.bind(":b", std::int64_t{7}).bind(":a", std::string("first"));
    s.step_row();
    EXPECT_EQ(s.text(0), "first");
    EXPECT_EQ(s.integer(1), 7);
    EXPECT_EQ(s.text(2), "X'0102'");
    EXPECT_EQ(s.integer(3), 1);
}

TEST(SqliteBinds, AnUnknownNameThrowsAndBindsNothing) {
    Db db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("CREATE TABLE t (a TEXT)");
    // Names must match exactly, colon and case included, so ':A', a bare 'a', the positional '?1'
    // and the empty name are all refused.
    for (const char* name : {":b", "a", "?1", ":A", ""}) {
        auto s = db.prepare("INSERT INTO t (a) VALUES (:a)");
        try {
            s.bind(name, "x");
            ADD_FAILURE() << name << " was bound";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), std::string("Unknown SQL parameter ") + name);
        }
    }
    // The statement cache hands the statement back with nothing bound.
    db.prepare("INSERT INTO t (a) VALUES (:a)").run();
    // count(*) is 1 and count(a) is 0: the row was inserted, but a is NULL.
    auto s = db.prepare("SELECT count(*), count(a) FROM t");
    s.step_row();
    EXPECT_EQ(s.integer(0), 1);
    EXPECT_EQ(s.integer(1), 0);
}

} // namespace
} // namespace brackwen::storage::sql
