// The change feed `crsql_changes`: reading it lists the clock rows of every
// replicated table (with the current value of each column); inserting into it
// merges a change made elsewhere.
#include "crsqlite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace crsql {
namespace {

enum Col { kTable, kPk, kCid, kVal, kColVersion, kDbVersion, kSiteId, kCl, kSeq };

struct VTab {
    sqlite3_vtab base{};
    Ext* x = nullptr;
};

struct Cursor {
    sqlite3_vtab_cursor base{};
    Ext* x = nullptr;
    // Clock rows; columns: table, pk, cid, col_version, db_version, site_id, cl, seq, implied.
    sqlite3_stmt* rows = nullptr;
    bool eof = true;
    int64_t rowid = 0;
    std::map<std::string, TableInfo, std::less<>> tables;
    std::map<std::string, std::vector<std::string>> implied_cols;  // per table
    // After an implied sentinel: the column clocks it stands for, each with
    // its offset from the sentinel's seq; `at` > 0 while the cursor is on one.
    std::vector<std::pair<std::string, int64_t>> implied;
    size_t at = 0;
    bool descending = false;
    // The values of the last row whose columns were asked for, read at once
    // for all of them (a message's 14 changes read it once, not 14 times),
    // and the connection's change count then: any write since reads anew.
    std::string row_table, row_pk;
    int64_t row_read_at = -1;
    std::vector<Value> row;  // empty: no such row
    // Per table the statement that reads those values, built from the
    // columns this cursor knows the table by.
    std::map<std::string, sqlite3_stmt*, std::less<>> row_reads;

    void finalize_row_reads() {
        for (auto& [table, s] : row_reads) sqlite3_finalize(s);
        row_reads.clear();
        row_read_at = -1;
    }
};

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
    int rc = sqlite3_declare_vtab(db,
                                  "CREATE TABLE x([table] TEXT, [pk] BLOB, [cid] TEXT, [val] ANY, [col_version] INTEGER,"
                                  " [db_version] INTEGER, [site_id] BLOB, [cl] INTEGER, [seq] INTEGER)");
    if (rc != SQLITE_OK) return rc;
    auto* v = new VTab();
    v->x = static_cast<Ext*>(aux);
    *out = &v->base;
    return SQLITE_OK;
}

int create(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
    return connect(db, aux, argc, argv, out, err);
}

// The connection closes its virtual tables before it checks for statements
// still open, so this is where the extension's cached statements go.
int disconnect(sqlite3_vtab* vt) {
    auto* v = reinterpret_cast<VTab*>(vt);
    v->x->finalize_statements();
    delete v;
    return SQLITE_OK;
}

int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
    std::string plan;
    int argv = 0;
    double cost = 1e6;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        if (!c.usable) continue;
        char code = 0;
        if (c.iColumn == kDbVersion) {
            switch (c.op) {
                case SQLITE_INDEX_CONSTRAINT_EQ: code = '='; break;
                case SQLITE_INDEX_CONSTRAINT_GT: code = '>'; break;
                case SQLITE_INDEX_CONSTRAINT_GE: code = 'g'; break;
                case SQLITE_INDEX_CONSTRAINT_LT: code = '<'; break;
                case SQLITE_INDEX_CONSTRAINT_LE: code = 'l'; break;
                default: break;
            }
            if (code) cost /= c.op == SQLITE_INDEX_CONSTRAINT_EQ ? 1000 : 10;
        } else if (c.iColumn == kTable && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
            code = sqlite3_vtab_in(info, i, 1) ? 'T' : 't';
            cost /= 3;
        } else if (c.iColumn == kPk && c.op == SQLITE_INDEX_CONSTRAINT_EQ && plan.find_first_of("kK") == std::string::npos) {
            // The changes of given rows (a conversation's messages, say) are
            // looked up by their keys rather than found by reading the feed.
            code = sqlite3_vtab_in(info, i, 1) ? 'K' : 'k';
            cost /= 100;
        }
        if (!code) continue;
        plan += code;
        info->aConstraintUsage[i].argvIndex = ++argv;
        info->aConstraintUsage[i].omit = 1;
    }
    // Feed order (db_version, seq), either way round; descending serves
    // MAX(db_version) from the first row instead of a scan.
    if (info->nOrderBy >= 1 && info->nOrderBy <= 2 && info->aOrderBy[0].iColumn == kDbVersion &&
        (info->nOrderBy == 1 ||
         (info->aOrderBy[1].iColumn == kSeq && info->aOrderBy[1].desc == info->aOrderBy[0].desc))) {
        info->orderByConsumed = 1;
        info->idxNum = info->aOrderBy[0].desc ? 2 : 1;
    }
    info->idxStr = sqlite3_mprintf("%s", plan.c_str());
    info->needToFreeIdxStr = 1;
    info->estimatedCost = cost;
    return SQLITE_OK;
}

