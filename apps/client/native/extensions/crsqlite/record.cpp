// Local recording: versions, the clock rows written for local writes, the
// temporary triggers that call it, and the backfill of rows written while
// the extension was not loaded.
#include "crsqlite.h"

#include <algorithm>

namespace crsql {
namespace {

int run(Ext& x, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return SQLITE_OK;
    x.error = sqlite3_errmsg(x.db);
    return rc;
}

// The counter row never goes down; a statement rolled back inside an open
// transaction may have undone the raise, so every user re-asserts it.
int raise_counter(Ext& x, int64_t v) {
    sqlite3_stmt* s = x.stmt("UPDATE main.crsql_meta SET value = ?1 WHERE key = 'db_version' AND value < ?1");
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_int64(s, 1, v);
    int rc = run(x, s);
    if (rc == SQLITE_OK) x.counter_raised = v;
    return rc;
}

// The next version, taken from the counter in one statement; inside a part of
// a merged batch, counted in memory (see begin_counted_versions).
int new_version(Ext& x, TxState::Kind kind) {
    if (x.counted_versions >= 0) {
        x.tx.version = ++x.counted_versions;
    } else {
        sqlite3_stmt* s =
            x.stmt("UPDATE main.crsql_meta SET value = value + 1 WHERE key = 'db_version' RETURNING value");
        if (!s) return fail(x);
        Use u(s);
        int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW) {
            x.error = rc == SQLITE_DONE ? "crsql_meta has no db_version" : sqlite3_errmsg(x.db);
            return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
        }
        x.tx.version = sqlite3_column_int64(s, 0);
    }
    x.counter_raised = x.tx.version;
    x.tx.kind = kind;
    x.tx.changes = 0;
    x.tx.bytes = 0;
    x.tx.seq = 0;
    x.tx.last_row.clear();
    return SQLITE_OK;
}

bool version_full(const TxState& t) { return t.changes >= kVersionChanges || t.bytes >= kVersionBytes; }

// Called once per recorded row, before its changes.
int open_local_version(Ext& x, int changes, int64_t bytes) {
    int rc;
    if (x.tx.version == 0 || x.tx.kind != TxState::Kind::Local || version_full(x.tx))
        rc = new_version(x, TxState::Kind::Local);
    else
        rc = raise_counter(x, x.tx.version);
    if (rc != SQLITE_OK) return rc;
    x.tx.changes += changes;
    x.tx.bytes += bytes + changes * kChangeOverhead;
    return SQLITE_OK;
}

// The row's causal length and whether its columns' clocks are implied by
// the sentinel (0 and false when the row has no clock at all).
int read_sentinel(Ext& x, const std::string& table, const std::string& pk, int64_t& cl, bool& implied) {
    sqlite3_stmt* s = x.stmt_for(Stmt::ReadSentinel, table, {}, [&] {
        return "SELECT col_version, implied FROM main." + clock_table(table) + " WHERE pk = ?1 AND cid = '-1'";
    });
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        cl = sqlite3_column_int64(s, 0);
        implied = sqlite3_column_int64(s, 1) != 0;
        return SQLITE_OK;
    }
    if (rc == SQLITE_DONE) {
        cl = 0;
        implied = false;
        return SQLITE_OK;
    }
    x.error = sqlite3_errmsg(x.db);
    return rc;
}

