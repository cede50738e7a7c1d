// Shared declarations of the CRDT extension: values, packed primary keys,
// the per-connection context and the change-feed virtual table.
#pragma once

#include "sqlite3ext.h"
SQLITE_EXTENSION_INIT3

#include "crdt/change_batch.h"
#include "crdt/lineage.h"
#include "crdt/packed_key.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace crsql {

// The clock row that carries a row's causal length (odd while the row
// exists, even once deleted) rather than a column's version.
inline constexpr const char* kSentinel = "-1";
inline constexpr size_t kSiteIdBytes = 16;
inline constexpr int64_t kMaxVersion = (int64_t{1} << 53) - 1;
// The highest version a column of a contact's copy takes when it is written
// here (record.cpp).
inline constexpr int64_t kCopyWrittenTop = int64_t{1} << 40;
// A local or merged version is closed at the next row once it carries this
// much, so that one whole version, exported as JSON, fits into one peer
// message (a data channel carries at most 256 KiB): the bytes count the
// values plus what the other fields of a change take in the export.
inline constexpr int kVersionChanges = 500;
inline constexpr int64_t kVersionBytes = 160 * 1024;
inline constexpr int64_t kChangeOverhead = 200;

// Values and packed keys are the shared ones (crdt/packed_key.h): the
// change apply's conversation scope decodes keys with the same code.
using crdt::Value;
Value value_of(sqlite3_value* v);
void bind_value(sqlite3_stmt* s, int index, const Value& v);
void result_value(sqlite3_context* ctx, const Value& v);
// SQLite's own order of values: NULL, numbers, text (bytewise), blobs.
int compare_values(const Value& a, const Value& b);

// Identifiers are only ever formatted into SQL through these.
std::string quote_ident(std::string_view name);
std::string quote_text(std::string_view text);
std::string clock_table(std::string_view table);

struct TableInfo {
    std::string name;
    std::vector<std::string> pks;   // in key order
    std::vector<std::string> cols;  // the other columns, in table order
    bool has_column(std::string_view c) const;
};

// The statements that are built per table (and column); see Ext::stmt_for.
enum class Stmt {
    RowExists,
    InsertColumns,
    DeleteRow,
    ReadColumn,
    WriteColumns,
    ReadRowClocks,
    ReadSentinel,
    WriteClock,
    BumpClock,
    WriteSentinel,
    FirstSentinel,
    DropColumnClocks,
    ExplicitColumns,
    ReadClock,
    SetLineage,
};

// What the application declares of a table's columns for the merge (see
// crsql_column_rule): the columns that say which row a row is, the first of
// them naming whose it is (crdt/lineage.h), and the columns whose value only
// ever rises, which the merge keeps at the highest one any database holds.
struct ColumnRules {
    std::vector<std::string> identity;
    std::set<std::string, std::less<>> rising;
    bool is_identity(std::string_view c) const {
        for (const auto& i : identity)
            if (i == c) return true;
        return false;
    }
};

// What the current transaction has recorded so far: the version its changes
// go to and how full that version is.
struct TxState {
    int64_t version = 0;
    enum class Kind { None, Local, Merge } kind = Kind::None;
    std::string group_site;  // merge: the origin site and version being copied
    int64_t group_version = 0;
    std::string last_row;    // merge: the row of the previous change
    int changes = 0;
    int64_t bytes = 0;
    int64_t seq = 0;
};

class Ext {
public:
    explicit Ext(sqlite3* db) : db(db) {}
    ~Ext() { finalize_statements(); }

    sqlite3* db;
    std::string site_id;
    bool merging = false;  // set while a merge writes the base tables
    TxState tx;
    // The version whose raise of the counter row stands: nothing since could
    // have undone it. 0 whenever a statement or savepoint may have been
    // rolled back since (each feed insert, each batch, each replay).
    int64_t counter_raised = 0;
    // Inside a part of a merged batch: the highest version handed out, the
    // counter row written once when the part ends; -1 otherwise.
    int64_t counted_versions = -1;
    // Per table in an alter bracket: the connection's change count when it
    // began, so that a bracket that wrote nothing needs no backfill.
    std::map<std::string, int64_t, std::less<>> alter_marks;

    // A statement prepared once per connection; reset by `Use`.
    sqlite3_stmt* stmt(std::string_view sql);
    // The statement of one kind for one table (and column): its text is
    // built only the first time, so that a merge of one column does not
    // spend more on naming its statements than on running them.
    template <class BuildSql>
    sqlite3_stmt* stmt_for(Stmt kind, std::string_view table, std::string_view cid, BuildSql build_sql) {
        auto it = keyed_.find(std::tuple<Stmt, std::string_view, std::string_view>(kind, table, cid));
        if (it != keyed_.end()) return it->second;
        sqlite3_stmt* s = stmt(build_sql());
        if (s) keyed_.emplace(std::tuple<Stmt, std::string, std::string>(kind, table, cid), s);
        return s;
    }
    void finalize_statements();

    // The replicated tables and their columns, re-read when the schema changes.
    const TableInfo* table(std::string_view name);
    std::vector<std::string> crr_tables();
    void invalidate_tables() { tables_cookie_ = -1; }

    std::string error;  // text of the last failure of a helper below

