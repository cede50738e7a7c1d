// Export: the change rows made here since a version, in pages: of the
// replicated tables asked for, or of one conversation's messages.
#include "db/sync.h"

#include "db/change.h"
#include "db/connection.h"
#include "db/query_support.h"
#include "json_text.h"

namespace db::sync {
namespace {

// A page holds at most kPageRows rows and, past its first version, about
// kPageBudget bytes of JSON; a version is never split across pages unless it
// fills a page alone.
constexpr int kPageRows = 2000;
constexpr size_t kPageBudget = 307200;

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
    return std::string("SELECT [table], [pk], [cid], [val], [col_version], [db_version], [site_id], [cl], "
                       "[seq] FROM crsql_changes WHERE ") +
           (whole_version ? "db_version = ?1" : "db_version > ?1") + " AND site_id != unhex(?2) AND " + rows +
           " ORDER BY db_version, seq" + (whole_version ? "" : " LIMIT " + std::to_string(kPageRows));
}

// The rows of one query written into `out` after its '[', straight from the
// statement (a page of 2,000 spent most of its time making and freeing its
// records and their document), with the end of each row's text and its
// version in `rows`. With `budget`, a row of a new version that takes the
// page past the budget ends it, unwritten, and is the last row read: true.
struct PageRow {
    size_t end;
    int64_t db_version;
};

Result<bool> write_changes(sqlite3* db, bool whole_version, int64_t version, const std::string& peer_site,
                           const Scope& scope, bool budget, std::string& out, std::vector<PageRow>& rows) {
    auto st = sql::Stmt::prepare(db, changes_query(whole_version, scope));
    if (!st) return fail("failed to prepare changes query: " + st.error());
    st->bind(1, version).bind(2, peer_site);
    if (scope.conversation)
        st->bind(3, scope.conversation->first).bind(4, scope.conversation->second);
    else
        st->bind_each(3, scope.tables);
    ChangeTexts scratch;
    size_t total = 0;
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return fail((first ? "failed to query changes: " : "row read failed: ") + more.error());
        if (!*more) return false;
        const size_t start = out.size();
        if (!first) out += ',';
        auto row = write_change_row(*st, out, scratch);
        if (!row) return fail("row read failed: " + row.error());
        total += row->cost;
        if (budget && !first && row->db_version != rows.back().db_version && total > kPageBudget) {
            out.resize(start);
            return true;
        }
        rows.push_back(PageRow{out.size(), row->db_version});
    }
}

// One page of the feed since `since`, of whole versions within the budget.
// The rows past the one that ends a page by the budget are not read: they
// could change nothing of it.
Result<Json> page_since(DbState& state, const std::string& peer_site, int64_t since, const Scope& scope) {
    TRY(lock, lock_db(state));
    sqlite3* db = (*lock).get();
    std::string out = "[";
    // Room for a page the budget ends, its last row a large one.
    out.reserve(2 * kPageBudget);
    std::vector<PageRow> page;
    page.reserve(kPageRows);
    TRY(stopped, write_changes(db, false, since, peer_site, scope, true, out, page));
    if (page.empty()) return Json::array();
    const bool full = page.size() >= static_cast<size_t>(kPageRows);
    if (!stopped && full && page.front().db_version == page.back().db_version) {
        // One version fills the page: send all of it, however large.
        const int64_t version = page.front().db_version;
        out.resize(1);
        page.clear();
        TRY_VOID(write_changes(db, true, version, peer_site, scope, false, out, page));
        out += ']';
        return json_text::written(out);
    }
    size_t kept = page.size();
    if (!stopped && full && kept > 1 && page[kept - 1].db_version != page[0].db_version) {
        // The last version may go on past the page: leave it for the next ask.
        const int64_t last = page[kept - 1].db_version;
        while (kept > 0 && page[kept - 1].db_version == last) --kept;
    }
    out.resize(page[kept - 1].end);
    out += ']';
    return json_text::written(out);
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
