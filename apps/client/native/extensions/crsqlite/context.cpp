/*
 * Holds the per-connection caches of prepared statements and replicated table shapes, with helpers
 * that run SQL and leave failure text in the context's `error`. A table lookup first compares the
 * schema version, and only when it differs rereads the names in crsql_tables and then each table's
 * shape. The shape reader works on a bare connection and reports through `why` instead.
 */
#include "crsqlite.h"

#include <algorithm>

namespace crsql {

// The cache keeps ownership, so callers reset the statement (see `Use`) and must not finalize it.
// A failed prepare is not cached, so the next call with the same text tries again.
sqlite3_stmt* Ext::stmt(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return nullptr;
    }
    stmts_.emplace(sql, s);
    return s;
}

int fail(Ext& x, int rc) {
    if (x.error.empty()) x.error = sqlite3_errmsg(x.db);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

int exec_sql(Ext& x, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(x.db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return SQLITE_OK;
    x.error = err ? err : sqlite3_errmsg(x.db);
    sqlite3_free(err);
    return SQLITE_ERROR;
}

int in_savepoint(Ext& x, const char* name, const std::function<int()>& body) {
    std::string sp = std::string("SAVEPOINT ") + name;
    if (sqlite3_exec(x.db, sp.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        x.error = sqlite3_errmsg(x.db);
        return SQLITE_ERROR;
    }
    int rc = body();
    // ROLLBACK TO undoes the body's work but leaves the savepoint itself open, so the failure path
    // needs the RELEASE as well.
    std::string end = rc == SQLITE_OK ? std::string("RELEASE ") + name
                                      : std::string("ROLLBACK TO ") + name + "; RELEASE " + name;
    std::string keep = x.error;
    // When the body has already failed, its own code and text are reported, whatever the ending
    // returns.
    if (sqlite3_exec(x.db, end.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK && rc == SQLITE_OK) {
        x.error = sqlite3_errmsg(x.db);
        return SQLITE_ERROR;
    }
    x.error = keep;
    return rc;
}

void Ext::finalize_statements() {
    // These entries borrow their pointers from `stmts_`, so they go before the statements are
    // finalized.
    keyed_.clear();
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    stmts_.clear();
}

std::optional<TableInfo> read_table_info(sqlite3* db, const std::string& name, std::string& why) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = ?1", -1, &s,
                           nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return std::nullopt;
    }
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(s) == SQLITE_ROW;
    std::string ddl = found && sqlite3_column_text(s, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    if (!found) {
        why = "no such table: " + name;
        return std::nullopt;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (ddl.rfind("CREATE VIRTUAL", 0) == 0) {
        why = "virtual table " + name + " cannot be replicated";
        return std::nullopt;
    }

    if (sqlite3_prepare_v2(db, "SELECT name, pk, \"notnull\", dflt_value IS NOT NULL FROM pragma_table_info(?1, 'main')",
                           -1, &s, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return std::nullopt;
    }
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    TableInfo t;
    t.name = name;
    // Pairs of position in the key and column name; `pk` counts from 1 and is 0 for a column
    // outside the key.
    std::vector<std::pair<int, std::string>> keyed;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string col = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        int pk = sqlite3_column_int(s, 1);
        bool not_null = sqlite3_column_int(s, 2) != 0, has_default = sqlite3_column_int(s, 3) != 0;
        if (pk > 0) {
            keyed.emplace_back(pk, col);
            continue;
        }
        // A merged change creates its row from the key alone, so every other
        // column must be able to start from its default.
        if (not_null && !has_default) {
            sqlite3_finalize(s);
            why = "table " + name + " has a NOT NULL column without a default: " + col;
            return std::nullopt;
        }
        t.cols.push_back(col);
    }
    sqlite3_finalize(s);
    if (keyed.empty()) {
        why = "table " + name + " has no primary key";
        return std::nullopt;
    }
    // Rows arrive in table order, not key order. For columns a, b with PRIMARY KEY (b, a) the
    // pairs come as (2, a), (1, b) and sort to b, a.
    std::sort(keyed.begin(), keyed.end());
    for (auto& [n, c] : keyed) t.pks.push_back(c);
    return t;
}

bool Ext::load_tables() {
    sqlite3_stmt* cookie = stmt("PRAGMA main.schema_version");
    if (!cookie) return false;
    int64_t now;
    {
        Use u(cookie);
        if (sqlite3_step(cookie) != SQLITE_ROW) {
            error = sqlite3_errmsg(db);
            return false;
        }
        now = sqlite3_column_int64(cookie, 0);
    }
    // `invalidate_tables` stores -1 here to bring about a reread.
    if (now == tables_cookie_) return true;
    tables_.clear();
    // Statements named by table and column may name columns that changed.
    keyed_.clear();
    for (const auto& name : crr_tables()) {
        std::string why;
        // A table that is gone or no longer fits is left out and its `why` dropped, so `table`
        // returns null for it without failing the load.
        if (auto t = read_table_info(db, name, why)) tables_.emplace(name, std::move(*t));
    }
    tables_cookie_ = now;
    return true;
}

// The pointer goes into `tables_` and holds only until a later call reloads the map. Null means
// either not found or a failed load.
const TableInfo* Ext::table(std::string_view name) {
    if (!load_tables()) return nullptr;
    auto it = tables_.find(name);
    return it == tables_.end() ? nullptr : &it->second;
}

// Names come back as a copy, in rowid order, so callers can run other statements while looping. A
// failed prepare also gives an empty list, with `error` set.
std::vector<std::string> Ext::crr_tables() {
    std::vector<std::string> out;
    sqlite3_stmt* s = stmt("SELECT name FROM main.crsql_tables ORDER BY rowid");
    if (!s) return out;
    Use u(s);
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    return out;
}

}  // namespace crsql
