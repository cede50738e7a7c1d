// Typed column reads, one-statement writes, transactions and the wall clock
// for the database commands. Every column read checks the storage class, so
// a row of the wrong shape fails instead of being coerced (binding is
// sql::Stmt::bind, whose failures fail the statement).
#pragma once

#include "base/hex.h"
#include "base/result.h"
#include "base/utf8.h"
#include "command.h"
#include "db/connection.h"
#include "db/sqlite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db::q {

// Compiles `text` and binds through `bind`: "prepare failed: {}" or
// "query failed: {}".
template <class Bind>
Result<sql::Stmt> bound_query(sqlite3* db, const std::string& text, Bind bind) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    bind(*stmt);
    if (auto b = stmt->bound(); !b) return fail("query failed: " + b.error());
    return std::move(*stmt);
}

// "?first, ?first+1, ..." for `count` parameters.
inline std::string placeholders(int first, size_t count) {
    std::string out;
    out.reserve(count * 8);
    for (size_t k = 0; k < count; ++k) {
        if (k) out += ", ";
        out += '?';
        out += std::to_string(static_cast<int64_t>(first) + static_cast<int64_t>(k));
    }
    return out;
}

inline const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

inline std::string column_label(const sql::Stmt& s, int i) {
    const char* name = sqlite3_column_name(s.raw(), i);
    return "index " + std::to_string(i) + " (" + (name ? name : "?") + ")";
}

inline std::string wrong_class(const sql::Stmt& s, int i, const char* expected) {
    return std::string("invalid column type ") + storage_class_name(s.column_type(i)) + " at " + column_label(s, i) +
           ", expected " + expected;
}

// A TEXT value that is well-formed UTF-8, where the statement holds it
// (valid until the next step).
inline Result<std::string_view> text_view(const sql::Stmt& s, int i) {
    if (s.column_type(i) != SQLITE_TEXT) return fail(wrong_class(s, i, "TEXT"));
    std::string_view v = s.column_view(i);
    if (!utf8::is_valid(v)) return fail("invalid UTF-8 text at " + column_label(s, i));
    return v;
}
// The same, copied out.
inline Result<std::string> text_col(const sql::Stmt& s, int i) {
    TRY(v, text_view(s, i));
    return std::string(v);
}

// An INTEGER value, the whole signed 64-bit range.
inline Result<int64_t> int_col(const sql::Stmt& s, int i) {
    if (s.column_type(i) != SQLITE_INTEGER) return fail(wrong_class(s, i, "INTEGER"));
    return s.column_int(i);
}

// An INTEGER value that fits a signed 32-bit integer.
inline Result<int32_t> i32_col(const sql::Stmt& s, int i) {
    auto v = int_col(s, i);
    if (!v) return fail(v.error());
    if (*v < INT32_MIN || *v > INT32_MAX)
        return fail("integer " + std::to_string(*v) + " out of range at " + column_label(s, i));
    return static_cast<int32_t>(*v);
}

// Column 0 of every row as text; the first failure (stepping or reading)
// discards everything and gives the bare reason.
inline Result<std::vector<std::string>> collect_texts(sql::Stmt& s) {
    std::vector<std::string> out;
    for (;;) {
        auto row = s.step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto v = text_col(s, 0);
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
    }
}

// Every row mapped through `map` (Stmt -> expected<Json>) into a JSON array;
// the first failing step or row discards everything and gives the reason.
template <class Map>
Result<Json> collect_json(sql::Stmt& s, Map map) {
    Json out = Json::array();
    for (;;) {
        auto more = s.step();
        if (!more) return fail(more.error());
        if (!*more) return out;
        auto row = map(s);
        if (!row) return fail(row.error());
        out.push_back(std::move(*row));
    }
}

// A row that a list leaves out because it cannot be read (a value of
// another storage class, out of the reader's range, not UTF-8): rows of the
// replicated tables come from other databases, and one of them must not take
// the rest of the list with it.
struct Unreadable {
    std::optional<std::string> key;  // the key column, when it is UTF-8 text
    std::string label;               // the key as a log line shows it
    std::string reason;
};

// The row the statement is on, by its key column `i`: the key in JSON quotes
// (no control character of a stored value reaches the log), or for a key that
// is no UTF-8 text its storage class and up to 32 of its bytes in hex.
inline Unreadable unreadable_row(const sql::Stmt& s, int i, std::string reason) {
    Unreadable u;
    u.reason = std::move(reason);
    const int type = s.column_type(i);
    if (type == SQLITE_TEXT) {
        std::string v = s.column_text(i);
        if (utf8::is_valid(v)) {
            u.label = Json(v).dump();
            u.key = std::move(v);
            return u;
        }
    }
    const char* name = storage_class_name(type);
    std::string_view bytes = type == SQLITE_NULL ? std::string_view() : s.column_view(i);
    const size_t shown = std::min<size_t>(bytes.size(), 32);
    u.label = std::string(name) + " x'" +
              hex::encode(reinterpret_cast<const uint8_t*>(bytes.data()), shown) + (shown < bytes.size() ? "..." : "") + "'";
    return u;
}

