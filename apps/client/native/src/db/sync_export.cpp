// Export: the change rows made here since a version, in pages: of the
// replicated tables asked for, or of one conversation's messages.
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

// What a page reads beside the version and the origin: the rows of the
// replicated tables named, or of one conversation: the message rows whose
// message, as stored now, is between the local user and the peer (either
// way, or from the peer to itself). A contact's conversation is read through
// its messages' keys, not by reading the feed and leaving the rest out.
struct Scope {
    std::vector<std::string> tables;
    std::optional<std::pair<std::string, std::string>> conversation;  // local peer, other peer
};

std::string changes_query(bool whole_version, const Scope& scope) {
    const std::string rows =
        scope.conversation
            ? std::string("[table] = 'messages' AND [pk] IN (SELECT crsql_pack_pk(id) FROM messages"
                          " WHERE (sender_peer_id = ?4 AND recipient_peer_id IN (?3, ?4))"
                          " OR (sender_peer_id = ?3 AND recipient_peer_id = ?4))")
            : "[table] IN (" + q::placeholders(3, scope.tables.size()) + ")";
    return std::string("SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], "
                       "[seq] FROM crsql_changes WHERE ") +
           (whole_version ? "db_version = ?1" : "db_version > ?1") + " AND site_id != unhex(?2) AND " + rows +
           " ORDER BY db_version, seq" + (whole_version ? "" : " LIMIT " + std::to_string(kPageRows));
}

Result<std::vector<CrChange>> query_changes(sqlite3* db, bool whole_version, int64_t version,
                                                                const std::string& peer_site, const Scope& scope) {
    auto st = sql::Stmt::prepare(db, changes_query(whole_version, scope));
    if (!st) return fail("failed to prepare changes query: " + st.error());
    st->bind(1, version).bind(2, peer_site);
    if (scope.conversation)
        st->bind(3, scope.conversation->first).bind(4, scope.conversation->second);
    else
        st->bind_each(3, scope.tables);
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

// One page of the feed since `since`, of whole versions within the budget.
Result<Json> page_since(DbState& state, const std::string& peer_site, int64_t since, const Scope& scope) {
    TRY(lock, lock_db(state));
    sqlite3* db = (*lock).get();
    TRY(page, query_changes(db, false, since, peer_site, scope));
    Json out = Json::array();
    if (page.empty()) return out;
    const bool full = page.size() >= static_cast<size_t>(kPageRows);
    if (full && page.front().db_version == page.back().db_version) {
        // One version fills the page: send all of it, however large.
        TRY(whole, query_changes(db, true, page.front().db_version, peer_site, scope));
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

Result<Json> get_changes_since(std::shared_ptr<DbState> state, std::string peer_site, int64_t since,
                               std::optional<std::vector<std::string>> tables_arg) {
    Scope scope{tables_arg && !tables_arg->empty() ? *tables_arg : std::vector<std::string>{"messages"}, std::nullopt};
    return page_since(*state, peer_site, since, scope);
}

Result<Json> get_conversation_changes_since(std::shared_ptr<DbState> state, std::string peer_site, int64_t since,
                                            std::string local_peer, std::string conversation_peer) {
    return page_since(*state, peer_site, since, Scope{{}, std::pair{std::move(local_peer), std::move(conversation_peer)}});
}

// The database version of the latest change, made here or merged: while it
// stays the same, the feed holds nothing it did not hold before.
Result<Json> get_db_version(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto st = sql::Stmt::prepare((*lock).get(), "SELECT crsql_db_version()");
    if (!st) return fail("failed to prepare db version query: " + st.error());
    auto row = st->step();
    if (!row) return fail("failed to get db version: " + row.error());
    if (!*row) return fail("failed to get db version: Query returned no rows");
    TRY(version, q::int_col(*st, 0));
    return Json(version);
}

}  // namespace

std::vector<Command> export_commands() {
    return {
        command("db_get_changes_since", Mode::Sync, get_changes_since, in::state<DbState>("state"),
                in::str("peerSiteId"), in::i64("sinceVersion"), in::opt_strings("tables")),
        command("db_get_conversation_changes_since", Mode::Sync, get_conversation_changes_since,
                in::state<DbState>("state"), in::str("peerSiteId"), in::i64("sinceVersion"), in::str("localPeerId"),
                in::str("conversationPeerId")),
        command("db_get_db_version", Mode::Sync, get_db_version, in::state<DbState>("state")),
    };
}

}  // namespace db::sync
