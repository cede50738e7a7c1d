// Checked binding, typed column reads, transactions and the wall clock for
// the database commands. Every bind reports its failure (a value over the
// connection's length limit, a parameter number out of range) instead of
// silently leaving the parameter NULL, and every column read checks the
// storage class, so a row of the wrong shape fails instead of being coerced.
#pragma once

#include "command.h"
#include "db/sqlite.h"
#include "text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace db::q {

using Done = std::expected<void, std::string>;

inline Done bind_rc(int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(std::string(sqlite3_errstr(rc)));
}

inline Done bind_text(sql::Stmt& s, int i, std::string_view v) {
    return bind_rc(sqlite3_bind_text64(s.raw(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
inline Done bind_int(sql::Stmt& s, int i, int64_t v) { return bind_rc(sqlite3_bind_int64(s.raw(), i, v)); }

// Binds the texts to ?first, ?first+1, ... in list order.
inline Done bind_texts(sql::Stmt& s, int first, const std::vector<std::string>& values) {
    for (size_t k = 0; k < values.size(); ++k) {
        if (auto r = bind_text(s, first + static_cast<int>(k), values[k]); !r) return r;
    }
    return {};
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

// A TEXT value that is well-formed UTF-8.
inline std::expected<std::string, std::string> text_col(const sql::Stmt& s, int i) {
    if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(wrong_class(s, i, "TEXT"));
    std::string v = s.column_text(i);
    if (!is_valid_utf8(v)) return std::unexpected("invalid UTF-8 text at " + column_label(s, i));
    return v;
}

// An INTEGER value, the whole signed 64-bit range.
inline std::expected<int64_t, std::string> int_col(const sql::Stmt& s, int i) {
    if (s.column_type(i) != SQLITE_INTEGER) return std::unexpected(wrong_class(s, i, "INTEGER"));
    return s.column_int(i);
}

// An INTEGER value that fits a signed 32-bit integer.
inline std::expected<int32_t, std::string> i32_col(const sql::Stmt& s, int i) {
    auto v = int_col(s, i);
    if (!v) return std::unexpected(v.error());
    if (*v < INT32_MIN || *v > INT32_MAX)
        return std::unexpected("integer " + std::to_string(*v) + " out of range at " + column_label(s, i));
    return static_cast<int32_t>(*v);
}

// Column 0 of every row as text; the first failure (stepping or reading)
// discards everything and gives the bare reason.
inline std::expected<std::vector<std::string>, std::string> collect_texts(sql::Stmt& s) {
    std::vector<std::string> out;
    for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto v = text_col(s, 0);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
}

// Every row mapped through `map` (Stmt -> expected<Json>) into a JSON array;
// the first failing step or row discards everything and gives the reason.
template <class Map>
std::expected<Json, std::string> collect_json(sql::Stmt& s, Map map) {
    Json out = Json::array();
    for (;;) {
        auto more = s.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto row = map(s);
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

// Rows changed by the last statement, without the 32-bit truncation of
// sqlite3_changes.
inline int64_t changes(sqlite3* db) { return sqlite3_changes64(db); }

// Compiles one write, binds it through `bind` (Stmt& -> Done) and runs it to
// the end; gives the rows it changed, or the reason of the failing step.
template <class Bind>
std::expected<int64_t, std::string> execute(sqlite3* db, std::string_view text, Bind bind) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind(*stmt); !b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return changes(db);
}

// An explicit "BEGIN DEFERRED" ... "COMMIT" transaction, rolled back when it
// is dropped without a successful commit (also when COMMIT itself failed and
// left the transaction open).
class Tx {
public:
    static std::expected<Tx, std::string> begin(sqlite3* db) {
        if (auto r = sql::exec(db, "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
        return Tx(db);
    }
    Tx(Tx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx() { rollback(); }

    Done commit() {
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