// Sets a column's clock row to `col_version`, or with `bump` to one above
// what it had (a version at the highest one a change may carry stays there:
// the feed never carries one that no database takes); a row not there yet
// then takes `col_version` (2 where the sentinel implied version 1, else 1).
// A column of a contact's copy (below 0, see merge.cpp) written here becomes
// this device's own: it takes the version above the contact's, as an edit
// of the original would, and wins where an own edit does (within its row:
// a copy of another lineage than the original still loses whole). A
// version a contact chose that high is taken no higher than kCopyWrittenTop,
// so that edits made elsewhere still have room to pass it.
int write_clock(Ext& x, const std::string& table, const std::string& pk, std::string_view cid, int64_t col_version,
                bool bump, int64_t db_version, const std::string& site, int64_t seq) {
    sqlite3_stmt* s = x.stmt_for(bump ? Stmt::BumpClock : Stmt::WriteClock, table, {}, [&] {
        return "INSERT INTO main." + clock_table(table) +
               " (pk, cid, col_version, db_version, site_id, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
               " ON CONFLICT (pk, cid) DO UPDATE SET db_version = excluded.db_version,"
               " site_id = excluded.site_id, seq = excluded.seq, col_version = " +
               (bump ? "CASE WHEN col_version < 0 THEN min(col_version + " + std::to_string(kMaxVersion + 2) + ", " +
                           std::to_string(kCopyWrittenTop) + ") ELSE min(col_version + 1, " + std::to_string(kMaxVersion) +
                           ") END"
                     : std::string("excluded.col_version"));
    });
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    sqlite3_bind_text64(s, 2, cid.data(), cid.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(s, 3, col_version);
    sqlite3_bind_int64(s, 4, db_version);
    sqlite3_bind_blob64(s, 5, site.data(), site.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 6, seq);
    return run(x, s);
}

// Sets the row's sentinel. `implied`: every column of the table was written
// at version 1 together with it, at the sequence numbers that follow.
int write_sentinel(Ext& x, const std::string& table, const std::string& pk, int64_t cl, int64_t db_version,
                   const std::string& site, int64_t seq, bool implied) {
    sqlite3_stmt* s = x.stmt_for(Stmt::WriteSentinel, table, {}, [&] {
        return "INSERT INTO main." + clock_table(table) +
               " (pk, cid, col_version, db_version, site_id, seq, implied) VALUES (?1, '-1', ?2, ?3, ?4, ?5, ?6)"
               " ON CONFLICT (pk, cid) DO UPDATE SET col_version = excluded.col_version,"
               " db_version = excluded.db_version, site_id = excluded.site_id, seq = excluded.seq,"
               " implied = excluded.implied";
    });
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, cl);
    sqlite3_bind_int64(s, 3, db_version);
    sqlite3_bind_blob64(s, 4, site.data(), site.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, seq);
    sqlite3_bind_int(s, 6, implied ? 1 : 0);
    return run(x, s);
}

int drop_column_clocks(Ext& x, const std::string& table, const std::string& pk) {
    sqlite3_stmt* s = x.stmt_for(Stmt::DropColumnClocks, table, {}, [&] {
        return "DELETE FROM main." + clock_table(table) + " WHERE pk = ?1 AND cid != '-1'";
    });
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    return run(x, s);
}

// The version of a column's clock (0 for none; 1 for one its sentinel implies).
int read_clock(Ext& x, const std::string& table, const std::string& pk, const std::string& cid, int64_t& version) {
    sqlite3_stmt* s = x.stmt_for(Stmt::ReadClock, table, {}, [&] {
        return "SELECT c.col_version, s.implied FROM main." + clock_table(table) + " AS s LEFT JOIN main." +
               clock_table(table) + " AS c ON c.pk = s.pk AND c.cid = ?2 WHERE s.pk = ?1 AND s.cid = '-1'";
    });
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    sqlite3_bind_text64(s, 2, cid.data(), cid.size(), SQLITE_STATIC, SQLITE_UTF8);
    int rc = sqlite3_step(s);
    version = 0;
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(s, 0) != SQLITE_NULL) version = sqlite3_column_int64(s, 0);
        else if (sqlite3_column_int64(s, 1) != 0) version = 1;
        return SQLITE_OK;
    }
    if (rc == SQLITE_DONE) return SQLITE_OK;
    x.error = sqlite3_errmsg(x.db);
    return rc;
}

// Sets the causal length of the row's sentinel where it stands: its
// lineage told, the generation and the rest of its clock as they were.
int set_lineage(Ext& x, const std::string& table, const std::string& pk, int64_t cl) {
    sqlite3_stmt* s = x.stmt_for(Stmt::SetLineage, table, {}, [&] {
        return "UPDATE main." + clock_table(table) + " SET col_version = ?2 WHERE pk = ?1 AND cid = '-1'";
    });
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, cl);
    return run(x, s);
}