int open(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
    auto* c = new Cursor();
    c->x = reinterpret_cast<VTab*>(vt)->x;
    *out = &c->base;
    return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cur) {
    auto* c = reinterpret_cast<Cursor*>(cur);
    sqlite3_finalize(c->rows);
    c->finalize_row_reads();
    delete c;
    return SQLITE_OK;
}

// The implied column clocks of the sentinel the cursor is on, less those
// replaced by an explicit clock row since.
int expand_sentinel(Cursor* c) {
    c->implied.clear();
    c->at = 0;
    const char* cid = reinterpret_cast<const char*>(sqlite3_column_text(c->rows, 2));
    if (!cid || std::strcmp(cid, kSentinel) != 0 || sqlite3_column_int64(c->rows, 8) == 0) return SQLITE_OK;
    const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(c->rows, 0));
    auto cols = c->implied_cols.find(table);
    if (cols == c->implied_cols.end()) return SQLITE_OK;
    sqlite3_stmt* s = c->x->stmt_for(Stmt::ExplicitColumns, table, {}, [&] {
        return "SELECT cid FROM main." + clock_table(table) + " WHERE pk = ?1 AND cid != '-1'";
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    sqlite3_bind_value(s, 1, sqlite3_column_value(c->rows, 1));
    std::set<std::string> explicit_cols;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        explicit_cols.emplace(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    if (rc != SQLITE_DONE) return rc;
    for (size_t k = 0; k < cols->second.size(); ++k)
        if (!explicit_cols.count(cols->second[k])) c->implied.emplace_back(cols->second[k], static_cast<int64_t>(k) + 1);
    return SQLITE_OK;
}

// In feed order the implied clocks follow their sentinel; read backwards
// (descending) they come first, the last one first.
int next(sqlite3_vtab_cursor* cur) {
    auto* c = reinterpret_cast<Cursor*>(cur);
    if (!c->descending && c->at < c->implied.size()) {
        ++c->at;
        ++c->rowid;
        return SQLITE_OK;
    }
    if (c->descending && c->at > 0) {
        c->at = c->at < c->implied.size() ? c->at + 1 : 0;
        ++c->rowid;
        return SQLITE_OK;
    }
    int rc = sqlite3_step(c->rows);
    if (rc == SQLITE_ROW) {
        ++c->rowid;
        if ((rc = expand_sentinel(c)) == SQLITE_OK) {
            if (c->descending && !c->implied.empty()) {
                std::reverse(c->implied.begin(), c->implied.end());
                c->at = 1;
            }
            return SQLITE_OK;
        }
    }
    c->eof = true;
    if (rc == SQLITE_DONE) return SQLITE_OK;
    cur->pVtab->zErrMsg = sqlite3_mprintf("%s", sqlite3_errmsg(c->x->db));
    return rc;
}

int filter(sqlite3_vtab_cursor* cur, int ordered, const char* plan, int argc, sqlite3_value** argv) {
    auto* c = reinterpret_cast<Cursor*>(cur);
    sqlite3_finalize(c->rows);
    c->rows = nullptr;
    c->eof = true;
    c->rowid = 0;
    c->tables.clear();
    c->implied_cols.clear();
    c->implied.clear();
    c->at = 0;
    c->descending = ordered == 2;
    c->finalize_row_reads();

    std::string terms;
    std::vector<sqlite3_value*> binds;
    std::optional<std::set<std::string>> wanted;
    std::optional<std::string> keys;
    auto text_of = [](sqlite3_value* v) {
        const unsigned char* t = sqlite3_value_text(v);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v))) : std::string();
    };
    for (int i = 0; plan && plan[i] && i < argc; ++i) {
        const char code = plan[i];
        if (code == 't' || code == 'T') {
            std::set<std::string> names;
            if (code == 't') {
                if (sqlite3_value_type(argv[i]) == SQLITE_TEXT) names.insert(text_of(argv[i]));
            } else {
                sqlite3_value* v = nullptr;
                for (int rc = sqlite3_vtab_in_first(argv[i], &v); rc == SQLITE_OK && v; rc = sqlite3_vtab_in_next(argv[i], &v))
                    if (sqlite3_value_type(v) == SQLITE_TEXT) names.insert(text_of(v));
            }
            if (wanted) {
                std::set<std::string> both;
                for (const auto& n : names)
                    if (wanted->count(n)) both.insert(n);
                wanted = both;
            } else {
                wanted = names;
            }
            continue;
        }
        if (code == 'k' || code == 'K') {
            // The keys go to the clock query as one JSON list of hex texts;
            // a key is a blob, so any other value matches no row.
            keys = "[";
            auto add = [&](sqlite3_value* v) {
                if (sqlite3_value_type(v) != SQLITE_BLOB) return;
                static const char digits[] = "0123456789ABCDEF";
                const auto* b = static_cast<const unsigned char*>(sqlite3_value_blob(v));
                keys->append(keys->size() > 1 ? ",\"" : "\"");
                for (int k = 0; k < sqlite3_value_bytes(v); ++k) {
                    keys->push_back(digits[b[k] >> 4]);
                    keys->push_back(digits[b[k] & 15]);
                }
                keys->push_back('"');
            };
            if (code == 'k') {
                add(argv[i]);
            } else {
                sqlite3_value* v = nullptr;
                for (int rc = sqlite3_vtab_in_first(argv[i], &v); rc == SQLITE_OK && v; rc = sqlite3_vtab_in_next(argv[i], &v))
                    add(v);
            }
            keys->push_back(']');
            continue;
        }
        const char* op = code == '=' ? " = " : code == '>' ? " > " : code == 'g' ? " >= " : code == '<' ? " < " : " <= ";
        binds.push_back(argv[i]);
        terms += std::string(terms.empty() ? " WHERE " : " AND ") + "c.db_version" + op + "?" + std::to_string(binds.size());
    }

    if (keys) {
        terms += std::string(terms.empty() ? " WHERE " : " AND ") + "c.pk IN (SELECT unhex(value) FROM json_each(?" +
                 std::to_string(binds.size() + 1) + "))";
    }
    // A column's row of version 0 says it has no clock: it is no change. One
    // below 0 (a contact's copy, see merge.cpp) goes on as it is kept.
    const std::string clocked = (terms.empty() ? " WHERE " : terms + " AND ") + std::string("(c.cid = '-1' OR c.col_version != 0)");
    std::string sql;
    for (const auto& name : c->x->crr_tables()) {
        if (wanted && !wanted->count(name)) continue;
        const TableInfo* t = c->x->table(name);
        if (!t) continue;
        c->tables.emplace(name, *t);
        std::vector<std::string> implied;
        if (implied_columns(*c->x, name, implied) != SQLITE_OK) {
            cur->pVtab->zErrMsg = sqlite3_mprintf("%s", c->x->error.c_str());
            return SQLITE_ERROR;
        }
        c->implied_cols.emplace(name, std::move(implied));
        const std::string clock = "main." + clock_table(name);
        if (!sql.empty()) sql += " UNION ALL ";
        sql += "SELECT " + quote_text(name) +
               ", c.pk, c.cid, c.col_version, c.db_version, c.site_id, s.col_version, c.seq, c.implied FROM " +
               clock + " AS c JOIN " + clock + " AS s ON s.pk = c.pk AND s.cid = '-1'" + clocked;
    }
    if (sql.empty()) return SQLITE_OK;
    if (ordered == 1) sql += " ORDER BY 5, 8";
    if (ordered == 2) sql += " ORDER BY 5 DESC, 8 DESC";
    if (sqlite3_prepare_v2(c->x->db, sql.c_str(), -1, &c->rows, nullptr) != SQLITE_OK) {
        cur->pVtab->zErrMsg = sqlite3_mprintf("%s", sqlite3_errmsg(c->x->db));
        return SQLITE_ERROR;
    }
    for (size_t k = 0; k < binds.size(); ++k) sqlite3_bind_value(c->rows, static_cast<int>(k + 1), binds[k]);
    if (keys) sqlite3_bind_text(c->rows, static_cast<int>(binds.size() + 1), keys->c_str(), -1, SQLITE_TRANSIENT);
    c->eof = false;
    return next(cur);
}

