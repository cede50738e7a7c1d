/*
 * Wraps the SQLite C API so that return codes become Result values with a message. A Stmt is
 * prepared, bound, stepped and then read by column. Binds chain and return no error themselves:
 * the first failure is kept in bind_error_ and comes back from bound, step or run.
 */
#include "db/sqlite.h"

namespace sql {

void Conn::close() {
    // With statements still open, close_v2 defers the real close until the last is finalized.
    // Clearing db_ makes a second close do nothing.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Result<void> exec(sqlite3* db, const char* text) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, text, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // SQLite allocated the message, so it is copied before being freed.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return fail(msg);
    }
    return {};
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view text) {
    sqlite3_stmt* s = nullptr;
    // Only the first statement in the text is compiled and the rest is ignored; exec runs several.
    int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = errmsg(db);
        sqlite3_finalize(s);
        return fail(msg);
    }
    return Stmt(db, s);
}

Stmt::~Stmt() {
    if (s_) sqlite3_finalize(s_);
}

void Stmt::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errstr(rc);
}

// SQLite binds NULL for a null pointer: an empty text or blob gets a real one.
namespace {
constexpr char kEmpty[1] = {};
}

Stmt& Stmt::bind(int i, std::string_view text) {
    const char* p = text.data() ? text.data() : kEmpty;
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away after the
    // bind.
    note_bind(sqlite3_bind_text64(s_, i, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind_int64(int i, int64_t v) {
    note_bind(sqlite3_bind_int64(s_, i, v));
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    note_bind(sqlite3_bind_double(s_, i, v));
    return *this;
}
Stmt& Stmt::bind(int i, std::span<const uint8_t> blob) {
    const void* p = blob.data() ? static_cast<const void*>(blob.data()) : kEmpty;
    note_bind(sqlite3_bind_blob64(s_, i, p, blob.size(), SQLITE_TRANSIENT));
    return *this;
}
Stmt& Stmt::bind_pointer(int i, void* p, const char* type) {
    // No destructor is passed: the caller keeps ownership, and the object must outlive its use by
    // the statement.
    note_bind(sqlite3_bind_pointer(s_, i, p, type, nullptr));
    return *this;
}
Stmt& Stmt::bind(int i, std::nullopt_t) {
    note_bind(sqlite3_bind_null(s_, i));
    return *this;
}
Stmt& Stmt::bind_each(int first, const std::vector<std::string>& texts) {
    for (size_t k = 0; k < texts.size(); ++k) bind(first + static_cast<int>(k), texts[k]);
    return *this;
}

Result<void> Stmt::bound() const {
    if (!bind_error_.empty()) return fail(bind_error_);
    return {};
}

void Stmt::reset() {
    // Resetting keeps the bound values; only the remembered bind error is cleared.
    sqlite3_reset(s_);
    bind_error_.clear();
}

Result<bool> Stmt::step() {
    // Without this check, a parameter whose bind failed could run as NULL.
    TRY_VOID(bound());
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(errmsg(db_));
}

Result<void> Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) return {};
    }
}

std::string Stmt::column_text(int i) const {
    // The text is fetched before its length, so the byte count is that of the UTF-8 form. NULL
    // reads as an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, sqlite3_column_bytes(s_, i)) : std::string();
}

std::string_view Stmt::column_view(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view();
}

std::vector<uint8_t> Stmt::column_blob(int i) const {
    // A zero-length blob also gives a null pointer, so it and NULL both read as an empty vector.
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(s_, i)) : std::vector<uint8_t>();
}

}  // namespace sql
