// Direct access to a TestApp's database for the database command tests:
// seeding rows the commands cannot write (wrong storage classes, old times),
// reading tables back, poisoning the lock and fixing the wall clock.
#pragma once

#include "db/connection.h"
#include "db/query_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

inline DbState& db_state(TestApp& app) {
    auto s = app.states().try_get<DbState>();
    if (!s) throw std::runtime_error("no DbState");
    return *s;
}

// Runs SQL on the app's own connection, under its lock.
inline void exec_sql(TestApp& app, const std::string& text) {
    auto lock = lock_db(db_state(app));
    ASSERT_TRUE(lock.has_value()) << lock.error();
    auto r = sql::exec((*lock)->get(), text.c_str());
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
}

// Column 0 of every row, as SQLite's text rendering ("" for NULL).
inline std::vector<std::string> column0(TestApp& app, const std::string& text) {
    std::vector<std::string> out;
    auto lock = lock_db(db_state(app));
    EXPECT_TRUE(lock.has_value());
    if (!lock) return out;
    auto stmt = sql::Stmt::prepare((*lock)->get(), text);
    EXPECT_TRUE(stmt.has_value()) << text << ": " << (stmt ? "" : stmt.error());
    if (!stmt) return out;
    while (auto row = stmt->step()) {
        if (!*row) break;
        out.push_back(stmt->column_text(0));
    }
    return out;
}

inline int64_t scalar(TestApp& app, const std::string& text) {
    auto rows = column0(app, text);
    EXPECT_EQ(rows.size(), 1u) << text;
    return rows.empty() ? INT64_MIN : std::stoll(rows[0]);
}

inline void poison(TestApp& app) { db_state(app).db->conn.poison_for_test(); }

// Lowers the connection's limit on text and blob length, so that binding a
// longer value fails ("string or blob too big").
inline void limit_value_length(TestApp& app, int bytes) {
    auto lock = lock_db(db_state(app));
    ASSERT_TRUE(lock.has_value());
    sqlite3_limit((*lock)->get(), SQLITE_LIMIT_LENGTH, bytes);
}

inline const std::string kPoisoned = "database lock failed: poisoned lock: another task failed inside";

// Holds the wall clock of the database commands at a fixed instant.
class ClockAt {
public:
    explicit ClockAt(std::chrono::system_clock::duration since_epoch) {
        instant() = db::wall_clock::TimePoint(since_epoch);
        previous_ = db::wall_clock::source().exchange(&fixed);
    }
    ~ClockAt() { db::wall_clock::source().store(previous_); }
    ClockAt(const ClockAt&) = delete;
    ClockAt& operator=(const ClockAt&) = delete;

private:
    static db::wall_clock::TimePoint& instant() {
        static db::wall_clock::TimePoint t;
        return t;
    }
    static db::wall_clock::TimePoint fixed() { return instant(); }
    db::wall_clock::Source previous_;
};

// A message payload with the six required keys.
inline Json message(const std::string& id, const std::string& from, const std::string& to,
                    const std::string& body = "hi", int64_t ts = 1) {
    return Json{{"id", id}, {"senderPeerId", from}, {"senderName", from + "-name"}, {"recipientPeerId", to},
                {"body", body}, {"timestamp", ts}};
}

inline void add(TestApp& app, const Json& m) { EXPECT_EQ(app.ok("db_add_message", {{"message", m}}), Json(true)); }

// The ids of a list of records.
inline std::vector<std::string> ids_of(const Json& rows, const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at(key).get<std::string>());
    return out;
}

}  // namespace testing_support