// The lineage of a row held here from before lineages (its causal length has
// none), read from its identity: a contact's copy when the contact gave its
// owner column (a version below 0), else by whose it is.
int legacy_lineage(Ext& x, const std::string& table, const std::string& pk, const std::vector<Value>& identity,
                   int64_t& lineage) {
    const ColumnRules* r = named(x, table);
    int64_t owner_version = 0;
    if (int rc = read_clock(x, table, pk, r->identity.front(), owner_version)) return rc;
    lineage = lineage_for(x, owner_version < 0 ? crdt::kContactsCopy : band_for(x, identity.front()), identity);
    return SQLITE_OK;
}

}  // namespace

int begin_counted_versions(Ext& x) {
    const int64_t now = current_db_version(x);
    if (now < 0) return fail(x);
    // A raise that a rolled-back statement undid still counts: no version
    // this transaction used is handed out again.
    x.counted_versions = std::max(now, x.tx.version);
    return SQLITE_OK;
}

int end_counted_versions(Ext& x) {
    const int64_t top = x.counted_versions;
    x.counted_versions = -1;
    return top < 0 ? SQLITE_OK : raise_counter(x, top);
}

int64_t current_db_version(Ext& x) {
    sqlite3_stmt* s = x.stmt("SELECT value FROM main.crsql_meta WHERE key = 'db_version'");
    if (!s) return -1;
    Use u(s);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return sqlite3_column_int64(s, 0);
    x.error = rc == SQLITE_DONE ? "crsql_meta has no db_version" : sqlite3_errmsg(x.db);
    return -1;
}

int open_merge_version(Ext& x, const std::string& site, int64_t origin_version, const std::string& row,
                       int64_t bytes) {
    const TxState& t = x.tx;
    bool fresh = t.version == 0 || t.kind != TxState::Kind::Merge || t.group_site != site ||
                 t.group_version != origin_version || (version_full(t) && t.last_row != row);
    int rc = fresh ? new_version(x, TxState::Kind::Merge)
             : x.counter_raised == t.version || x.counted_versions >= 0 ? SQLITE_OK
                                                                         : raise_counter(x, t.version);
    if (rc != SQLITE_OK) return rc;
    x.tx.group_site = site;
    x.tx.group_version = origin_version;
    x.tx.last_row = row;
    x.tx.changes += 1;
    x.tx.bytes += bytes + kChangeOverhead;
    return SQLITE_OK;
}

// The sentinel of a row that never had a clock, its columns implied; false
// (and nothing written) when the row has one.
int write_first_sentinel(Ext& x, const std::string& table, const std::string& pk, int64_t cl, int64_t db_version,
                         int64_t seq, bool& written) {
    sqlite3_stmt* s = x.stmt_for(Stmt::FirstSentinel, table, {}, [&] {
        return "INSERT INTO main." + clock_table(table) +
               " (pk, cid, col_version, db_version, site_id, seq, implied) VALUES (?1, '-1', ?5, ?2, ?3, ?4, 1)"
               " ON CONFLICT (pk, cid) DO NOTHING";
    });
    if (!s) return fail(x);
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, db_version);
    sqlite3_bind_blob64(s, 3, x.site_id.data(), x.site_id.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, seq);
    sqlite3_bind_int64(s, 5, cl);
    int rc = run(x, s);
    written = rc == SQLITE_OK && sqlite3_changes(x.db) == 1;
    return rc;
}

namespace {

// The causal length a row of `lineage` takes when it is written here over
// one of causal length `cl` that is gone (a tombstone, or none at all): the
// next generation of that row, or of this one when it is another row that
// ranks above it. Another row ranking below would lose to the tombstone on
// every other database while it stands here, so it goes on as the next
// generation of the row that was deleted.
int64_t next_over_gone(int64_t cl, int64_t lineage) {
    if (cl == 0) return crdt::with_generation(lineage, 1);
    const int64_t next = crdt::generation_of(cl) + 1;
    if (crdt::same_row(cl, lineage | 1)) return crdt::joined(cl, lineage | 1, next);
    return crdt::with_generation(std::max(lineage, crdt::lineage_of(cl)), next);
}

// The next generation of a live row whose identity changed here: the whole
// row anew, in its lineage (the one its identity had), so that every
// database takes the new identity with every column.
int64_t next_identity(int64_t cl, int64_t lineage) {
    return crdt::with_generation(crdt::lineage_of(cl) ? crdt::lineage_of(cl) : lineage, crdt::generation_of(cl) + 2);
}

// A new generation of the row: its columns' clocks implied by the sentinel
// (one clock row, not one per column).
int write_generation(Ext& x, const std::string& table, const std::string& pk, int64_t cl, int64_t next, size_t cols) {
    int rc;
    if (cl != 0 && (rc = drop_column_clocks(x, table, pk)) != SQLITE_OK) return rc;
    if ((rc = write_sentinel(x, table, pk, next, x.tx.version, x.site_id, x.tx.seq, true)) != SQLITE_OK) return rc;
    x.tx.seq += 1 + static_cast<int64_t>(cols);
    return SQLITE_OK;
}

}  // namespace

