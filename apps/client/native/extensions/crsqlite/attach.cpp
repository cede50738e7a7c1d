// Keeps a replicated table's recording in step on every connection that
// loads the extension, without reading the whole table each time.
//
// A full pass (dropping clocks of vanished columns, then the backfill) costs
// a scan of the table and of its clocks, so it runs only when something may
// have escaped the recording:
//   - the columns differ from the ones recorded at the last pass (a marker
//     in crsql_meta, key "columns:<table>");
//   - a connection without the extension inserted or deleted rows: the
//     table's persistent "away" triggers then leave the mark "away:<table>"
//     (they test for the change feed's module, so on a connection with the
//     extension they do nothing);
//   - the away triggers are missing (the table was rebuilt, or the database
//     predates them), so nothing can tell what happened meanwhile.
#include "crsqlite.h"

namespace crsql {
namespace {

int fail(Ext& x) {
    if (x.error.empty()) x.error = sqlite3_errmsg(x.db);
    return SQLITE_ERROR;
}

std::string columns_key(const std::string& table) { return "columns:" + table; }
std::string away_key(const std::string& table) { return "away:" + table; }

std::string away_trigger(const std::string& table, const char* what) {
    return quote_ident(table + "__crsql_away_" + what);
}

// The shape the recording depends on: the key columns, then the others.
std::string columns_text(const TableInfo& t) {
    std::string s;
    for (const auto& p : t.pks) s += quote_ident(p) + ",";
    s += ";";
    for (const auto& c : t.cols) s += quote_ident(c) + ",";
    return s;
}

// The text value of a crsql_meta row, or nullopt when there is none.
int read_meta(Ext& x, const std::string& key, std::optional<std::string>& out) {
    sqlite3_stmt* s = x.stmt("SELECT value FROM main.crsql_meta WHERE key = ?1");
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(s, 0);
        out = v ? std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(sqlite3_column_bytes(s, 0)))
                : std::string();
        return SQLITE_OK;
    }
    if (rc != SQLITE_DONE) return fail(x);
    out.reset();
    return SQLITE_OK;
}

int step_meta(Ext& x, const char* sql, const std::string& key, const std::string* value) {
    sqlite3_stmt* s = x.stmt(sql);
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (value) sqlite3_bind_text(s, 2, value->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) return fail(x);
    return SQLITE_OK;
}

int away_triggers_present(Ext& x, const std::string& table, bool& present) {
    sqlite3_stmt* s = x.stmt("SELECT count(*) FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1"
                             " AND name IN (?2, ?3)");
    if (!s) return fail(x);
    Use u(s);
    const std::string ins = table + "__crsql_away_insert", del = table + "__crsql_away_delete";
    sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, ins.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, del.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_ROW) return fail(x);
    present = sqlite3_column_int(s, 0) == 2;
    return SQLITE_OK;
}

// Persistent, so that they fire on connections that never load the
// extension; they use nothing but core SQLite, so such a connection can
// still write. Updates are not marked: a backfill could not find them.
int install_away_triggers(Ext& x, const TableInfo& t) {
    const std::string when = " WHEN NOT EXISTS (SELECT 1 FROM pragma_module_list WHERE name = 'crsql_changes')",
                      body = " BEGIN INSERT OR IGNORE INTO crsql_meta (key, value) VALUES (" +
                             quote_text(away_key(t.name)) + ", 1); END;",
                      on = " ON " + quote_ident(t.name);
    const std::string sql = "CREATE TRIGGER IF NOT EXISTS main." + away_trigger(t.name, "insert") + " AFTER INSERT" + on +
                            when + body + "CREATE TRIGGER IF NOT EXISTS main." + away_trigger(t.name, "delete") +
                            " AFTER DELETE" + on + when + body;
    char* err = nullptr;
    if (sqlite3_exec(x.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        x.error = err ? err : sqlite3_errmsg(x.db);
        sqlite3_free(err);
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

// Clock rows of columns that no longer exist.
int drop_vanished_columns(Ext& x, const TableInfo& t) {
    std::string keep = "'-1'";
    for (const auto& c : t.cols) keep += ", " + quote_text(c);
    const std::string sql = "DELETE FROM main." + clock_table(t.name) + " WHERE cid NOT IN (" + keep + ")";
    if (sqlite3_exec(x.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(x);
    return SQLITE_OK;
}

}  // namespace

int attach_table(Ext& x, const TableInfo& t, bool force) {
    const std::string shape = columns_text(t);
    bool full = force;
    if (!full) {
        std::optional<std::string> recorded, away;
        bool triggers = false;
        if (int rc = read_meta(x, columns_key(t.name), recorded)) return rc;
        if (int rc = read_meta(x, away_key(t.name), away)) return rc;
        if (int rc = away_triggers_present(x, t.name, triggers)) return rc;
        full = recorded != shape || away.has_value() || !triggers;
    }
    if (int rc = install_triggers(x, t)) return rc;
    if (!full) return SQLITE_OK;
    if (int rc = install_away_triggers(x, t)) return rc;
    if (int rc = drop_vanished_columns(x, t)) return rc;
    if (int rc = backfill(x, t)) return rc;
    if (int rc = step_meta(x, "DELETE FROM main.crsql_meta WHERE key = ?1", away_key(t.name), nullptr)) return rc;
    return step_meta(x, "INSERT OR REPLACE INTO main.crsql_meta (key, value) VALUES (?1, ?2)", columns_key(t.name),
                     &shape);
}

}  // namespace crsql
