// Thin RAII helpers over the SQLite C interface, shared by every module that
// talks to a database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
std::expected<void, std::string> exec(sqlite3* db, const char* sql);

// A prepared statement, compiled per call. Errors carry SQLite's own text.
class Stmt {
public:
    static std::expected<Stmt, std::string> prepare(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), bind_error_(std::move(o.bind_error_)) { o.s_ = nullptr; }
    Stmt(const Stmt&) = delete;
    ~Stmt();

    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind_blob(int i, const void* p, size_t n);
    Stmt& bind_null(int i);
    Stmt& bind_opt(int i, const std::optional<std::string>& v) { return v ? bind(i, std::string_view(*v)) : bind_null(i); }
    Stmt& bind_opt(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }

    // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else -> SQLite's text.
    // A bind that failed (a value over the length limit, say) fails the step,
    // so a parameter is never silently left NULL.
    std::expected<bool, std::string> step();
    // Steps to the end, ignoring rows.
    std::expected<void, std::string> run();

    int column_type(int i) const { return sqlite3_column_type(s_, i); }
    int64_t column_int(int i) const { return sqlite3_column_int64(s_, i); }
    double column_double(int i) const { return sqlite3_column_double(s_, i); }
    std::string column_text(int i) const;
    std::vector<uint8_t> column_blob(int i) const;
    bool column_null(int i) const { return column_type(i) == SQLITE_NULL; }
    int changes() const { return sqlite3_changes(db_); }
    sqlite3_stmt* raw() const { return s_; }

private:
    Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    void note_bind(int rc);
    sqlite3* db_;
    sqlite3_stmt* s_;
    std::string bind_error_;
};

}  // namespace sql
