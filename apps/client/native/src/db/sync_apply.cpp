// Apply: change rows made elsewhere go into this database. Under a
// conversation scope (changes from a contact rather than an own device) only
// the rows of that one conversation may change, and only as its sender may
// change them.
#include "db/sync.h"

#include "base/utf8.h"
#include "crdt/packed_key.h"
#include "db/change.h"
#include "db/connection.h"
#include "db/query_support.h"

#include <map>
#include <set>

namespace db::sync {

std::optional<std::string> message_id_of_pk(std::string_view pk) {
    auto id = crdt::single_text_key(pk);
    if (!id || !utf8::is_valid(*id)) return std::nullopt;
    return id;
}

namespace {

struct PurgeScope {
    std::string local_peer, conversation_peer;
};
const RecordShape kScopeFields("PurgeScope", {"localPeerId", "conversationPeerId"});

Result<PurgeScope> parse_scope(const Args& f) {
    TRY(local, f.str("localPeerId"));
    TRY(peer, f.str("conversationPeerId"));
    return PurgeScope{std::move(local), std::move(peer)};
}

struct StoredMessage {
    std::string sender, recipient;
};

bool in_conversation(const std::string& sender, const std::string& recipient, const PurgeScope& p) {
    auto either = [&](const std::string& x) { return x == p.local_peer || x == p.conversation_peer; };
    return either(sender) && either(recipient) && (sender == p.conversation_peer || recipient == p.conversation_peer);
}

// The columns of a message that say whose conversation it is.
bool is_identity_column(const std::string& cid) {
    return cid == "id" || cid == "sender_peer_id" || cid == "recipient_peer_id";
}

Result<std::map<std::string, StoredMessage>> existing_messages(sqlite3* db, const std::vector<std::string>& ids) {
    std::map<std::string, StoredMessage> out;
    if (ids.empty()) return out;
    auto st = sql::Stmt::prepare(db, "SELECT id, sender_peer_id, recipient_peer_id FROM messages WHERE id IN (" +
                                         q::placeholders(1, ids.size()) + ")");
    if (!st) return fail("failed to prepare existing-ids query: " + st.error());
    st->bind_each(1, ids);
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return fail((first ? "existing-ids query failed: " : "existing-ids read failed: ") + more.error());
        if (!*more) return out;
        auto id = q::text_col(*st, 0);
        auto sender = q::text_col(*st, 1);
        auto recipient = q::text_col(*st, 2);
        if (!id) return fail("existing-ids read failed: " + id.error());
        if (!sender) return fail("existing-ids read failed: " + sender.error());
        if (!recipient) return fail("existing-ids read failed: " + recipient.error());
        out[*id] = StoredMessage{*sender, *recipient};
    }
}

// What the conversation scope knows from before the apply: the message id
// each change names and the stored rows among those ids.
struct ScopeView {
    PurgeScope scope;
    std::vector<std::optional<std::string>> ids;  // per change; none outside `messages`
    std::vector<std::string> candidates;          // the distinct ids
    std::map<std::string, StoredMessage> before;
};

Result<ScopeView> view_before_apply(sqlite3* db, const std::vector<CrChange>& changes, PurgeScope scope) {
    ScopeView v{std::move(scope), std::vector<std::optional<std::string>>(changes.size()), {}, {}};
    std::set<std::string> unique;
    for (size_t k = 0; k < changes.size(); ++k) {
        if (changes[k].table != "messages") continue;
        v.ids[k] = message_id_of_pk(changes[k].pk);
        if (v.ids[k]) unique.insert(*v.ids[k]);
    }
    v.candidates.assign(unique.begin(), unique.end());
    TRY(rows, existing_messages(db, v.candidates));
    v.before = std::move(rows);
    return v;
}

// The conversation-scope filter: whether change `k` may go in. Only message
// changes do, each naming its message by a key the extension reads as that
// message; one to a message stored before must be to a message of the
// conversation that the contact sent, and leave the columns that say whose
// conversation it is alone. New messages go in and are judged by the purge
// afterwards.
bool in_scope(const ScopeView& v, size_t k, const CrChange& c) {
    if (c.table != "messages" || !v.ids[k]) return false;
    auto it = v.before.find(*v.ids[k]);
    if (it == v.before.end()) return true;
    const StoredMessage& m = it->second;
    return in_conversation(m.sender, m.recipient, v.scope) && m.sender == v.scope.conversation_peer &&
           !is_identity_column(c.cid);
}

// Rows the purge looks at afterwards: those that arrived new, and stored
// rows of the conversation. A stored row of another conversation was left
// alone and stays so.
std::vector<std::string> purge_candidates(const ScopeView& v) {
    std::vector<std::string> out;
    for (const auto& id : v.candidates) {
        auto it = v.before.find(id);
        if (it == v.before.end() || in_conversation(it->second.sender, it->second.recipient, v.scope))
            out.push_back(id);
    }
    return out;
}

// Deletes the rows among `ids` that are not of the scope's conversation.
Result<int64_t> purge(sqlite3* db, const std::vector<std::string>& ids, const PurgeScope& p) {
    if (ids.empty()) return 0;
    const std::string text = "DELETE FROM messages WHERE id IN (" + q::placeholders(1, ids.size()) + ") AND NOT (\n" +
                             "            sender_peer_id IN (?, ?) AND recipient_peer_id IN (?, ?)\n" +
                             "            AND (sender_peer_id = ? OR recipient_peer_id = ?))";
    auto n = q::execute(db, text, [&](sql::Stmt& s) {
        s.bind_each(1, ids);
        const int at = static_cast<int>(ids.size()) + 1;
        const std::string* rest[] = {&p.local_peer,        &p.conversation_peer, &p.local_peer,
                                     &p.conversation_peer, &p.conversation_peer, &p.conversation_peer};
        for (int k = 0; k < 6; ++k) s.bind(at + k, *rest[k]);
    });
    if (!n) return fail("purge unbound messages failed: " + n.error());
    return *n;
}

Result<Json> apply_changes(std::shared_ptr<DbState> state, std::vector<CrChange> changes,
                           std::optional<PurgeScope> scope) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();

