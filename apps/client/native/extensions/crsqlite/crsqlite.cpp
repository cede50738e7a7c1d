// Entry point of the CRDT extension: its bookkeeping tables, SQL functions,
// transaction hooks and the set-up done at every load.
#include "sqlite3ext.h"
SQLITE_EXTENSION_INIT1

#include "crsqlite.h"

#include <cstring>

namespace crsql {
namespace {

Ext& ext_of(sqlite3_context* ctx) { return *static_cast<Ext*>(sqlite3_user_data(ctx)); }

std::string text_arg(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v))) : std::string();
}

void fail(sqlite3_context* ctx, Ext& x, const std::string& prefix = "") {
    std::string msg = prefix + (x.error.empty() ? std::string(sqlite3_errmsg(x.db)) : x.error);
    sqlite3_result_error(ctx, msg.c_str(), -1);
}

void fn_site_id(sqlite3_context* ctx, int, sqlite3_value**) {
    Ext& x = ext_of(ctx);
    sqlite3_result_blob(ctx, x.site_id.data(), static_cast<int>(x.site_id.size()), SQLITE_TRANSIENT);
}

void fn_db_version(sqlite3_context* ctx, int, sqlite3_value**) {
    Ext& x = ext_of(ctx);
    x.error.clear();
    int64_t v = current_db_version(x);
    if (v < 0) return fail(ctx, x);
    sqlite3_result_int64(ctx, v);
}

void fn_merging(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, ext_of(ctx).merging ? 1 : 0); }

void fn_pack_pk(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    std::vector<Value> cols;
    for (int i = 0; i < argc; ++i) cols.push_back(value_of(argv[i]));
    std::string p = crdt::pack_key(cols);
    sqlite3_result_blob(ctx, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
}

int make_crr(Ext& x, const std::string& name) {
    std::string why;
    auto t = read_table_info(x.db, name, why);
    if (!t) {
        x.error = why;
        return SQLITE_ERROR;
    }
    const std::string clock = "main." + clock_table(name);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + clock +
                      " (pk BLOB NOT NULL, cid TEXT NOT NULL, col_version INTEGER NOT NULL, db_version INTEGER NOT NULL,"
                      " site_id BLOB NOT NULL, seq INTEGER NOT NULL, implied INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (pk, cid))"
                      " WITHOUT ROWID;"
                      "CREATE INDEX IF NOT EXISTS main." + quote_ident(name + "__crsql_clock_dbv") + " ON " +
                      quote_ident(name + "__crsql_clock") + " (db_version, seq);";
    if (int rc = exec_sql(x, sql); rc != SQLITE_OK) return rc;
    sqlite3_stmt* s = x.stmt("INSERT OR IGNORE INTO main.crsql_tables (name) VALUES (?1)");
    if (!s) return SQLITE_ERROR;
    {
        Use u(s);
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE) {
            x.error = sqlite3_errmsg(x.db);
            return SQLITE_ERROR;
        }
    }
    x.invalidate_tables();
    return attach_table(x, *t, true);
}