int eof(sqlite3_vtab_cursor* cur) { return reinterpret_cast<Cursor*>(cur)->eof; }

// The values of the table's columns (TableInfo::cols) in the row of `keys`,
// for the cursor's cache; none when there is no such row.
int read_row(Cursor* c, const TableInfo& t, const std::vector<Value>& keys) {
    auto it = c->row_reads.find(t.name);
    if (it == c->row_reads.end()) {
        std::string cols, where;
        for (size_t k = 0; k < t.cols.size(); ++k) cols += (k ? ", " : "") + quote_ident(t.cols[k]);
        for (size_t k = 0; k < t.pks.size(); ++k)
            where += std::string(k ? " AND " : "") + quote_ident(t.pks[k]) + " = ?" + std::to_string(k + 1);
        const std::string sql =
            "SELECT " + (cols.empty() ? std::string("1") : cols) + " FROM main." + quote_ident(t.name) + " WHERE " + where;
        sqlite3_stmt* made = nullptr;
        if (int rc = sqlite3_prepare_v2(c->x->db, sql.c_str(), -1, &made, nullptr); rc != SQLITE_OK) return rc;
        it = c->row_reads.emplace(t.name, made).first;
    }
    sqlite3_stmt* s = it->second;
    Use u(s);
    for (size_t k = 0; k < keys.size(); ++k) bind_value(s, static_cast<int>(k + 1), keys[k]);
    c->row.clear();
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        for (size_t k = 0; k < t.cols.size(); ++k) c->row.push_back(value_of(sqlite3_column_value(s, static_cast<int>(k))));
    else if (rc != SQLITE_DONE)
        return rc;
    return SQLITE_OK;
}

