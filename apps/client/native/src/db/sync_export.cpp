// Export: the change rows made here since a version, in pages.
#include "db/sync.h"

#include "base/utf8.h"
#include "db/change.h"
#include "db/connection.h"
#include "db/query_support.h"

namespace db::sync {
namespace {

// A page holds at most kPageRows rows and, past its first version, about
// kPageBudget bytes of JSON; a version is never split across pages unless it
// fills a page alone.
constexpr int kPageRows = 2000;
constexpr size_t kPageBudget = 307200;
constexpr size_t kRowOverhead = 100;

// The texts of the feed's own columns; table, key, column name and site id
// are ASCII or the schema's own names, so a lossy read changes nothing real.
Result<std::string> text_of(const sql::Stmt& s, int i) {
    if (s.column_type(i) != SQLITE_TEXT) return fail(q::wrong_class(s, i, "TEXT"));
    return utf8::lossy(s.column_view(i));
}

Result<CrChange> read_change_row(const sql::Stmt& s) {
    TRY(table, text_of(s, 0));
    TRY(pk, text_of(s, 1));
    TRY(cid, text_of(s, 2));
    TRY(col_version, q::int_col(s, 4));
    TRY(db_version, q::int_col(s, 5));
    TRY(site, text_of(s, 6));
    TRY(cl, q::int_col(s, 7));
    TRY(seq, q::int_col(s, 8));
    return CrChange{std::move(table), std::move(pk), std::move(cid), tagged_value(s, 3), col_version, db_version,
                    std::move(site), cl, seq};
}

std::string changes_query(bool whole_version, size_t tables) {
    return std::string("SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], "
                       "[seq] FROM crsql_changes WHERE ") +
           (whole_version ? "db_version = ?1" : "db_version > ?1") + " AND site_id != unhex(?2) AND [table] IN (" +
           q::placeholders(3, tables) + ") ORDER BY db_version, seq" +
           (whole_version ? "" : " LIMIT " + std::to_string(kPageRows));
}

Result<std::vector<CrChange>> query_changes(sqlite3* db, bool whole_version, int64_t version,
                                                                const std::string& peer_site,
                                                                const std::vector<std::string>& tables) {
    auto st = sql::Stmt::prepare(db, changes_query(whole_version, tables.size()));
    if (!st) return fail("failed to prepare changes query: " + st.error());
    st->bind(1, version).bind(2, peer_site).bind_each(3, tables);
    std::vector<CrChange> out;
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return fail((first ? "failed to query changes: " : "row read failed: ") + more.error());
        if (!*more) return out;
        auto row = read_change_row(*st);
        if (!row) return fail("row read failed: " + row.error());
        out.push_back(std::move(*row));
    }
}

size_t cost_of(const CrChange& c) {
    return c.table.size() + c.pk.size() + c.cid.size() + (c.val ? c.val->size() : 0) + c.site_id.size() + kRowOverhead;
}

Result<Json> get_changes_since(std::shared_ptr<DbState> state, std::string peer_site, int64_t since,
                               std::optional<std::vector<std::string>> tables_arg) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    std::vector<std::string> tables =
        tables_arg && !tables_arg->empty() ? *tables_arg : std::vector<std::string>{"messages"};

    TRY(page, query_changes(db, false, since, peer_site, tables));
    Json out = Json::array();
    if (page.empty()) return out;
    const bool full = page.size() >= static_cast<size_t>(kPageRows);
    if (full && page.front().db_version == page.back().db_version) {
        // One version fills the page: send all of it, however large.
        TRY(whole, query_changes(db, true, page.front().db_version, peer_site, tables));
        for (auto& c : whole) out.push_back(to_json(std::move(c)));
        return out;
    }
    size_t kept = 1, total = cost_of(page[0]);
    bool stopped = false;
    for (; kept < page.size(); ++kept) {
        total += cost_of(page[kept]);
        if (page[kept].db_version != page[kept - 1].db_version && total > kPageBudget) {
            stopped = true;
            break;
        }
    }
    if (!stopped && full && kept > 1 && page[kept - 1].db_version != page[0].db_version) {
        // The last version may go on past the page: leave it for the next ask.
        const int64_t last = page[kept - 1].db_version;
        while (kept > 0 && page[kept - 1].db_version == last) --kept;
    }
    out.get_ref<Json::array_t&>().reserve(kept);
    for (size_t k = 0; k < kept; ++k) out.push_back(to_json(std::move(page[k])));
    return out;
}

}  // namespace

std::vector<Command> export_commands() {
    return {
        command("db_get_changes_since", Mode::Sync, get_changes_since, in::state<DbState>("state"),
                in::str("peerSiteId"), in::i64("sinceVersion"), in::opt_strings("tables")),
    };
}

}  // namespace db::sync