const ColumnRules* named(const Ext& x, std::string_view table) {
    if (!x.lineage_key) return nullptr;
    const ColumnRules* r = x.rules_of(table);
    return r && !r->identity.empty() ? r : nullptr;
}

crdt::Band band_for(const Ext& x, const Value& owner_value) {
    const bool owners = !x.owner.empty() && owner_value.type == crdt::kText && owner_value.bytes == x.owner;
    return owners ? crdt::kOwnersRow : crdt::kOthersRow;
}

int64_t lineage_for(const Ext& x, crdt::Band band, const std::vector<Value>& identity) {
    return x.lineage_key ? crdt::lineage(band, identity, *x.lineage_key) : 0;
}

int record_insert(Ext& x, const std::string& table, const std::string& pk, const std::vector<std::string>& cols,
                  const std::vector<Value>* identity, int64_t value_bytes) {
    int rc = open_local_version(x, static_cast<int>(cols.size()) + 1, value_bytes);
    if (rc != SQLITE_OK) return rc;
    const int64_t v = x.tx.version;
    const int64_t lineage = identity ? lineage_for(x, band_for(x, identity->front()), *identity) : 0;
    // The common case, a row never seen before, in one statement.
    bool written;
    if ((rc = write_first_sentinel(x, table, pk, crdt::with_generation(lineage, 1), v, x.tx.seq, written)) != SQLITE_OK)
        return rc;
    if (written) {
        x.tx.seq += 1 + static_cast<int64_t>(cols.size());
        return SQLITE_OK;
    }
    int64_t cl;
    bool implied;
    if ((rc = read_sentinel(x, table, pk, cl, implied)) != SQLITE_OK) return rc;
    if (cl % 2 == 1) {
        if (lineage && !crdt::same_row(cl, lineage | 1))
            return write_generation(x, table, pk, cl, next_identity(cl, lineage), cols.size());
        // A row from before lineages takes the one of its identity.
        if (lineage && crdt::band_of(cl) == crdt::kUnnamed &&
            (rc = set_lineage(x, table, pk, crdt::with_generation(lineage, cl))) != SQLITE_OK)
            return rc;
        // INSERT OR REPLACE over a live row: every column was written anew.
        for (const auto& c : cols)
            if ((rc = write_clock(x, table, pk, c, implied ? 2 : 1, true, v, x.site_id, x.tx.seq++)) != SQLITE_OK)
                return rc;
        return SQLITE_OK;
    }
    // A new row, or one coming back after a delete.
    return write_generation(x, table, pk, cl, lineage ? next_over_gone(cl, lineage) : cl + 1, cols.size());
}

int record_update(Ext& x, const std::string& table, const std::string& pk, const std::vector<std::string>& changed,
                  const std::vector<Value>* identity, int64_t value_bytes) {
    if (changed.empty()) return SQLITE_OK;
    int64_t cl;
    bool implied;
    int rc = read_sentinel(x, table, pk, cl, implied);
    if (rc != SQLITE_OK) return rc;
    const TableInfo* t = x.table(table);
    if (!t) return fail(x);
    if (cl % 2 == 0) {
        // A row with no live clock (written while the extension was away):
        // an update of it is its first record.
        return record_insert(x, table, pk, t->cols, identity, value_bytes);
    }
    if (identity && x.lineage_key) {
        const ColumnRules* r = named(x, table);
        const int64_t lineage = lineage_for(x, band_for(x, identity->front()), *identity);
        bool renamed = false;
        for (const auto& c : changed) renamed = renamed || r->is_identity(c);
        if (renamed && !crdt::same_row(cl, lineage | 1)) {
            if ((rc = open_local_version(x, static_cast<int>(t->cols.size()) + 1, value_bytes)) != SQLITE_OK) return rc;
            return write_generation(x, table, pk, cl, next_identity(cl, lineage), t->cols.size());
        }
        // A row from before lineages takes the one of its identity.
        if (crdt::band_of(cl) == crdt::kUnnamed) {
            int64_t held;
            if ((rc = legacy_lineage(x, table, pk, *identity, held)) != SQLITE_OK) return rc;
            if ((rc = set_lineage(x, table, pk, crdt::with_generation(held, cl))) != SQLITE_OK) return rc;
        }
    }
    rc = open_local_version(x, static_cast<int>(changed.size()), value_bytes);
    if (rc != SQLITE_OK) return rc;
    for (const auto& c : changed)
        if ((rc = write_clock(x, table, pk, c, implied ? 2 : 1, true, x.tx.version, x.site_id, x.tx.seq++)) != SQLITE_OK)
            return rc;
    return SQLITE_OK;
}