// The current value of the change's column, looked up by its packed key.
int column_value(Cursor* c, sqlite3_context* ctx) {
    const char* cid = c->at ? c->implied[c->at - 1].first.c_str()
                            : reinterpret_cast<const char*>(sqlite3_column_text(c->rows, 2));
    if (!cid || std::strcmp(cid, kSentinel) == 0) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    const char* table = reinterpret_cast<const char*>(sqlite3_column_text(c->rows, 0));
    auto it = c->tables.find(table);
    const std::string_view pk(static_cast<const char*>(sqlite3_column_blob(c->rows, 1)),
                              static_cast<size_t>(sqlite3_column_bytes(c->rows, 1)));
    if (it == c->tables.end()) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    const TableInfo& t = it->second;
    const auto col = std::find(t.cols.begin(), t.cols.end(), cid);
    if (col == t.cols.end()) {
        // Not a column of the table as it is now (a clock of a column going
        // away): the database names the fault.
        sqlite3_result_error(ctx, ("no such column: " + std::string(cid)).c_str(), -1);
        return SQLITE_ERROR;
    }
    const int64_t written = sqlite3_total_changes64(c->x->db);
    if (c->row_read_at != written || c->row_table != t.name || c->row_pk != pk) {
        auto keys = crdt::unpack_key(pk);
        if (!keys || keys->size() != t.pks.size()) {
            sqlite3_result_null(ctx);
            return SQLITE_OK;
        }
        c->row_read_at = -1;
        if (int rc = read_row(c, t, *keys); rc != SQLITE_OK) {
            sqlite3_result_error(ctx, sqlite3_errmsg(c->x->db), -1);
            return rc;
        }
        c->row_table = t.name;
        c->row_pk = pk;
        c->row_read_at = written;
    }
    if (c->row.empty())
        sqlite3_result_null(ctx);
    else
        result_value(ctx, c->row[static_cast<size_t>(col - t.cols.begin())]);
    return SQLITE_OK;
}

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
    auto* c = reinterpret_cast<Cursor*>(cur);
    switch (col) {
        case kTable: sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 0)); break;
        case kPk: sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 1)); break;
        case kCid:
            if (c->at)
                sqlite3_result_text(ctx, c->implied[c->at - 1].first.c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 2));
            break;
        case kVal: return column_value(c, ctx);
        case kColVersion:
            if (c->at)
                sqlite3_result_int64(ctx, 1);
            else
                sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 3));
            break;
        case kDbVersion: sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 4)); break;
        case kSiteId: sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 5)); break;
        case kCl: sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 6)); break;
        case kSeq:
            if (c->at)
                sqlite3_result_int64(ctx, sqlite3_column_int64(c->rows, 7) + c->implied[c->at - 1].second);
            else
                sqlite3_result_value(ctx, sqlite3_column_value(c->rows, 7));
            break;
        default: sqlite3_result_null(ctx);
    }
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
    *out = reinterpret_cast<Cursor*>(cur)->rowid;
    return SQLITE_OK;
}

