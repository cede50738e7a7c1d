// Merging a change made elsewhere. Per row the causal length decides first
// (higher wins; odd = the row exists, even = deleted); within one generation
// each column goes to the higher column version, equal versions to the
// greater value in SQLite's order, and equal values change nothing. That
// order is total, so every database ends the same whatever order it sees.
#include "crsqlite.h"

namespace crsql {
namespace {

struct Merging {
    Ext& x;
    bool was;
    explicit Merging(Ext& x) : x(x), was(x.merging) { x.merging = true; }
    ~Merging() { x.merging = was; }
};

std::string where_keys(const TableInfo& t, int first) {
    std::string w;
    for (size_t k = 0; k < t.pks.size(); ++k)
        w += std::string(k ? " AND " : "") + quote_ident(t.pks[k]) + " = ?" + std::to_string(first + static_cast<int>(k));
    return w;
}

void bind_keys(sqlite3_stmt* s, const std::vector<Value>& keys, int first) {
    for (size_t k = 0; k < keys.size(); ++k) bind_value(s, first + static_cast<int>(k), keys[k]);
}

int step(Ext& x, sqlite3_stmt* s, bool* row = nullptr) {
    int rc = sqlite3_step(s);
    if (row) *row = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return SQLITE_OK;
    x.error = sqlite3_errmsg(x.db);
    return rc;
}

int row_exists(Ext& x, const TableInfo& t, const std::vector<Value>& keys, bool& exists) {
    sqlite3_stmt* s = x.stmt_for(Stmt::RowExists, t.name, {}, [&] {
        return "SELECT 1 FROM main." + quote_ident(t.name) + " WHERE " + where_keys(t, 1);
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    bind_keys(s, keys, 1);
    return step(x, s, &exists);
}

// Creates the row from its key, with the change's column when there is one.
int insert_row(Ext& x, const TableInfo& t, const std::vector<Value>& keys, const std::string* cid = nullptr,
               const Value* val = nullptr) {
    sqlite3_stmt* s = x.stmt_for(cid ? Stmt::InsertColumn : Stmt::InsertKey, t.name, cid ? *cid : "", [&] {
        std::string cols, params;
        for (size_t k = 0; k < t.pks.size(); ++k) {
            cols += (k ? ", " : "") + quote_ident(t.pks[k]);
            params += (k ? ", ?" : "?") + std::to_string(k + 1);
        }
        if (cid) {
            cols += ", " + quote_ident(*cid);
            params += ", ?" + std::to_string(t.pks.size() + 1);
        }
        return "INSERT INTO main." + quote_ident(t.name) + " (" + cols + ") VALUES (" + params + ")";
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    bind_keys(s, keys, 1);
    if (cid) bind_value(s, static_cast<int>(t.pks.size()) + 1, *val);
    return step(x, s);
}

int delete_row(Ext& x, const TableInfo& t, const std::vector<Value>& keys) {
    sqlite3_stmt* s = x.stmt_for(Stmt::DeleteRow, t.name, {}, [&] {
        return "DELETE FROM main." + quote_ident(t.name) + " WHERE " + where_keys(t, 1);
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    bind_keys(s, keys, 1);
    return step(x, s);
}

int read_column(Ext& x, const TableInfo& t, const std::string& cid, const std::vector<Value>& keys, Value& out) {
    sqlite3_stmt* s = x.stmt_for(Stmt::ReadColumn, t.name, cid, [&] {
        return "SELECT " + quote_ident(cid) + " FROM main." + quote_ident(t.name) + " WHERE " + where_keys(t, 1);
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    bind_keys(s, keys, 1);
    bool row;
    if (int rc = step(x, s, &row)) return rc;
    out = row ? value_of(sqlite3_column_value(s, 0)) : Value{};
    return SQLITE_OK;
}

int write_column(Ext& x, const TableInfo& t, const std::string& cid, const std::vector<Value>& keys, const Value& v) {
    sqlite3_stmt* s = x.stmt_for(Stmt::WriteColumn, t.name, cid, [&] {
        return "UPDATE main." + quote_ident(t.name) + " SET " + quote_ident(cid) + " = ?1 WHERE " + where_keys(t, 2);
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    bind_value(s, 1, v);
    bind_keys(s, keys, 2);
    return step(x, s);
}

// Writes the change's column into the row, creating the row when there is
// none: the update finds the row or changes nothing, so a row that exists
// (every column of a message after its first) costs one statement.
int put_column(Ext& x, const TableInfo& t, const std::vector<Value>& keys, const std::string& cid, const Value& val) {
    if (int rc = write_column(x, t, cid, keys, val)) return rc;
    if (sqlite3_changes(x.db) > 0) return SQLITE_OK;
    return insert_row(x, t, keys, &cid, &val);
}

// The row's sentinel and the change's column clock in one read: the causal
// length (0 without a sentinel), whether its columns' clocks are implied,
// and the column's own clock version when it has one.
struct LocalClocks {
    int64_t cl = 0;
    bool implied = false;
    bool column_found = false;
    int64_t column_version = 0;
};

int read_clocks(Ext& x, const TableInfo& t, const std::string& pk, const std::string& cid, LocalClocks& out) {
    sqlite3_stmt* s = x.stmt_for(Stmt::ReadClocks, t.name, {}, [&] {
        return "SELECT 1, col_version, implied FROM main." + clock_table(t.name) +
               " WHERE pk = ?1 AND cid = '-1' UNION ALL SELECT 0, col_version, 0 FROM main." + clock_table(t.name) +
               " WHERE pk = ?1 AND cid = ?2 AND ?2 != '-1'";
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, cid.c_str(), -1, SQLITE_STATIC);
    out = LocalClocks{};
    for (;;) {
        bool row;
        if (int rc = step(x, s, &row)) return rc;
        if (!row) return SQLITE_OK;
        if (sqlite3_column_int(s, 0)) {
            out.cl = sqlite3_column_int64(s, 1);
            out.implied = sqlite3_column_int64(s, 2) != 0;
        } else {
            out.column_found = true;
            out.column_version = sqlite3_column_int64(s, 1);
        }
    }
}

}  // namespace

int merge_change(Ext& x, const TableInfo& table, const Change& c) {
    const TableInfo* t = &table;
    auto keys = crdt::unpack_key(c.pk);
    if (!keys) return SQLITE_ERROR;
    Merging guard(x);
    const bool sentinel = c.cid == kSentinel;
    const std::string row = c.table + '\0' + c.pk;
    int rc;

    LocalClocks local;
    if ((rc = read_clocks(x, *t, c.pk, c.cid, local))) return rc;
    if (c.cl < local.cl) return SQLITE_OK;  // an older generation of the row

    // The base table is written first: when that fails (a constraint), the
    // change has left nothing behind.
    if (c.cl > local.cl) {
        if ((rc = open_merge_version(x, c.site, c.db_version, row, static_cast<int64_t>(c.val.size())))) return rc;
        const int64_t v = x.tx.version;
        if (c.cl % 2 == 0) {
            if ((rc = delete_row(x, *t, *keys))) return rc;
        } else if (sentinel) {
            bool exists;
            if ((rc = row_exists(x, *t, *keys, exists))) return rc;
            if (!exists && (rc = insert_row(x, *t, *keys))) return rc;
        } else if ((rc = put_column(x, *t, *keys, c.cid, c.val))) {
            return rc;
        }
        if ((rc = merge_drop_column_clocks(x, c.table, c.pk))) return rc;
        if ((rc = merge_write_clock(x, c.table, c.pk, kSentinel, c.cl, v, c.site, c.seq))) return rc;
        if (c.cl % 2 == 0 || sentinel) return SQLITE_OK;
        return merge_write_clock(x, c.table, c.pk, c.cid, c.col_version, v, c.site, c.seq);
    }

    // Same generation.
    if (c.cl % 2 == 0 || sentinel) return SQLITE_OK;
    bool found = local.column_found;
    int64_t local_version = local.column_version;
    if (!found && local.implied) {
        std::vector<std::string> cols;
        if ((rc = implied_columns(x, c.table, cols))) return rc;
        for (const auto& col : cols)
            if (col == c.cid) {
                found = true;
                local_version = 1;
            }
    }
    if (found) {
        if (c.col_version < local_version) return SQLITE_OK;
        if (c.col_version == local_version) {
            Value value;
            if ((rc = read_column(x, *t, c.cid, *keys, value))) return rc;
            if (compare_values(c.val, value) <= 0) return SQLITE_OK;
        }
    }
    if ((rc = open_merge_version(x, c.site, c.db_version, row, static_cast<int64_t>(c.val.size())))) return rc;
    if ((rc = put_column(x, *t, *keys, c.cid, c.val))) return rc;
    return merge_write_clock(x, c.table, c.pk, c.cid, c.col_version, x.tx.version, c.site, c.seq);
}

}  // namespace crsql