// Every row mapped through `map` (Stmt -> expected<Json>) into a JSON array;
// a row that does not map is left out and added to `skipped`, keyed by
// column `key`. Only a failing step fails the list.
template <class Map>
Result<Json> collect_readable_json(sql::Stmt& s, int key, Map map, std::vector<Unreadable>& skipped) {
    Json out = Json::array();
    for (;;) {
        auto more = s.step();
        if (!more) return fail(more.error());
        if (!*more) return out;
        auto row = map(s);
        if (row) out.push_back(std::move(*row));
        else skipped.push_back(unreadable_row(s, key, row.error()));
    }
}

// "[db] skipping unreadable {what} {key}: {reason}" on standard error, once
// per row and process: the lists are read again after every sync, and the
// row stays until something rewrites or removes it. The reason names the
// column and its storage class, never a stored value of text.
inline void report_unreadable(DbState& state, const char* what, const std::vector<Unreadable>& rows) {
    if (rows.empty()) return;
    auto reported = state.reported_unreadable.lock();
    if (!reported) return;
    for (const auto& r : rows) {
        if (!(*reported)->insert(std::string(what) + " " + r.label).second) continue;
        std::fprintf(stderr, "[db] skipping unreadable %s %s: %s\n", what, r.label.c_str(), r.reason.c_str());
    }
}

// Rows changed by the last statement, without the 32-bit truncation of
// sqlite3_changes.
inline int64_t changes(sqlite3* db) { return sqlite3_changes64(db); }

// Compiles one write, binds it through `bind` (a Stmt& -> void function)
// and runs it to the end; gives the rows it changed, or the reason of the
// failing step (a failed bind included).
template <class Bind>
Result<int64_t> execute(sqlite3* db, std::string_view text, Bind bind) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail(stmt.error());
    bind(*stmt);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return changes(db);
}
inline Result<int64_t> execute(sqlite3* db, std::string_view text) {
    return execute(db, text, [](sql::Stmt&) {});
}

// An explicit "BEGIN DEFERRED" ... "COMMIT" transaction, rolled back when it
// is dropped without a successful commit (also when COMMIT itself failed and
// left the transaction open).
class Tx {
public:
    static Result<Tx> begin(sqlite3* db) {
        if (auto r = sql::exec(db, "BEGIN DEFERRED"); !r) return fail(r.error());
        return Tx(db);
    }
    Tx(Tx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx() { rollback(); }

    Result<void> commit() {
        auto r = sql::exec(db_, "COMMIT");
        if (!r) {
            rollback();
            return r;
        }
        db_ = nullptr;
        return {};
    }

private:
    explicit Tx(sqlite3* db) : db_(db) {}
    void rollback() {
        if (db_ && !sqlite3_get_autocommit(db_)) (void)sql::exec(db_, "ROLLBACK");
        db_ = nullptr;
    }
    sqlite3* db_;
};

// While it stands, the connection's commits are made under synchronous
// NORMAL: a commit is in the write-ahead log, in the system's hands, when it
// returns, so a killed process keeps it, but it waits for no disk sync of
// its own. The next synced commit of the connection takes it to the disk
// too, since the log is synced as a whole and recovered in order; only a
// power loss before that commit can lose it. For writes whose loss that
// next commit makes good, or that such a loss cannot make unsafe. The level
// cannot change inside a transaction: make it before one begins, so that it
// is dropped after the transaction ends; it puts the connection's own level
// back.
class UnsyncedCommits {
public:
    static Result<UnsyncedCommits> begin(sqlite3* db) {
        auto level = sql::Stmt::prepare(db, "PRAGMA synchronous");
        if (!level) return fail(level.error());
        auto row = level->step();
        if (!row) return fail(row.error());
        if (!*row) return fail("no synchronous level");
        std::string restore = "PRAGMA synchronous = " + std::to_string(level->column_int(0));
        if (auto r = sql::exec(db, "PRAGMA synchronous = NORMAL"); !r) return fail(r.error());
        return UnsyncedCommits(db, std::move(restore));
    }
    UnsyncedCommits(UnsyncedCommits&& o) noexcept : db_(o.db_), restore_(std::move(o.restore_)) { o.db_ = nullptr; }
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
    ~UnsyncedCommits() {
        if (db_) (void)sql::exec(db_, restore_.c_str());
    }

private:
    UnsyncedCommits(sqlite3* db, std::string restore) : db_(db), restore_(std::move(restore)) {}
    sqlite3* db_;
    std::string restore_;
};

}  // namespace db::q

// The wall clock of the database commands. Tests swap the source to put the
// clock at a chosen instant (before the epoch included).
namespace db::wall_clock {
using TimePoint = std::chrono::system_clock::time_point;
using Source = TimePoint (*)();

inline TimePoint system_now() { return std::chrono::system_clock::now(); }
inline std::atomic<Source>& source() {
    static std::atomic<Source> s{&system_now};
    return s;
}

// Whole seconds since the Unix epoch; a clock before the epoch gives 0.
inline int64_t now_seconds() {
    auto since = source().load()().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}
// Whole milliseconds since the Unix epoch; a clock before the epoch gives 0.
inline int64_t now_millis() {
    auto since = source().load()().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}
}  // namespace db::wall_clock