// Texts from outside go to the log only in a short, printable form.
std::string printable(std::string_view s) {
    std::string out;
    for (char ch : s.substr(0, 64)) out += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? '?' : ch;
    if (s.size() > 64) out += "...";
    return out;
}

// The costly part of checking a change: its table looked up, its key
// unpacked. None, with the reason, for a change this database cannot take.
const TableInfo* table_and_key_of(Ext& x, const Change& c, std::string& why) {
    const TableInfo* t = x.table(c.table);
    if (!t) {
        why = "unknown table \"" + printable(c.table) + "\"";
        return nullptr;
    }
    auto keys = crdt::unpack_key(c.pk);
    if (!keys || keys->size() != t->pks.size()) {
        why = "malformed primary key for \"" + printable(c.table) + "\"";
        return nullptr;
    }
    return t;
}

// The rest: its column, its site id and its numbers.
bool fields_fit(const TableInfo& t, const Change& c, std::string& why) {
    if (c.cid != kSentinel && !t.has_column(c.cid)) {
        why = "unknown column \"" + printable(c.cid) + "\" of \"" + printable(c.table) + "\"";
        return false;
    }
    if (c.site.size() != kSiteIdBytes) {
        why = "site id is not " + std::to_string(kSiteIdBytes) + " bytes";
        return false;
    }
    auto in_range = [](int64_t n, int64_t lo) { return n >= lo && n <= kMaxVersion; };
    if (!in_range(c.cl, 1)) {
        why = "causal length out of range";
        return false;
    }
    // Version 0 is no clock: the feed never carries a column at it. Below
    // it, a column of a contact's copy, as far below as an origin's goes above.
    const bool column_version_fits =
        c.cid == kSentinel ? in_range(c.col_version, 0)
                           : in_range(c.col_version, 1) || (c.col_version < 0 && c.col_version >= -kMaxVersion);
    if (!column_version_fits || !in_range(c.db_version, 0) || !in_range(c.seq, 0)) {
        why = "version out of range";
        return false;
    }
    return true;
}

void report_skipped(const std::string& why) { std::fprintf(stderr, "[db] skipped incoming change: %s\n", why.c_str()); }

