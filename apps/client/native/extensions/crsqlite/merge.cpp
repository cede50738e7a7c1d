// Merging changes made elsewhere. Per row the causal length decides first
// (higher wins; odd = the row exists, even = deleted). In a table with
// identity columns it carries the row's lineage too (crdt/lineage.h): of two
// rows of different lineages under one key the higher wins whole, and only
// changes of the row's own lineage go on by generation; within one
// generation the identity columns stay as they are, and each column goes to
// the higher column version, equal versions to the
// greater value in SQLite's order, and equal values change nothing; a column
// declared rising goes to the greater value first, then to the higher
// version. Each order is total, so every database ends the same whatever
// order it sees.
//
// The changes of one row that follow each other in a set are merged as one
// after the other would be, but against the row's clocks read once, and the
// row is written once at the end (one insert or update of every column its
// changes wrote) with each clock row once, to its last value. A new
// generation whose columns all came in the form a sentinel implies (version
// 1, at the sentinel's version and site, at the sequence numbers after its
// own, as a row inserted at its origin is exported) keeps one clock row, the
// sentinel, as a local insert does (with a row for each column that has no
// clock): the feed reads the same either way.
//
// A column's version is 0 where it has no clock; below 0 it is one a
// contact gave (see kept_from_contact), which loses to every origin's.
#include "crsqlite.h"

#include <algorithm>
#include <list>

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