void fn_as_crr(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    x.error.clear();
    std::string name = text_arg(argv[0]);
    if (in_savepoint(x, "crsql_as_crr", [&] { return make_crr(x, name); }) != SQLITE_OK)
        return fail(ctx, x, "crsql_as_crr: ");
    sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// True for a replicated table; otherwise sets the error the alter calls report.
bool require_crr(Ext& x, const std::string& name) {
    for (const auto& t : x.crr_tables())
        if (t == name) return true;
    x.error = "table " + name + " is not a replicated table";
    return false;
}

// Between the two calls the table's triggers are gone, so the writes of a
// schema change (a new column's fill, say) are not recorded.
void fn_begin_alter(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    x.error.clear();
    std::string name = text_arg(argv[0]);
    if (!require_crr(x, name)) return fail(ctx, x, "crsql_begin_alter: ");
    if (drop_triggers(x, name) != SQLITE_OK) return fail(ctx, x, "crsql_begin_alter: ");
    x.alter_marks[name] = sqlite3_total_changes64(x.db);
    sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

int finish_alter(Ext& x, const std::string& name) {
    // Rows written inside the bracket were not recorded: a backfill finds
    // those inserted or deleted (updates stay unrecorded).
    auto mark = x.alter_marks.find(name);
    const bool wrote = mark == x.alter_marks.end() || mark->second != sqlite3_total_changes64(x.db);
    if (mark != x.alter_marks.end()) x.alter_marks.erase(mark);
    x.invalidate_tables();
    std::string why;
    auto t = read_table_info(x.db, name, why);
    if (!t) {
        x.error = why;
        return SQLITE_ERROR;
    }
    return attach_table(x, *t, wrote);
}

void fn_commit_alter(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    x.error.clear();
    std::string name = text_arg(argv[0]);
    if (!require_crr(x, name)) return fail(ctx, x, "crsql_commit_alter: ");
    if (in_savepoint(x, "crsql_commit_alter", [&] { return finish_alter(x, name); }) != SQLITE_OK)
        return fail(ctx, x, "crsql_commit_alter: ");
    sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

void fn_finalize(sqlite3_context* ctx, int, sqlite3_value**) {
    ext_of(ctx).finalize_statements();
    sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// The identity values of a named table's row (in the order of its identity
// columns) among the trigger's (column, value) arguments from `first` on,
// each `stride` apart with the value `offset` after its name; none for a
// table that is not named.
std::optional<std::vector<Value>> identity_of(Ext& x, const std::string& table, int argc, sqlite3_value** argv, int first,
                                              int stride, int offset) {
    const ColumnRules* r = named(x, table);
    if (!r) return std::nullopt;
    std::vector<Value> out(r->identity.size());
    for (int i = first; i + offset < argc; i += stride) {
        const std::string c = text_arg(argv[i]);
        for (size_t k = 0; k < r->identity.size(); ++k)
            if (r->identity[k] == c) out[k] = value_of(argv[i + offset]);
    }
    return out;
}

// crsql_after_insert(table, nkeys, key..., (column, NEW.column)...)
void fn_after_insert(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    if (x.merging) return sqlite3_result_null(ctx);
    x.error.clear();
    const std::string table = text_arg(argv[0]);
    const int nkeys = sqlite3_value_int(argv[1]);
    std::vector<Value> keys;
    for (int i = 0; i < nkeys; ++i) keys.push_back(value_of(argv[2 + i]));
    std::vector<std::string> cols;
    int64_t bytes = 0;
    for (int i = 2 + nkeys; i + 1 < argc; i += 2) {
        cols.push_back(text_arg(argv[i]));
        bytes += sqlite3_value_bytes(argv[i + 1]);
    }
    const auto identity = identity_of(x, table, argc, argv, 2 + nkeys, 2, 1);
    if (record_insert(x, table, crdt::pack_key(keys), cols, identity ? &*identity : nullptr, bytes) != SQLITE_OK)
        return fail(ctx, x, "crsql: ");
    sqlite3_result_null(ctx);
}

// crsql_after_update(table, nkeys, OLD.key..., NEW.key..., (column, changed, NEW.column)...)
void fn_after_update(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    if (x.merging) return sqlite3_result_null(ctx);
    x.error.clear();
    const std::string table = text_arg(argv[0]);
    const int nkeys = sqlite3_value_int(argv[1]);
    std::vector<Value> old_keys, new_keys;
    for (int i = 0; i < nkeys; ++i) old_keys.push_back(value_of(argv[2 + i]));
    for (int i = 0; i < nkeys; ++i) new_keys.push_back(value_of(argv[2 + nkeys + i]));
    std::vector<std::string> all, changed;
    int64_t all_bytes = 0, changed_bytes = 0;
    for (int i = 2 + 2 * nkeys; i + 2 < argc; i += 3) {
        std::string c = text_arg(argv[i]);
        int64_t b = sqlite3_value_bytes(argv[i + 2]);
        all.push_back(c);
        all_bytes += b;
        if (sqlite3_value_int(argv[i + 1])) {
            changed.push_back(c);
            changed_bytes += b;
        }
    }
    const std::string old_pk = crdt::pack_key(old_keys), new_pk = crdt::pack_key(new_keys);
    const auto identity = identity_of(x, table, argc, argv, 2 + 2 * nkeys, 3, 2);
    const std::vector<Value>* named_identity = identity ? &*identity : nullptr;
    int rc;
    if (old_pk != new_pk) {
        // A changed key moves the row: the old one is deleted, the new one born.
        rc = record_delete(x, table, old_pk, nullptr);
        if (rc == SQLITE_OK) rc = record_insert(x, table, new_pk, all, named_identity, all_bytes);
    } else {
        rc = record_update(x, table, new_pk, changed, named_identity, changed_bytes);
    }
    if (rc != SQLITE_OK) return fail(ctx, x, "crsql: ");
    sqlite3_result_null(ctx);
}

// crsql_after_delete(table, nkeys, OLD.key..., (column, OLD.column)...)
void fn_after_delete(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    if (x.merging) return sqlite3_result_null(ctx);
    x.error.clear();
    const std::string table = text_arg(argv[0]);
    const int nkeys = sqlite3_value_int(argv[1]);
    std::vector<Value> keys;
    for (int i = 0; i < nkeys; ++i) keys.push_back(value_of(argv[2 + i]));
    const auto identity = identity_of(x, table, argc, argv, 2 + nkeys, 2, 1);
    if (record_delete(x, table, crdt::pack_key(keys), identity ? &*identity : nullptr) != SQLITE_OK)
        return fail(ctx, x, "crsql: ");
    sqlite3_result_null(ctx);
}

// crsql_column_rule(table, rule, column...): "rising" columns keep the
// highest value through the merge; "identity" columns (the first naming
// whose the row is) say which row a row is. For this connection, until it
// closes; a rule given again replaces the one before.
void fn_column_rule(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    if (argc < 2) return sqlite3_result_error(ctx, "crsql_column_rule takes a table, a rule and columns", -1);
    const std::string table = text_arg(argv[0]), rule = text_arg(argv[1]);
    std::vector<std::string> columns;
    for (int i = 2; i < argc; ++i) columns.push_back(text_arg(argv[i]));
    ColumnRules& r = x.rules[table];
    if (rule == "rising") {
        r.rising = std::set<std::string, std::less<>>(columns.begin(), columns.end());
    } else if (rule == "identity") {
        r.identity = std::move(columns);
    } else {
        return sqlite3_result_error(ctx, "crsql_column_rule: unknown rule", -1);
    }
    sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// crsql_owner(peer, key): whose the rows are (the value of a named table's
// owner column that makes a row the user's own) and the 32-byte key of the
// rows' lineages; crsql_owner(NULL) forgets both, and rows written from
// then on get none. For this connection, until it closes.
void fn_owner(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Ext& x = ext_of(ctx);
    if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        x.owner.clear();
        x.lineage_key.reset();
        return sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
    }
    if (argc != 2 || sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_BLOB ||
        sqlite3_value_bytes(argv[1]) != static_cast<int>(sizeof(crdt::LineageKey)))
        return sqlite3_result_error(ctx, "crsql_owner takes a peer and a 32-byte key, or NULL", -1);
    x.owner = text_arg(argv[0]);
    crdt::LineageKey key;
    std::memcpy(key.data(), sqlite3_value_blob(argv[1]), key.size());
    x.lineage_key = key;
    sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// A transaction's end closes its version.
int on_commit(void* p) {
    static_cast<Ext*>(p)->tx = TxState{};
    static_cast<Ext*>(p)->counter_raised = 0;
    return 0;
}
void on_rollback(void* p) {
    static_cast<Ext*>(p)->tx = TxState{};
    static_cast<Ext*>(p)->counter_raised = 0;
}

void destroy_ext(void* p) { delete static_cast<Ext*>(p); }

int bootstrap(Ext& x) {
    const char* sql =
        "CREATE TABLE IF NOT EXISTS main.crsql_meta (key TEXT PRIMARY KEY NOT NULL, value ANY);"
        "CREATE TABLE IF NOT EXISTS main.crsql_tables (name TEXT PRIMARY KEY NOT NULL);"
        "INSERT OR IGNORE INTO main.crsql_meta (key, value) VALUES ('db_version', 0);"
        "INSERT OR IGNORE INTO main.crsql_meta (key, value) VALUES ('site_id', randomblob(16));";
    if (sqlite3_exec(x.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        x.error = sqlite3_errmsg(x.db);
        return SQLITE_ERROR;
    }
    sqlite3_stmt* s = x.stmt("SELECT value FROM main.crsql_meta WHERE key = 'site_id'");
    if (!s) return SQLITE_ERROR;
    Use u(s);
    if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_type(s, 0) != SQLITE_BLOB ||
        sqlite3_column_bytes(s, 0) != static_cast<int>(kSiteIdBytes)) {
        x.error = "crsql_meta holds no valid site id";
        return SQLITE_ERROR;
    }
    x.site_id.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), kSiteIdBytes);
    return SQLITE_OK;
}

// Triggers are TEMP, so a database opened without the extension stays
// writable; every load puts them back (see attach_table for what happened
// meanwhile).
int attach_tables(Ext& x) {
    for (const auto& name : x.crr_tables()) {
        std::string why;
        auto t = read_table_info(x.db, name, why);
        if (!t) continue;  // dropped or reshaped meanwhile; as_crr or commit_alter will redo it
        if (int rc = attach_table(x, *t, false)) return rc;
    }
    return SQLITE_OK;
}

struct Fn {
    const char* name;
    int args;
    void (*f)(sqlite3_context*, int, sqlite3_value**);
    int flags;
};

int init(sqlite3* db, char** err) {
    auto* x = new Ext(db);
    // The first function owns the context: it is freed when the connection closes.
    int rc = sqlite3_create_function_v2(db, "crsql_site_id", 0, SQLITE_UTF8, x, fn_site_id, nullptr, nullptr, destroy_ext);
    if (rc != SQLITE_OK) {
        delete x;
        return rc;
    }
    const Fn fns[] = {
        {"crsql_db_version", 0, fn_db_version, 0},
        {"crsql_as_crr", 1, fn_as_crr, 0},
        {"crsql_begin_alter", 1, fn_begin_alter, 0},
        {"crsql_commit_alter", 1, fn_commit_alter, 0},
        {"crsql_finalize", 0, fn_finalize, 0},
        {"crsql_pack_pk", -1, fn_pack_pk, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS},
        {"crsql_merging", 0, fn_merging, SQLITE_INNOCUOUS},
        {"crsql_column_rule", -1, fn_column_rule, SQLITE_DIRECTONLY},
        {"crsql_owner", -1, fn_owner, SQLITE_DIRECTONLY},
        {"crsql_after_insert", -1, fn_after_insert, 0},
        {"crsql_after_update", -1, fn_after_update, 0},
        {"crsql_after_delete", -1, fn_after_delete, 0},
    };
    for (const auto& f : fns) {
        rc = sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8 | f.flags, x, f.f, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    if ((rc = register_changes_module(db, x)) != SQLITE_OK) return rc;
    sqlite3_commit_hook(db, on_commit, x);
    sqlite3_rollback_hook(db, on_rollback, x);

    rc = in_savepoint(*x, "crsql_load", [&] {
        if (int r = bootstrap(*x)) return r;
        if (sqlite3_exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.crsql_changes USING crsql_changes", nullptr, nullptr,
                         nullptr) != SQLITE_OK) {
            x->error = sqlite3_errmsg(db);
            return SQLITE_ERROR;
        }
        return attach_tables(*x);
    });
    if (rc != SQLITE_OK) {
        *err = sqlite3_mprintf("crsqlite: %s", x->error.c_str());
        return rc;
    }
    return SQLITE_OK;
}

}  // namespace
}  // namespace crsql

extern "C" {
__attribute__((visibility("default"))) int sqlite3_crsqlite_init(sqlite3* db, char** err, const sqlite3_api_routines* api) {
    SQLITE_EXTENSION_INIT2(api);
    return crsql::init(db, err);
}
__attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** err, const sqlite3_api_routines* api) {
    return sqlite3_crsqlite_init(db, err, api);
}
}
