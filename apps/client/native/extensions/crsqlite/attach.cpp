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
// When the columns changed, the clocks that sentinels implied for the old
// columns are first written out as rows of their own, since what a sentinel
// implies is read against the recorded columns.
#include "crsqlite.h"

namespace crsql {
namespace {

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

// The non-key columns of a shape written by columns_text.
std::vector<std::string> columns_of(const std::string& shape) {
    std::vector<std::string> out;
    bool in_cols = false, quoted = false;
    std::string name;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char ch = shape[i];
        if (quoted) {
            if (ch != '"') {
                name += ch;
            } else if (i + 1 < shape.size() && shape[i + 1] == '"') {
                name += '"';
                ++i;
            } else {
                quoted = false;
                if (in_cols) out.push_back(name);
            }
        } else if (ch == '"') {
            quoted = true;
            name.clear();
        } else if (ch == ';') {
            in_cols = true;
        }
    }
    return out;
}

// Clocks written before `implied` existed count as explicit (0).
int ensure_clock_shape(Ext& x, const std::string& table) {
    sqlite3_stmt* s = x.stmt("SELECT count(*) FROM pragma_table_info(?1, 'main') WHERE name = 'implied'");
    if (!s) return fail(x);
    const std::string clock = table + "__crsql_clock";
    bool present;
    {
        Use u(s);
        sqlite3_bind_text(s, 1, clock.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_ROW) return fail(x);
        present = sqlite3_column_int(s, 0) != 0;
    }
    if (present) return SQLITE_OK;
    const std::string sql = "ALTER TABLE main." + clock_table(table) + " ADD COLUMN implied INTEGER NOT NULL DEFAULT 0";
    if (sqlite3_exec(x.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(x);
    return SQLITE_OK;
}

// Implied column clocks stand for the columns the table had when they were
// written; before the columns change they are written out explicitly.
int write_out_implied(Ext& x, const std::string& table, const std::vector<std::string>& old_cols) {
    const std::string clock = "main." + clock_table(table);
    std::string sql;
    if (!old_cols.empty()) {
        std::string cols;
        for (size_t k = 0; k < old_cols.size(); ++k)
            cols += std::string(k ? ", " : "") + "(" + quote_text(old_cols[k]) + ", " + std::to_string(k + 1) + ")";
        sql = "INSERT OR IGNORE INTO " + clock +
              " (pk, cid, col_version, db_version, site_id, seq) SELECT s.pk, k.column1, 1, s.db_version, s.site_id,"
              " s.seq + k.column2 FROM " + clock + " AS s JOIN (VALUES " + cols +
              ") AS k WHERE s.cid = '-1' AND s.implied;";
    }
    sql += "UPDATE " + clock + " SET implied = 0 WHERE cid = '-1' AND implied";
    if (sqlite3_exec(x.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(x);
    return SQLITE_OK;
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
    return exec_sql(x, sql);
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

int implied_columns(Ext& x, const std::string& table, std::vector<std::string>& out) {
    std::optional<std::string> recorded;
    if (int rc = read_meta(x, columns_key(table), recorded)) return rc;
    out = recorded ? columns_of(*recorded) : std::vector<std::string>{};
    return SQLITE_OK;
}

int attach_table(Ext& x, const TableInfo& t, bool force) {
    if (int rc = ensure_clock_shape(x, t.name)) return rc;
    const std::string shape = columns_text(t);
    std::optional<std::string> recorded, away;
    bool triggers = false;
    if (int rc = read_meta(x, columns_key(t.name), recorded)) return rc;
    if (int rc = read_meta(x, away_key(t.name), away)) return rc;
    if (int rc = away_triggers_present(x, t.name, triggers)) return rc;
    const bool reshaped = recorded != shape;
    if (int rc = install_triggers(x, t)) return rc;
    if (!force && !reshaped && !away && triggers) return SQLITE_OK;
    if (int rc = install_away_triggers(x, t)) return rc;
    if (reshaped) {
        if (int rc = write_out_implied(x, t.name, recorded ? columns_of(*recorded) : std::vector<std::string>{})) return rc;
    }
    if (int rc = drop_vanished_columns(x, t)) return rc;
    if (int rc = backfill(x, t)) return rc;
    if (int rc = step_meta(x, "DELETE FROM main.crsql_meta WHERE key = ?1", away_key(t.name), nullptr)) return rc;
    return step_meta(x, "INSERT OR REPLACE INTO main.crsql_meta (key, value) VALUES (?1, ?2)", columns_key(t.name),
                     &shape);
}

}  // namespace crsql
