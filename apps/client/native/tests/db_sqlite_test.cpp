// The statement helper never runs a statement whose parameters failed to bind.
#include "db/connection.h"
#include "support.h"

#include <gtest/gtest.h>

// Checks that a value SQLite refuses to bind makes `run` return the error and insert nothing;
// unnoticed, the parameter would stay NULL and be stored.
TEST(SqliteStatement, AFailedBindFailsTheStepInsteadOfBindingNull) {
    testing_support::TempDir dir;
    auto conn = open_raw_connection(dir.file("t.db"));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(sql::exec(conn->get(), "CREATE TABLE t (v TEXT)"));
    sqlite3_limit(conn->get(), SQLITE_LIMIT_LENGTH, 16);
    auto stmt = sql::Stmt::prepare(conn->get(), "INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(stmt);
    // These 33 bytes exceed the limit of 16 set above.
    stmt->bind(1, std::string_view("a value longer than sixteen bytes"));
    auto r = stmt->run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "string or blob too big");
    auto count = sql::Stmt::prepare(conn->get(), "SELECT count(*) FROM t");
    ASSERT_TRUE(count && *count->step());
    EXPECT_EQ(count->column_int(0), 0);
}