int record_delete(Ext& x, const std::string& table, const std::string& pk, const std::vector<Value>* identity) {
    int64_t cl;
    bool implied;
    int rc = read_sentinel(x, table, pk, cl, implied);
    if (rc != SQLITE_OK) return rc;
    // The tombstone is of the row's lineage (one from before lineages takes
    // the one of the identity it had): it deletes that row and no other.
    int64_t lineage = crdt::lineage_of(cl);
    if (identity && x.lineage_key && !lineage && (rc = legacy_lineage(x, table, pk, *identity, lineage)) != SQLITE_OK)
        return rc;
    rc = open_local_version(x, 1, 0);
    if (rc != SQLITE_OK) return rc;
    const int64_t next = crdt::with_generation(lineage, crdt::generation_of(cl) + (cl % 2 == 1 ? 1 : 2));
    if ((rc = drop_column_clocks(x, table, pk)) != SQLITE_OK) return rc;
    return write_sentinel(x, table, pk, next, x.tx.version, x.site_id, x.tx.seq++, false);
}

// Merged writes use the same clock writers. A merged sentinel implies its
// columns' clocks only where the merge found them all in that form.
int merge_write_clock(Ext& x, const std::string& table, const std::string& pk, std::string_view cid,
                      int64_t col_version, int64_t db_version, const std::string& site, int64_t seq, bool implied) {
    if (cid == kSentinel) return write_sentinel(x, table, pk, col_version, db_version, site, seq, implied);
    return write_clock(x, table, pk, cid, col_version, false, db_version, site, seq);
}
int merge_drop_column_clocks(Ext& x, const std::string& table, const std::string& pk) {
    return drop_column_clocks(x, table, pk);
}

namespace {
std::string trigger_name(const std::string& table, const char* what) {
    return quote_ident(table + "__crsql_" + what);
}
}  // namespace