// Reads one inserted row as a change; nullopt (with the reason) when its
// fields are not of the types a change has (the rest: table_and_key_of,
// fields_fit).
std::optional<Change> read_change(sqlite3_value** a, std::string& why) {
    Change c;
    if (sqlite3_value_type(a[kTable]) != SQLITE_TEXT) {
        why = "table is not a text";
        return std::nullopt;
    }
    c.table = reinterpret_cast<const char*>(sqlite3_value_text(a[kTable]));
    const int pk_type = sqlite3_value_type(a[kPk]);
    if (pk_type == SQLITE_BLOB) {
        c.pk.assign(static_cast<const char*>(sqlite3_value_blob(a[kPk])), static_cast<size_t>(sqlite3_value_bytes(a[kPk])));
    } else if (pk_type == SQLITE_TEXT) {
        crdt::blob_from_hex_literal(reinterpret_cast<const char*>(sqlite3_value_text(a[kPk])), c.pk);
    }
    if (sqlite3_value_type(a[kCid]) != SQLITE_TEXT) {
        why = "column name is not a text";
        return std::nullopt;
    }
    c.cid = reinterpret_cast<const char*>(sqlite3_value_text(a[kCid]));
    if (sqlite3_value_type(a[kSiteId]) == SQLITE_BLOB && sqlite3_value_bytes(a[kSiteId]) > 0)
        c.site.assign(static_cast<const char*>(sqlite3_value_blob(a[kSiteId])), static_cast<size_t>(sqlite3_value_bytes(a[kSiteId])));
    for (int col : {kCl, kColVersion, kDbVersion, kSeq})
        if (sqlite3_value_type(a[col]) != SQLITE_INTEGER) {
            why = col == kCl ? "causal length out of range" : "version out of range";
            return std::nullopt;
        }
    c.val = value_of(a[kVal]);
    c.col_version = sqlite3_value_int64(a[kColVersion]);
    c.db_version = sqlite3_value_int64(a[kDbVersion]);
    c.cl = sqlite3_value_int64(a[kCl]);
    c.seq = sqlite3_value_int64(a[kSeq]);
    return c;
}

int update(sqlite3_vtab* vt, int argc, sqlite3_value** argv, sqlite3_int64* rowid_out) {
    auto* v = reinterpret_cast<VTab*>(vt);
    if (argc == 1 || sqlite3_value_type(argv[0]) != SQLITE_NULL) {
        vt->zErrMsg = sqlite3_mprintf("crsql_changes only accepts INSERT");
        return SQLITE_ERROR;
    }
    Ext& x = *v->x;
    std::string why;
    auto change = read_change(argv + 2, why);
    const TableInfo* table = change ? table_and_key_of(x, *change, why) : nullptr;
    if (!table || !fields_fit(*table, *change, why)) {
        report_skipped(why);
        return SQLITE_OK;
    }
    x.error.clear();
    // A failing insert is undone with its statement, the counter's raise too.
    x.counter_raised = 0;
    ImpliedColumns implied;
    int rc = merge_row(x, *table, {&*change}, implied);
    if (rc != SQLITE_OK) {
        vt->zErrMsg = sqlite3_mprintf("%s", x.error.empty() ? sqlite3_errstr(rc) : x.error.c_str());
        return rc;
    }
    *rowid_out = 0;
    return SQLITE_OK;
}

// A change the database can take, with its table.
struct Valid {
    const Change* change;
    const TableInfo* table;
};

// The end of the run of changes to one row that starts at `k`.
size_t run_end(const std::vector<Valid>& valid, size_t k) {
    size_t end = k + 1;
    while (end < valid.size() && valid[end].table == valid[k].table && valid[end].change->pk == valid[k].change->pk) ++end;
    return end;
}

// Merges each run of changes to one row in [from, to) together.
int merge_runs(Ext& x, const std::vector<Valid>& valid, size_t from, size_t to, ImpliedColumns& implied,
               bool from_contact) {
    std::vector<const Change*> run;
    for (size_t k = from; k < to;) {
        const size_t end = std::min(run_end(valid, k), to);
        run.clear();
        for (size_t i = k; i < end; ++i) run.push_back(valid[i].change);
        if (int rc = merge_row(x, *valid[k].table, run, implied, from_contact)) return rc;
        k = end;
    }
    return SQLITE_OK;
}