    // Declared per connection by the application; none for a table means
    // its rows merge by versions alone.
    std::map<std::string, ColumnRules, std::less<>> rules;
    const ColumnRules* rules_of(std::string_view table) const {
        auto it = rules.find(table);
        return it == rules.end() ? nullptr : &it->second;
    }
    // Whose the rows are and the key of their lineages (crdt/lineage.h),
    // told by the application once the user's identity is open (see
    // crsql_owner); without a key no row gets a lineage.
    std::string owner;
    std::optional<crdt::LineageKey> lineage_key;

private:
    std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
    std::map<std::tuple<Stmt, std::string, std::string>, sqlite3_stmt*, std::less<>> keyed_;  // into stmts_
    std::map<std::string, TableInfo, std::less<>> tables_;
    int64_t tables_cookie_ = -1;
    bool load_tables();
};

// A failed helper's result: SQLITE_ERROR, or `rc` when it is an error code
// itself; the connection's error text is kept unless one is set already.
int fail(Ext& x, int rc = SQLITE_ERROR);
// Runs one or more statements; on failure their error text is kept.
int exec_sql(Ext& x, const std::string& sql);

// Resets a cached statement when leaving the scope that used it.
class Use {
public:
    explicit Use(sqlite3_stmt* s) : s_(s) {}
    ~Use() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    sqlite3_stmt* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    sqlite3_stmt* s_;
};

// Reads the table's shape from the schema; nullopt with `why` set when it
// cannot be replicated.
std::optional<TableInfo> read_table_info(sqlite3* db, const std::string& name, std::string& why);

// The rules of a table whose rows get lineages on this connection: one
// with identity columns, once the key is known; none otherwise.
const ColumnRules* named(const Ext& x, std::string_view table);
// The band of a row written here of the given value of the owner column:
// the user's own, or anyone else's.
crdt::Band band_for(const Ext& x, const Value& owner_value);
// The lineage of a row of `identity` (the values of the named table's
// identity columns, in their order) in `band`.
int64_t lineage_for(const Ext& x, crdt::Band band, const std::vector<Value>& identity);

// Local recording (the triggers' functions) and the shared pieces.
// `cols` are the table's non-key columns (insert) or the changed ones
// (update); `identity` the row's identity values (the new ones; the old ones
// of a deleted row) for a named table, else none.
int record_insert(Ext& x, const std::string& table, const std::string& pk, const std::vector<std::string>& cols,
                  const std::vector<Value>* identity, int64_t value_bytes);
int record_update(Ext& x, const std::string& table, const std::string& pk, const std::vector<std::string>& changed,
                  const std::vector<Value>* identity, int64_t value_bytes);
int record_delete(Ext& x, const std::string& table, const std::string& pk, const std::vector<Value>* identity);
// The version that the next merged change goes to (see TxState).
int open_merge_version(Ext& x, const std::string& site, int64_t origin_version, const std::string& row, int64_t bytes);
int64_t current_db_version(Ext& x);  // -1 on error
// Between these two, merged changes take their versions from a count kept
// in memory, and the counter row is raised to it once at the end: a batch
// of 10,000 rows from as many versions spent a tenth of its merge on the
// counter's statements. Nothing else may write the counter meanwhile.
int begin_counted_versions(Ext& x);
int end_counted_versions(Ext& x);
int merge_write_clock(Ext& x, const std::string& table, const std::string& pk, std::string_view cid,
                      int64_t col_version, int64_t db_version, const std::string& site, int64_t seq,
                      bool implied = false);
int merge_drop_column_clocks(Ext& x, const std::string& table, const std::string& pk);
int install_triggers(Ext& x, const TableInfo& t);
int drop_triggers(Ext& x, const std::string& table);
int backfill(Ext& x, const TableInfo& t);
// Puts the table's recording in place on this connection: its triggers, and
// a full pass (vanished columns' clocks dropped, backfill) when the columns
// differ from the ones last recorded, when rows were written without the
// extension, or when `force` is set.
int attach_table(Ext& x, const TableInfo& t, bool force);
// The columns, in order, that an implied sentinel of the table stands for
// (the ones of the last full pass; the table's own may be changing).
int implied_columns(Ext& x, const std::string& table, std::vector<std::string>& out);

// Runs `body` inside a savepoint so that a failure leaves nothing behind,
// inside or outside an open transaction.
int in_savepoint(Ext& x, const char* name, const std::function<int()>& body);

// A change from elsewhere (crdt/change_batch.h).
using crdt::Change;
// The columns an implied sentinel of a table stands for (implied_columns),
// read once per table while it lives: for the changes of one statement or
// one batch, during which nothing records a new shape.
class ImpliedColumns {
public:
    int get(Ext& x, const std::string& table, const std::vector<std::string>*& out);

private:
    std::map<std::string, std::vector<std::string>, std::less<>> by_table_;
};
// Merges changes of one row of `table` that follow each other in a set, as
// merging them one by one would, writing the row once and each clock once;
// SQLITE_OK also when they change nothing. A failure may leave part of the
// run written: the caller undoes it. `from_contact`: the changes come from a
// contact's copy of its conversation (crdt::ChangeBatch).
int merge_row(Ext& x, const TableInfo& table, const std::vector<const Change*>& run, ImpliedColumns& implied_of,
              bool from_contact = false);
// The change feed crsql_changes, and crsql_merge_changes(batch): the
// changes of a crdt::ChangeBatch bound by pointer, each run of one row
// merged together; a change the database cannot take is passed over with a
// line on standard error, as the feed's insert passes it over.
int register_changes_module(sqlite3* db, Ext* x);

}  // namespace crsql
