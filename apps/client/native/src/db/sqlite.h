// Thin RAII helpers over the SQLite C interface, shared by every module that
// talks to a database.
#pragma once

#include "base/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sql {

// An owned connection; closing happens when it is dropped.
class Conn {
public:
    Conn() = default;
    explicit Conn(sqlite3* db) : db_(db) {}
    Conn(Conn&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Conn& operator=(Conn&& o) noexcept {
        if (this != &o) {
            close();
            db_ = o.db_;
            o.db_ = nullptr;
        }
        return *this;
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { close(); }
    sqlite3* get() const { return db_; }
    void close();

private:
    sqlite3* db_ = nullptr;
};

std::string errmsg(sqlite3* db);

// Runs SQL text that may hold several statements; rows are discarded.
Result<void> exec(sqlite3* db, const char* sql);

// A prepared statement, compiled per call. Errors carry SQLite's own text.
class Stmt {
public:
    static Result<Stmt> prepare(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), bind_error_(std::move(o.bind_error_)) { o.s_ = nullptr; }
    Stmt(const Stmt&) = delete;
    ~Stmt();

    // The one way to bind a parameter (?N, counted from 1). Binds chain; a
    // bind that fails (a value over the connection's length limit, a number
    // out of range) is kept and fails the next step, so a parameter is never
    // silently left NULL.
    Stmt& bind(int i, std::string_view text);
    template <std::integral T>
    Stmt& bind(int i, T v) {
        static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(int64_t), "an unsigned 64-bit value may not fit");
        return bind_int64(i, static_cast<int64_t>(v));
    }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::span<const uint8_t> blob);
    Stmt& bind(int i, std::nullopt_t);
    // A pointer for an extension's function (sqlite3_bind_pointer); `type`
    // must be a static string. The pointer must outlive the step.
    Stmt& bind_pointer(int i, void* p, const char* type);
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, std::nullopt);
    }
    // The texts to ?first, ?first+1, ... in list order.
    Stmt& bind_each(int first, const std::vector<std::string>& texts);
    // The first bind failure, for a caller that reports it apart from the
    // failures of the steps.
    Result<void> bound() const;
    // Back to the start, to run again with new bindings.
    void reset();

    // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else -> SQLite's text.
    // A bind that failed (a value over the length limit, say) fails the step,
    // so a parameter is never silently left NULL.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Result<void> run();

    int column_type(int i) const { return sqlite3_column_type(s_, i); }
    int64_t column_int(int i) const { return sqlite3_column_int64(s_, i); }
    double column_double(int i) const { return sqlite3_column_double(s_, i); }
    std::string column_text(int i) const;
    // The column's text (or a blob's bytes) where SQLite holds it: valid
    // until the next step, reset or read of the column as another type.
    std::string_view column_view(int i) const;
    std::vector<uint8_t> column_blob(int i) const;
    bool column_null(int i) const { return column_type(i) == SQLITE_NULL; }
    int changes() const { return sqlite3_changes(db_); }
    sqlite3_stmt* raw() const { return s_; }

private:
    Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    Stmt& bind_int64(int i, int64_t v);
    void note_bind(int rc);
    sqlite3* db_;
    sqlite3_stmt* s_;
    std::string bind_error_;
};

}  // namespace sql