// How many rows go in under one savepoint: a savepoint keeps a copy of each
// page it changes, and every statement inside it walks that copy when it
// ends, so one savepoint for a whole set cost more per row the longer it was.
constexpr size_t kRowsPerSavepoint = 64;

// The changes go in some rows at a time, each such part inside a savepoint
// with its versions counted in memory. When a part fails, it is undone and
// its changes go in one by one, each in a savepoint of its own, so that
// exactly the ones before the failing change stay, as with the feed's
// insert. Returns how many changes there were.
void fn_merge_changes(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Ext& x = *static_cast<Ext*>(sqlite3_user_data(ctx));
    auto* batch = static_cast<crdt::ChangeBatch*>(sqlite3_value_pointer(argv[0], crdt::kChangeBatchType));
    if (!batch) return sqlite3_result_error(ctx, "crsql_merge_changes takes a change batch", -1);
    x.error.clear();
    std::vector<Valid> valid;
    std::vector<size_t> index;  // of each valid change in the batch
    valid.reserve(batch->count);
    for (size_t k = 0; k < batch->count; ++k) {
        const Change& c = batch->changes[k];
        std::string why;
        // A change to the row of the one before it shares its table and key.
        const Valid* prev = valid.empty() ? nullptr : &valid.back();
        const TableInfo* t = prev && prev->change->table == c.table && prev->change->pk == c.pk
                                 ? prev->table
                                 : table_and_key_of(x, c, why);
        if (!t || !fields_fit(*t, c, why)) {
            report_skipped(why);
            continue;
        }
        valid.push_back({&c, t});
        index.push_back(k);
    }
    ImpliedColumns implied;
    for (size_t from = 0; from < valid.size();) {
        size_t to = from;
        for (size_t rows = 0; rows < kRowsPerSavepoint && to < valid.size(); ++rows) to = run_end(valid, to);
        const TxState at = x.tx;
        x.counter_raised = 0;
        int rc = in_savepoint(x, "crsql_merge", [&] {
            if (int begun = begin_counted_versions(x)) return begun;
            const int merged = merge_runs(x, valid, from, to, implied, batch->from_contact);
            const int ended = end_counted_versions(x);
            return merged ? merged : ended;
        });
        if (rc != SQLITE_OK) {
            x.tx = at;
            x.counted_versions = -1;
            for (size_t k = from; k < to; ++k) {
                const TxState before = x.tx;
                x.counter_raised = 0;
                auto one = [&] { return merge_runs(x, valid, k, k + 1, implied, batch->from_contact); };
                if ((rc = in_savepoint(x, "crsql_merge", one))) {
                    x.tx = before;
                    x.counter_raised = 0;
                    batch->done = index[k];
                    return sqlite3_result_error(ctx, x.error.empty() ? sqlite3_errstr(rc) : x.error.c_str(), -1);
                }
            }
            x.error.clear();  // merged one by one, the part went in after all
        }
        from = to;
    }
    batch->done = batch->count;
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(batch->count));
}

sqlite3_module module = {
    /* iVersion */ 0,
    /* xCreate */ create,
    /* xConnect */ connect,
    /* xBestIndex */ best_index,
    /* xDisconnect */ disconnect,
    /* xDestroy */ disconnect,
    /* xOpen */ open,
    /* xClose */ close,
    /* xFilter */ filter,
    /* xNext */ next,
    /* xEof */ eof,
    /* xColumn */ column,
    /* xRowid */ rowid,
    /* xUpdate */ update,
    /* xBegin */ nullptr,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ nullptr,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
    /* xIntegrity */ nullptr,
};

}  // namespace

int register_changes_module(sqlite3* db, Ext* x) {
    if (int rc = sqlite3_create_function_v2(db, "crsql_merge_changes", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, x,
                                            fn_merge_changes, nullptr, nullptr, nullptr))
        return rc;
    return sqlite3_create_module_v2(db, "crsql_changes", &module, x, nullptr);
}

}  // namespace crsql