// The order of the run's maps of column names: by length, then bytes. Most
// of a table's names differ in length, so a lookup seldom compares bytes (a
// message's 14 changes compared names some 50 times each).
struct ByLength {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

// The columns a run writes, by name, with their values; the statements are
// kept per set of names. Names and values point into the run's changes,
// which live to the end of its merge, or into the values read from the row
// (RowWrites::read): copying each change's value and name cost more than
// the map itself.
using Columns = std::map<std::string_view, const Value*, ByLength>;

std::string names_of(const Columns& cols) {
    // Each ended by a NUL, which no name holds.
    std::string names;
    for (const auto& [cid, v] : cols) {
        names += cid;
        names += '\0';
    }
    return names;
}

int update_columns(Ext& x, const TableInfo& t, const std::vector<Value>& keys, const Columns& cols) {
    sqlite3_stmt* s = x.stmt_for(Stmt::WriteColumns, t.name, names_of(cols), [&] {
        std::string set;
        int n = 0;
        for (const auto& [cid, v] : cols) {
            set += (n ? ", " : "") + quote_ident(cid) + " = ?";
            set += std::to_string(++n);
        }
        return "UPDATE main." + quote_ident(t.name) + " SET " + set + " WHERE " + where_keys(t, n + 1);
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    int n = 0;
    for (const auto& [cid, v] : cols) bind_value(s, ++n, *v);
    bind_keys(s, keys, n + 1);
    return step(x, s);
}

// A row made from its key and the given columns (the others take their
// defaults).
int insert_columns(Ext& x, const TableInfo& t, const std::vector<Value>& keys, const Columns& cols) {
    sqlite3_stmt* s = x.stmt_for(Stmt::InsertColumns, t.name, names_of(cols), [&] {
        std::string list, params;
        for (size_t k = 0; k < t.pks.size(); ++k) {
            list += (k ? ", " : "") + quote_ident(t.pks[k]);
            params += (k ? ", ?" : "?") + std::to_string(k + 1);
        }
        size_t n = t.pks.size();
        for (const auto& [cid, v] : cols) {
            list += ", " + quote_ident(cid);
            params += ", ?" + std::to_string(++n);
        }
        return "INSERT INTO main." + quote_ident(t.name) + " (" + list + ") VALUES (" + params + ")";
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    bind_keys(s, keys, 1);
    int n = static_cast<int>(t.pks.size());
    for (const auto& [cid, v] : cols) bind_value(s, ++n, *v);
    return step(x, s);
}

// The clocks of one row as the database holds them: the sentinel (the
// causal length, 0 without one, and whether its columns' clocks are
// implied) and the explicit column clocks with their versions (0: the
// column has no clock, whatever the sentinel implies).
struct RowClocks {
    int64_t cl = 0;
    bool implied = false;
    std::map<std::string, int64_t, ByLength> columns;
};

int read_row_clocks(Ext& x, const TableInfo& t, const std::string& pk, RowClocks& out) {
    sqlite3_stmt* s = x.stmt_for(Stmt::ReadRowClocks, t.name, {}, [&] {
        return "SELECT cid, col_version, implied FROM main." + clock_table(t.name) + " WHERE pk = ?1";
    });
    if (!s) return SQLITE_ERROR;
    Use u(s);
    sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
    out = RowClocks{};
    for (;;) {
        bool row;
        if (int rc = step(x, s, &row)) return rc;
        if (!row) return SQLITE_OK;
        const std::string_view cid(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        if (cid == kSentinel) {
            out.cl = sqlite3_column_int64(s, 1);
            out.implied = sqlite3_column_int64(s, 2) != 0;
        } else {
            out.columns.emplace(cid, sqlite3_column_int64(s, 1));
        }
    }
}

// A clock row to write: from its change, at the version that change went to.
struct ClockWrite {
    const Change* change;
    int64_t version;
};

// What the run has done to the row so far and not yet written. The base
// row: whether it exists after the writes so far (none: not known), a
// delete to run first, an insert of the key (the row is known not to be
// there), the columns to write and the values known. The clocks: whether
// the column clocks are dropped first (a new generation), the sentinel and
// the column clocks to write.
struct RowWrites {
    std::optional<bool> exists;
    bool remove = false, create = false;
    Columns set, known;
    std::list<Value> read;  // the values read from the row, which `known` points at
    bool drop_columns = false;
    std::optional<ClockWrite> sentinel;
    int64_t sentinel_cl = 0;              // the causal length the sentinel is written with
    std::optional<int64_t> lineage_told;  // without a new sentinel: its causal length set where it stands
    std::map<std::string_view, ClockWrite, ByLength> columns;  // named by their changes
};

int write_base(Ext& x, const TableInfo& t, const std::vector<Value>& keys, RowWrites& w) {
    int rc;
    if (w.remove && (rc = delete_row(x, t, keys))) return rc;
    if (w.create) {
        if ((rc = insert_columns(x, t, keys, w.set))) return rc;
    } else if (!w.set.empty()) {
        // The update finds the row or changes nothing, so a row that exists
        // costs one statement.
        if ((rc = update_columns(x, t, keys, w.set))) return rc;
        if (sqlite3_changes(x.db) == 0 && (rc = insert_columns(x, t, keys, w.set))) return rc;
    }
    if (w.create || !w.set.empty()) w.exists = true;
    w.remove = w.create = false;
    if (w.known.empty()) {
        w.known.swap(w.set);
    } else {
        for (const auto& [cid, v] : w.set) w.known.insert_or_assign(cid, v);
    }
    w.set.clear();
    return SQLITE_OK;
}

void put_column(RowWrites& w, const Change& c) {
    if (w.exists == false) w.create = true;
    w.set.insert_or_assign(std::string_view(c.cid), &c.val);
}

// The column's current value: written or read before, else read now (after
// the writes so far, so that it is what the database would hold).
int current_value(Ext& x, const TableInfo& t, const std::vector<Value>& keys, RowWrites& w, const std::string& cid,
                  const Value*& out) {
    if (auto it = w.set.find(cid); it != w.set.end()) {
        out = it->second;
        return SQLITE_OK;
    }
    auto it = w.known.find(cid);
    if (it == w.known.end()) {
        if (int rc = write_base(x, t, keys, w)) return rc;
        Value v;
        if (int rc = read_column(x, t, cid, keys, v)) return rc;
        w.read.push_back(std::move(v));
        it = w.known.emplace(std::string_view(cid), &w.read.back()).first;
    }
    out = it->second;
    return SQLITE_OK;
}

// How a new generation's clocks are kept: a row for each column whose clock
// the run wrote, or, when that takes fewer rows, an implied sentinel with a
// row only for each column whose clock is not what it implies (version 1, at
// the sentinel's version and site, at the sequence numbers after its own, in
// the order of `implied`) and a row of version 0 for each column it implies
// that no change wrote in this generation: an implied sentinel cannot say
// that a column has no clock, which that row does (the feed leaves it out).
// Both lists point into the run's writes and the implied columns: a row of
// 13 columns spent more on a set of their names than on its sentinel.
struct ClockForm {
    bool implied = false;
    std::vector<const ClockWrite*> covered;     // column clocks the sentinel implies as they were written
    std::vector<const std::string*> unclocked;  // columns it implies that have no clock
};

ClockForm clock_form(const RowWrites& w, const std::vector<std::string>& implied) {
    if (!w.sentinel || !w.drop_columns || w.sentinel->change->cl % 2 == 0 || implied.empty()) return {};
    const ClockWrite& s = *w.sentinel;
    ClockForm form;
    form.implied = true;
    for (size_t k = 0; k < implied.size(); ++k) {
        auto it = w.columns.find(implied[k]);
        if (it == w.columns.end()) {
            form.unclocked.push_back(&implied[k]);
            continue;
        }
        const ClockWrite& c = it->second;
        if (c.change->col_version == 1 && c.version == s.version && c.change->site == s.change->site &&
            c.change->seq == s.change->seq + static_cast<int64_t>(k) + 1)
            form.covered.push_back(&c);
    }
    // Fewer rows: each implied column saves one, each unclocked one adds one.
    if (form.unclocked.size() >= form.covered.size()) return {};
    return form;
}

int write_clocks(Ext& x, const TableInfo& t, const std::string& pk, const RowWrites& w, bool had_columns,
                 ImpliedColumns& implied_of) {
    int rc;
    if (w.drop_columns && had_columns && (rc = merge_drop_column_clocks(x, t.name, pk))) return rc;
    static const std::vector<std::string> none;
    const std::vector<std::string>* implied = &none;
    if (w.sentinel && w.drop_columns && (rc = implied_of.get(x, t.name, implied))) return rc;
    const ClockForm form = clock_form(w, *implied);
    if (w.sentinel) {
        const ClockWrite& s = *w.sentinel;
        if ((rc = merge_write_clock(x, t.name, pk, kSentinel, w.sentinel_cl, s.version, s.change->site, s.change->seq,
                                    form.implied)))
            return rc;
        for (const std::string* cid : form.unclocked)
            if ((rc = merge_write_clock(x, t.name, pk, *cid, 0, s.version, s.change->site, s.change->seq))) return rc;
    }
    if (!w.sentinel && w.lineage_told) {
        sqlite3_stmt* s = x.stmt_for(Stmt::SetLineage, t.name, {}, [&] {
            return "UPDATE main." + clock_table(t.name) + " SET col_version = ?2 WHERE pk = ?1 AND cid = '-1'";
        });
        if (!s) return SQLITE_ERROR;
        Use u(s);
        sqlite3_bind_blob64(s, 1, pk.data(), pk.size(), SQLITE_STATIC);
        sqlite3_bind_int64(s, 2, *w.lineage_told);
        if ((rc = step(x, s))) return rc;
    }
    for (const auto& [cid, c] : w.columns) {
        if (std::find(form.covered.begin(), form.covered.end(), &c) != form.covered.end()) continue;
        if ((rc = merge_write_clock(x, t.name, pk, cid, c.change->col_version, c.version, c.change->site, c.change->seq)))
            return rc;
    }
    return SQLITE_OK;
}

// The versions of a column kept from a contact's copy: below every origin's
// (an insert's is 1), in the order of the contact's own.
int64_t below_origins(int64_t version) { return version > 0 ? version - kMaxVersion - 1 : version; }

// A contact's changes of one row as this database keeps them. A contact
// holds a copy of its conversation and may give back a row under any id at
// any versions; own devices are not told where a row came from, so what it
// gives must lose to what any own device holds of that row, whichever of
// the two a device met first. So a contact never changes a row's
// generation (it neither deletes nor brings back a row that has a clock
// here, and opens a row new here as the first generation), and a column goes
// in at the contact's version, but at most one above it, only over a clock
// an own device wrote (the contact's edit of a row an own device took in
// from elsewhere); anywhere
// else below every origin's (below_origins): a copy that an original
// overrides on merge, in either order, while a device that holds none takes
// it and gives it on as such.
int kept_from_contact(Ext& x, const TableInfo& t, const RowClocks& local, const std::vector<const Change*>& run,
                      ImpliedColumns& implied_of, std::vector<Change>& out) {
    const std::vector<std::string>* implied = nullptr;
    if (local.implied)
        if (int rc = implied_of.get(x, t.name, implied)) return rc;
    // The version of the column's clock an own device wrote, 0 for none.
    auto own_clock = [&](const std::string& cid) -> int64_t {
        if (local.cl % 2 == 0) return 0;
        if (auto it = local.columns.find(cid); it != local.columns.end()) return it->second > 0 ? it->second : 0;
        return implied && std::find(implied->begin(), implied->end(), cid) != implied->end() ? 1 : 0;
    };
    out.clear();
    out.reserve(run.size());
    for (const Change* c : run) {
        Change kept = *c;
        // A row never held here opens as the first generation; a deletion of
        // one is left as it came (the change apply refuses it).
        if (local.cl > 0)
            kept.cl = local.cl;
        else if (kept.cl % 2 == 1)
            kept.cl = 1;
        if (kept.cid != kSentinel) {
            // Over an own device's clock, no higher than an edit made here
            // would go: a version the contact chose near the ceiling would
            // leave the next edit here past what any database takes.
            if (const int64_t own = own_clock(kept.cid)) kept.col_version = std::min(kept.col_version, own + 1);
            else kept.col_version = below_origins(kept.col_version);
        }
        out.push_back(std::move(kept));
    }
    return SQLITE_OK;
}

}  // namespace

int ImpliedColumns::get(Ext& x, const std::string& table, const std::vector<std::string>*& out) {
    auto it = by_table_.find(table);
    if (it == by_table_.end()) {
        std::vector<std::string> cols;
        if (int rc = implied_columns(x, table, cols)) return rc;
        it = by_table_.emplace(table, std::move(cols)).first;
    }
    out = &it->second;
    return SQLITE_OK;
}

namespace {

// The identity values of the row of `keys` as the table holds it; false in
// `found` when there is no such row.
int read_identity(Ext& x, const TableInfo& t, const ColumnRules& r, const std::vector<Value>& keys, std::vector<Value>& out,
                  bool& found) {
    bool there;
    if (int rc = row_exists(x, t, keys, there)) return rc;
    found = there;
    out.clear();
    if (!there) return SQLITE_OK;
    for (const auto& c : r.identity) {
        Value v;
        if (t.has_column(c))
            if (int rc = read_column(x, t, c, keys, v)) return rc;
        out.push_back(std::move(v));
    }
    return SQLITE_OK;
}

// The lineage a run names by the identity it carries whole in the changes
// of causal length `cl` (a contact's copy, or by the owner column's value:
// of a contact's copy when its version is below 0); 0 when it carries less.
int64_t run_lineage(const Ext& x, const ColumnRules& r, const std::vector<const Change*>& run, int64_t cl, bool from_contact) {
    std::vector<Value> identity(r.identity.size());
    std::vector<bool> given(r.identity.size(), false);
    int64_t owner_version = 0;
    for (const Change* c : run) {
        if (c->cl != cl) continue;
        for (size_t k = 0; k < r.identity.size(); ++k)
            if (c->cid == r.identity[k]) {
                identity[k] = c->val;
                given[k] = true;
                if (k == 0) owner_version = c->col_version;
            }
    }
    for (bool g : given)
        if (!g) return 0;
    const crdt::Band band = from_contact || owner_version < 0 ? crdt::kContactsCopy : band_for(x, identity.front());
    return lineage_for(x, band, identity);
}

}  // namespace

int merge_row(Ext& x, const TableInfo& t, const std::vector<const Change*>& given, ImpliedColumns& implied_of,
              bool from_contact) {
    if (given.empty()) return SQLITE_OK;
    const std::string& pk = given.front()->pk;
    auto keys = crdt::unpack_key(pk);
    if (!keys) return SQLITE_ERROR;
    Merging guard(x);
    const ColumnRules* rules = x.rules_of(t.name);
    const ColumnRules* names = named(x, t.name);
    const std::string row = t.name + '\0' + pk;
    int rc;

    RowClocks local;
    if ((rc = read_row_clocks(x, t, pk, local))) return rc;
    const bool had_columns = !local.columns.empty();
    RowWrites w;

    // A live row held from before lineages is read as the lineage of its
    // identity (a contact's copy where the contact gave its owner column).
    if (names && local.cl % 2 == 1 && crdt::band_of(local.cl) == crdt::kUnnamed) {
        std::vector<Value> identity;
        bool found;
        if ((rc = read_identity(x, t, *names, *keys, identity, found))) return rc;
        if (found) {
            auto owner = local.columns.find(names->identity.front());
            const bool copy = owner != local.columns.end() && owner->second < 0;
            local.cl = crdt::with_generation(
                lineage_for(x, copy ? crdt::kContactsCopy : band_for(x, identity.front()), identity), local.cl);
        }
    }

    // The clocks to write point into the changes: these live to the end.
    std::vector<Change> kept;
    std::vector<const Change*> as_kept;
    if (from_contact) {
        if ((rc = kept_from_contact(x, t, local, given, implied_of, kept))) return rc;
        for (const Change& c : kept) as_kept.push_back(&c);
    }
    const std::vector<const Change*>& run = from_contact ? as_kept : given;

    // The causal length a change names. One without a lineage (from a
    // database of before lineages, or of a contact's new row) names the one
    // of the identity its run carries, else the row's here.
    std::optional<int64_t> carried;
    auto named_cl = [&](const Change& c) -> int64_t {
        if (!names || crdt::band_of(c.cl) != crdt::kUnnamed) return c.cl;
        if (c.cl % 2 == 1) {
            if (!carried) carried = run_lineage(x, *names, run, c.cl, from_contact);
            if (*carried) return crdt::with_generation(*carried, c.cl);
        }
        return crdt::with_generation(crdt::lineage_of(local.cl), c.cl);
    };
    // Of one row, a change of a higher band raises the row's.
    auto raise_band = [&](int64_t cl) {
        if (!names || crdt::band_of(cl) <= crdt::band_of(local.cl)) return;
        local.cl = crdt::joined(cl, local.cl, crdt::generation_of(local.cl));
        if (w.sentinel) w.sentinel_cl = local.cl;
        else w.lineage_told = local.cl;
    };

    for (const Change* cp : run) {
        const Change& c = *cp;
        const int64_t cl = named_cl(c);
        // Whether the change opens a generation here (a row of its own that
        // ranks above this one's counts as the next), and the causal length
        // the row then takes.
        bool opens;
        int64_t opened_cl = cl;
        if (!names) {
            if (c.cl < local.cl) continue;  // an older generation of the row
            opens = c.cl > local.cl;
        } else if (!crdt::same_row(cl, local.cl)) {
            if (crdt::lineage_of(cl) < crdt::lineage_of(local.cl)) continue;  // another row, below this one
            opens = true;
        } else {
            raise_band(cl);
            if (crdt::generation_of(cl) < crdt::generation_of(local.cl)) continue;
            opens = crdt::generation_of(cl) > crdt::generation_of(local.cl);
            opened_cl = crdt::joined(cl, local.cl, crdt::generation_of(cl));
        }
        const bool sentinel = c.cid == kSentinel;
        if (opens) {
            if ((rc = open_merge_version(x, c.site, c.db_version, row, static_cast<int64_t>(c.val.size())))) return rc;
            const int64_t v = x.tx.version;
            if (c.cl % 2 == 0) {
                w.remove = true;
                w.create = false;
                w.exists = false;
                w.set.clear();
                w.known.clear();
            } else if (sentinel) {
                if (!w.exists) {
                    bool there;
                    if ((rc = write_base(x, t, *keys, w)) || (rc = row_exists(x, t, *keys, there))) return rc;
                    w.exists = there;
                }
                if (!*w.exists) {
                    w.create = true;
                    w.exists = true;
                }
            } else {
                put_column(w, c);
            }
            w.drop_columns = true;
            w.columns.clear();
            w.sentinel = ClockWrite{&c, v};
            w.sentinel_cl = opened_cl;
            w.lineage_told.reset();
            local.cl = opened_cl;
            local.implied = false;
            local.columns.clear();
            if (c.cl % 2 == 1 && !sentinel) {
                w.columns.insert_or_assign(c.cid, ClockWrite{&c, v});
                local.columns.insert_or_assign(c.cid, c.col_version);
            }
            continue;
        }

        // Same generation.
        if (c.cl % 2 == 0 || sentinel) continue;
        bool found = false;
        int64_t local_version = 0;
        if (auto it = local.columns.find(c.cid); it != local.columns.end()) {
            found = it->second != 0;
            local_version = it->second;
        } else if (local.implied) {
            const std::vector<std::string>* implied;
            if ((rc = implied_of.get(x, t.name, implied))) return rc;
            if (std::find(implied->begin(), implied->end(), c.cid) != implied->end()) {
                found = true;
                local_version = 1;
            }
        }
        // Which row it is never changes within a generation.
        if (found && names && names->is_identity(c.cid)) continue;
        if (found && rules && rules->rising.count(c.cid)) {
            // A mark that only rises: the higher value wins whatever its
            // version, equal values go to the higher version.
            const Value* value;
            if ((rc = current_value(x, t, *keys, w, c.cid, value))) return rc;
            const int by_value = compare_values(c.val, *value);
            if (by_value < 0 || (by_value == 0 && c.col_version <= local_version)) continue;
        } else if (found) {
            if (c.col_version < local_version) continue;
            if (c.col_version == local_version) {
                const Value* value;
                if ((rc = current_value(x, t, *keys, w, c.cid, value))) return rc;
                if (compare_values(c.val, *value) <= 0) continue;
            }
        }
        if ((rc = open_merge_version(x, c.site, c.db_version, row, static_cast<int64_t>(c.val.size())))) return rc;
        put_column(w, c);
        w.columns.insert_or_assign(c.cid, ClockWrite{&c, x.tx.version});
        local.columns.insert_or_assign(c.cid, c.col_version);
    }
    // The base table is written first: when that fails (a constraint), no
    // clock of the run is written.
    if ((rc = write_base(x, t, *keys, w))) return rc;
    // A generation opened without a lineage (a change from before lineages,
    // or a contact's new row, that carried less than its identity) takes the
    // one of the identity the row now holds.
    if (names && w.sentinel && w.sentinel_cl % 2 == 1 && crdt::band_of(w.sentinel_cl) == crdt::kUnnamed) {
        std::vector<Value> identity;
        bool found;
        if ((rc = read_identity(x, t, *names, *keys, identity, found))) return rc;
        if (found) {
            auto owner = w.columns.find(names->identity.front());
            const bool copy = from_contact || (owner != w.columns.end() && owner->second.change->col_version < 0);
            w.sentinel_cl = crdt::with_generation(
                lineage_for(x, copy ? crdt::kContactsCopy : band_for(x, identity.front()), identity), w.sentinel_cl);
        }
    }
    return write_clocks(x, t, pk, w, had_columns, implied_of);
}

}  // namespace crsql