    std::optional<ScopeView> view;
    if (scope) {
        TRY(v, view_before_apply(db, changes, std::move(*scope)));
        view = std::move(v);
    }

    auto insert = sql::Stmt::prepare(
        db, "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], [site_id], [cl], [seq])\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)");
    if (!insert) return fail("failed to prepare apply changes: " + insert.error());

    // One transaction for the whole set: a commit per change would stall the
    // window on a large catch-up. What went in before a failure is still
    // committed.
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("failed to apply change: " + tx.error());
    auto finish = [&](std::optional<std::string> error) -> Result<Json> {
        if (auto c = tx->commit(); !c && !error) error = "failed to apply change: " + c.error();
        if (error) return fail(*error);
        return Json(nullptr);
    };

    bool touched_contacts = false;
    for (size_t k = 0; k < changes.size(); ++k) {
        const CrChange& c = changes[k];
        if (c.table == "contacts" || c.table == "deleted_contacts") touched_contacts = true;
        if (view && !in_scope(*view, k, c)) continue;
        insert->bind(1, c.table).bind(2, c.pk).bind(3, c.cid);
        bind_tagged(*insert, 4, c.val);
        insert->bind(5, c.col_version).bind(6, c.db_version).bind(7, c.site_id).bind(8, c.cl).bind(9, c.seq);
        auto ran = insert->run();
        insert->reset();
        if (!ran) {
            if (view) (void)purge(db, purge_candidates(*view), view->scope);
            return finish("failed to apply change: " + ran.error());
        }
    }

    if (auto r = sql::exec(db, "DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)"); !r)
        return finish("blocklist cleanup failed: " + r.error());
    if (touched_contacts) {
        if (auto r = sql::exec(db,
                               "DELETE FROM contacts WHERE peer_id IN (\n"
                               "            SELECT c.peer_id FROM contacts c\n"
                               "            JOIN deleted_contacts dc ON dc.peer_id = c.peer_id\n"
                               "            WHERE c.added_at <= dc.deleted_at\n"
                               "        )");
            !r)
            return finish("contact tombstone cleanup failed: " + r.error());
    }
    int64_t purged = 0;
    if (view) {
        auto n = purge(db, purge_candidates(*view), view->scope);
        if (!n) return finish(n.error());
        purged = *n;
    }
    if (auto c = tx->commit(); !c) return fail("failed to apply change: " + c.error());

    auto version = sql::Stmt::prepare(db, "SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes");
    if (!version) return fail("failed to get db_version: " + version.error());
    auto row = version->step();
    if (!row || !*row) return fail("failed to get db_version: " + (row ? std::string("no row") : row.error()));
    Json out = Json::object();
    out["dbVersion"] = version->column_int(0);
    out["purged"] = purged;
    return out;
}

}  // namespace

std::vector<Command> apply_commands() {
    return {
        command("db_apply_changes", Mode::Sync, apply_changes, in::state<DbState>("state"),
                in::records<CrChange>("changes", kChangeFields, parse_change),
                in::opt_record<PurgeScope>("purgeScope", kScopeFields, parse_scope)),
    };
}

}  // namespace db::sync
