#include "db/history_queries.h"

#include "base/json_string.h"
#include "base/utf8.h"
#include "db/connection.h"
#include "db/messages.h"
#include "db/query_support.h"
#include "json_text.h"
#include "store_schema.h"

#include <algorithm>
#include <cstdio>
#include <locale.h>
#include <set>
#include <string>
#include <utility>
#include <wctype.h>

namespace db::history {
namespace {

// A conversation's rows by id for each direction, the own ones still
// without a receipt, and the ones kept in the clear (the texts a search
// reads: few, as sealing is the rule).
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages (sender_peer_id, recipient_peer_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_undelivered ON messages (sender_peer_id, recipient_peer_id, id) "
    "WHERE delivered < 2",
    "CREATE INDEX IF NOT EXISTS idx_messages_plain ON messages (id) WHERE encrypted = 0",
};

constexpr const char* kNegativeLimit = "limit must not be negative";

// The names of the kinds a flag of the declaration marks, to be bound as
// the parameters of an IN list.
template <class Flag>
std::vector<std::string> kinds_where(Flag flag) {
    std::vector<std::string> out;
    for (const auto& kind : store_schema::kMessageKinds)
        if (flag(kind)) out.emplace_back(kind.name);
    return out;
}

// One direction of a conversation (?1 to ?2, or the other way), newest
// first or oldest first from the bound ?4, at most ?3 rows.
std::string arm(const char* from, const char* to, const char* bound, bool newest) {
    return std::string("SELECT * FROM (") + kMessageColumns + " WHERE sender_peer_id = " + from +
           " AND recipient_peer_id = " + to + bound + (newest ? " ORDER BY id DESC" : " ORDER BY id") + " LIMIT ?3)";
}

// At most ?3 rows of the conversation of ?1 and ?2 (either direction) beside
// the id ?4: the newest before it, or the oldest after it; in id order.
std::string page_text(bool same_peer, bool newest, bool bounded) {
    const char* bound = !bounded ? "" : newest ? " AND id < ?4" : " AND id > ?4";
    std::string arms = arm("?1", "?2", bound, newest);
    if (!same_peer) arms += " UNION ALL " + arm("?2", "?1", bound, newest);
    if (!newest) return arms + " ORDER BY id LIMIT ?3";
    return "SELECT * FROM (" + arms + " ORDER BY id DESC LIMIT ?3) ORDER BY id";
}

// Appends one conversation's page to a list being written.
Result<void> append_page(sqlite3* db, std::string& out, bool& first, std::vector<q::Unreadable>& skipped,
                         const std::string& a, const std::string& b, const std::string* from_id, bool newest,
                         int32_t limit) {
    TRY(stmt, q::bound_query(db, page_text(a == b, newest, from_id != nullptr), [&](sql::Stmt& s) {
        s.bind(1, a);
        s.bind(2, b);
        s.bind(3, limit);
        if (from_id) s.bind(4, *from_id);
    }));
    return append_rows(stmt, out, first, skipped);
}

// The pairs (sender, recipient) that occur, each once, stepping through the
// index from one pair to the next instead of reading every row: the next
// recipient of the same sender, else the first pair of the next sender (one
// seek each; a comparison of the pair as a whole seeks on the sender alone).
// A pair that is not text (no message of it can be read) is stepped over.
Result<std::vector<std::pair<std::string, std::string>>> directed_pairs(sqlite3* db) {
    const char* texts[] = {
        "SELECT sender_peer_id, recipient_peer_id FROM messages ORDER BY sender_peer_id, recipient_peer_id LIMIT 1",
        "SELECT sender_peer_id, recipient_peer_id FROM messages WHERE sender_peer_id = ?1 AND recipient_peer_id > ?2 "
        "ORDER BY recipient_peer_id LIMIT 1",
        "SELECT sender_peer_id, recipient_peer_id FROM messages WHERE sender_peer_id > ?1 "
        "ORDER BY sender_peer_id, recipient_peer_id LIMIT 1",
    };
    std::vector<sql::Stmt> stmts;
    for (const char* text : texts) {
        auto st = sql::Stmt::prepare(db, text);
        if (!st) return fail("prepare failed: " + st.error());
        stmts.push_back(std::move(*st));
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    sqlite3_value* sender = nullptr;
    sqlite3_value* recipient = nullptr;
    auto release = [&] {
        sqlite3_value_free(sender);
        sqlite3_value_free(recipient);
        sender = recipient = nullptr;
    };
    // The next pair after the one held (the first one while none is), or
    // none at the end.
    auto next = [&]() -> Result<bool> {
        for (size_t i = sender ? 1 : 0; i < (sender ? 3 : 1); ++i) {
            sql::Stmt& st = stmts[i];
            st.reset();
            if (i >= 1) sqlite3_bind_value(st.raw(), 1, sender);
            if (i == 1) sqlite3_bind_value(st.raw(), 2, recipient);
            auto row = st.step();
            if (!row) return fail("row read failed: " + row.error());
            if (!*row) continue;
            // The next seek starts from this pair's values as they are
            // stored, whatever their type.
            release();
            sender = sqlite3_value_dup(sqlite3_column_value(st.raw(), 0));
            recipient = sqlite3_value_dup(sqlite3_column_value(st.raw(), 1));
            auto s = q::text_col(st, 0);
            auto r = q::text_col(st, 1);
            if (s && r) pairs.emplace_back(std::move(*s), std::move(*r));
            st.reset();
            return sender != nullptr && recipient != nullptr;
        }
        return false;
    };
    for (;;) {
        auto more = next();
        if (!more) {
            release();
            return fail(more.error());
        }
        if (!*more) break;
    }
    release();
    return pairs;
}

// ---- commands -------------------------------------------------------------------

Result<Json> get_recent_messages(std::shared_ptr<DbState> state, int32_t per_conversation) {
    if (per_conversation < 0) return fail(kNegativeLimit);
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    TRY(pairs, directed_pairs(db));
    std::set<std::pair<std::string, std::string>> conversations;
    for (auto& [s, r] : pairs) conversations.insert(s < r ? std::pair(s, r) : std::pair(r, s));
    std::vector<q::Unreadable> skipped;
    std::string out = "[";
    bool first = true;
    for (const auto& [a, b] : conversations)
        TRY_VOID(append_page(db, out, first, skipped, a, b, nullptr, true, per_conversation));
    out += ']';
    q::report_unreadable(*state, "message", skipped);
    return json_text::written(out);
}

Result<Json> get_page(DbState& state, const std::string& a, const std::string& b, const std::string& from_id,
                      bool newest, int32_t limit) {
    if (limit < 0) return fail(kNegativeLimit);
    TRY(lock, lock_db(state));
    std::vector<q::Unreadable> skipped;
    std::string out = "[";
    bool first = true;
    // No bound at all for the empty id: from the newest (or the oldest) on.
    TRY_VOID(append_page((*lock).get(), out, first, skipped, a, b, from_id.empty() ? nullptr : &from_id, newest, limit));
    out += ']';
    q::report_unreadable(state, "message", skipped);
    return json_text::written(out);
}

Result<Json> get_messages_before(std::shared_ptr<DbState> state, std::string a, std::string b, std::string before_id,
                                 int32_t limit) {
    return get_page(*state, a, b, before_id, true, limit);
}

Result<Json> get_messages_after(std::shared_ptr<DbState> state, std::string a, std::string b, std::string after_id,
                                int32_t limit) {
    return get_page(*state, a, b, after_id, false, limit);
}

Result<Json> get_undelivered_messages(std::shared_ptr<DbState> state, std::string sender, std::string recipient,
                                      int32_t limit) {
    if (limit < 0) return fail(kNegativeLimit);
    const auto kinds = kinds_where([](const store_schema::MessageKind& k) { return k.resent; });
    const std::string text = std::string(kMessageColumns) +
                             " WHERE sender_peer_id = ?1 AND recipient_peer_id = ?2 AND delivered < 2 AND message_type IN (" +
                             q::placeholders(4, kinds.size()) + ") ORDER BY id LIMIT ?3";
    TRY(lock, lock_db(*state));
    TRY(stmt, q::bound_query((*lock).get(), text, [&](sql::Stmt& s) {
        s.bind(1, sender);
        s.bind(2, recipient);
        s.bind(3, limit);
        s.bind_each(4, kinds);
    }));
    std::vector<q::Unreadable> skipped;
    std::string out;
    TRY_VOID(write_rows(stmt, out, skipped));
    q::report_unreadable(*state, "message", skipped);
    return json_text::written(out);
}

// {rows, next}: the rows kept in the clear of the kinds searched, newest
// first from before `before_id` (the empty text: from the newest), whose body
// holds the needle as folded_contains finds it: at most `limit` of them,
// looking at no more than kSearchScanRows rows. `next` is the id to go on
// before, or the empty text when the oldest row was looked at.
Result<Json> search_messages(std::shared_ptr<DbState> state, std::string needle, std::string before_id, int32_t limit) {
    if (limit < 0) return fail(kNegativeLimit);
    const auto kinds = kinds_where([](const store_schema::MessageKind& k) { return k.searched; });
    const std::string text = std::string(kMessageColumns) + " WHERE encrypted = 0 AND message_type IN (" +
                             q::placeholders(3, kinds.size()) + ")" + (before_id.empty() ? "" : " AND id < ?1") +
                             " ORDER BY id DESC LIMIT ?2";
    TRY(lock, lock_db(*state));
    TRY(stmt, q::bound_query((*lock).get(), text, [&](sql::Stmt& s) {
        if (!before_id.empty()) s.bind(1, before_id);
        s.bind(2, kSearchScanRows);
        s.bind_each(3, kinds);
    }));
    std::vector<q::Unreadable> skipped;
    std::string out = "{\"rows\":[";
    std::string last;
    int looked = 0, found = 0;
    bool first = true;
    while (found < limit) {
        auto more = stmt.step();
        if (!more) return fail("row read failed: " + more.error());
        if (!*more) break;
        ++looked;
        auto row = view_message_row(stmt);
        if (!row) {
            skipped.push_back(q::unreadable_row(stmt, 0, row.error()));
            if (auto id = q::text_col(stmt, 0)) last = std::move(*id);
            continue;
        }
        last.assign(row->id);
        if (!folded_contains(row->body, needle)) continue;
        if (!first) out += ',';
        first = false;
        write_row(*row, out);
        ++found;
    }
    // Short of the budget and of the limit: the oldest row was looked at.
    const bool done = looked < kSearchScanRows && found < limit;
    out += "],\"next\":";
    json_string::write(done ? std::string_view() : std::string_view(last), out);
    out += '}';
    q::report_unreadable(*state, "message", skipped);
    return json_text::written(out);
}

// The case folding of the search, one code point at a time.
locale_t unicode_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

std::u32string fold(std::string_view text) {
    const locale_t loc = unicode_ctype();
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t n = utf8::decode_at(text, i, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        i += n;
        if (cp == 0x307) continue;  // the dot that lowering a dotted capital I adds
        if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        if (cp == 0x3C2) cp = 0x3C3;  // final sigma, which lowering chooses by context
        out.push_back(cp);
    }
    return out;
}

}  // namespace

bool folded_contains(std::string_view text, std::string_view needle) {
    const std::u32string n = fold(needle);
    if (n.empty()) return true;
    return fold(text).find(n) != std::u32string::npos;
}

void create_indexes(sqlite3* db) {
    auto st = sql::Stmt::prepare(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'messages'");
    if (!st) return;
    auto row = st->step();
    if (!row || !*row) return;
    for (const char* index : kIndexes) {
        if (auto r = sql::exec(db, index); !r) {
            std::fprintf(stderr, "[db] warning: message index not made (queries go on without it): %s\n",
                         r.error().c_str());
            std::fflush(stderr);
        }
    }
}

std::vector<Command> commands() {
    return {
        command("db_get_recent_messages", Mode::Sync, get_recent_messages, in::state<DbState>("state"),
                in::i32("perConversation")),
        command("db_get_messages_before", Mode::Sync, get_messages_before, in::state<DbState>("state"),
                in::str("peerId1"), in::str("peerId2"), in::str("beforeId"), in::i32("limit")),
        command("db_get_messages_after", Mode::Sync, get_messages_after, in::state<DbState>("state"),
                in::str("peerId1"), in::str("peerId2"), in::str("afterId"), in::i32("limit")),
        command("db_get_undelivered_messages", Mode::Sync, get_undelivered_messages, in::state<DbState>("state"),
                in::str("senderPeerId"), in::str("recipientPeerId"), in::i32("limit")),
        command("db_search_messages", Mode::Sync, search_messages, in::state<DbState>("state"), in::str("needle"),
                in::str("beforeId"), in::i32("limit")),
    };
}

}  // namespace db::history