int drop_triggers(Ext& x, const std::string& table) {
    std::string sql;
    for (const char* w : {"itrig", "utrig", "dtrig"}) sql += "DROP TRIGGER IF EXISTS temp." + trigger_name(table, w) + ";";
    if (sqlite3_exec(x.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(x);
    return SQLITE_OK;
}

int install_triggers(Ext& x, const TableInfo& t) {
    int rc = drop_triggers(x, t.name);
    if (rc != SQLITE_OK) return rc;
    const std::string tbl = quote_text(t.name), npk = std::to_string(t.pks.size());
    auto keys = [&](const char* row) {
        std::string s;
        for (const auto& p : t.pks) s += std::string(", ") + row + "." + quote_ident(p);
        return s;
    };
    std::string ins = "SELECT crsql_after_insert(" + tbl + ", " + npk + keys("NEW");
    for (const auto& c : t.cols) ins += ", " + quote_text(c) + ", NEW." + quote_ident(c);
    std::string upd = "SELECT crsql_after_update(" + tbl + ", " + npk + keys("OLD") + keys("NEW");
    for (const auto& c : t.cols)
        upd += ", " + quote_text(c) + ", OLD." + quote_ident(c) + " IS NOT NEW." + quote_ident(c) + ", NEW." + quote_ident(c);
    std::string del = "SELECT crsql_after_delete(" + tbl + ", " + npk + keys("OLD");
    for (const auto& c : t.cols) del += ", " + quote_text(c) + ", OLD." + quote_ident(c);
    // A merge writes the table itself and records its own clocks: the WHEN
    // spares each merged column the trigger's arguments, two per column.
    const std::string on = " ON main." + quote_ident(t.name) + " WHEN NOT crsql_merging() BEGIN ";
    std::string sql = "CREATE TEMP TRIGGER " + trigger_name(t.name, "itrig") + " AFTER INSERT" + on + ins + "); END;" +
                      "CREATE TEMP TRIGGER " + trigger_name(t.name, "utrig") + " AFTER UPDATE" + on + upd + "); END;" +
                      "CREATE TEMP TRIGGER " + trigger_name(t.name, "dtrig") + " AFTER DELETE" + on + del + "); END;";
    return exec_sql(x, sql);
}

int backfill(Ext& x, const TableInfo& t) {
    const std::string clock = "main." + clock_table(t.name);
    std::string keys, where;
    for (size_t k = 0; k < t.pks.size(); ++k) {
        keys += (k ? ", " : "") + quote_ident(t.pks[k]);
        where += std::string(k ? " AND " : "") + quote_ident(t.pks[k]) + " = ?" + std::to_string(k + 1);
    }
    std::string cols;
    for (const auto& c : t.cols) cols += ", " + quote_ident(c);

    // Rows with no live clock: inserted (or brought back) meanwhile.
    struct Born {
        std::string pk;
        int64_t bytes;
        std::vector<Value> identity;
    };
    const ColumnRules* rules = named(x, t.name);
    std::vector<Born> born;
    {
        std::string sql = "SELECT crsql_pack_pk(" + keys + ")" + cols + " FROM main." + quote_ident(t.name) +
                          " AS r WHERE NOT EXISTS (SELECT 1 FROM " + clock + " AS k WHERE k.pk = crsql_pack_pk(" + keys +
                          ") AND k.cid = '-1' AND k.col_version % 2 = 1)";
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(x.db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail(x);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            int64_t bytes = 0;
            for (size_t c = 1; c <= t.cols.size(); ++c) bytes += sqlite3_column_bytes(s, static_cast<int>(c));
            std::vector<Value> identity;
            if (rules)
                for (const auto& name : rules->identity) {
                    auto at = std::find(t.cols.begin(), t.cols.end(), name);
                    identity.push_back(at == t.cols.end() ? Value{}
                                                          : value_of(sqlite3_column_value(s, static_cast<int>(at - t.cols.begin()) + 1)));
                }
            born.push_back({std::string(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                                        static_cast<size_t>(sqlite3_column_bytes(s, 0))),
                            bytes, std::move(identity)});
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return fail(x, rc);
    }
    // Live clocks whose row is gone: deleted meanwhile.
    std::vector<std::string> gone;
    {
        std::string sql = "SELECT pk FROM " + clock + " WHERE cid = '-1' AND col_version % 2 = 1";
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(x.db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail(x);
        sqlite3_stmt* exists = nullptr;
        std::string esql = "SELECT 1 FROM main." + quote_ident(t.name) + " WHERE " + where;
        if (sqlite3_prepare_v2(x.db, esql.c_str(), -1, &exists, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            return fail(x);
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            std::string pk(static_cast<const char*>(sqlite3_column_blob(s, 0)), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
            auto parts = crdt::unpack_key(pk);
            if (!parts || parts->size() != t.pks.size()) continue;
            for (size_t k = 0; k < parts->size(); ++k) bind_value(exists, static_cast<int>(k + 1), (*parts)[k]);
            if (sqlite3_step(exists) != SQLITE_ROW) gone.push_back(pk);
            sqlite3_reset(exists);
        }
        sqlite3_finalize(s);
        sqlite3_finalize(exists);
        if (rc != SQLITE_DONE) return fail(x, rc);
    }
    for (const auto& b : born)
        if (int rc = record_insert(x, t.name, b.pk, t.cols, rules ? &b.identity : nullptr, b.bytes); rc != SQLITE_OK) return rc;
    for (const auto& pk : gone)
        if (int rc = record_delete(x, t.name, pk, nullptr); rc != SQLITE_OK) return rc;
    return SQLITE_OK;
}

}  // namespace crsql
