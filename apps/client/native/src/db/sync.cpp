/*
 * Exchanges row changes of a cr-sqlite database with peers as JSON, and stores how far each peer
 * has been read. Outgoing, get_changes_since reads crsql_changes through query_changes, turns each
 * value into tagged text and cuts the page only between database versions. Incoming, apply_changes
 * binds the same tagged text back to SQLite values and inserts it into crsql_changes in one
 * transaction, then removes rows that tombstones or the optional purge scope rule out. Each
 * handler takes the connection lock before it touches the database. Applying changes doesn't move
 * the stored progress: the caller does that with a separate call to save_cr_sync_state.
 */
#include "db/sync.h"

#include "crypto/hex.h"

#include "db/connection.h"
#include "db/query_support.h"
#include "state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

namespace db {
namespace sync {

// Writes the number part of an "r:" value in a form bind_tagged can read back. Infinities and NaN
// are handled first, with spellings that strtod accepts.
std::string real_text(double v) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::isnan(v)) return "NaN";
    // The shortest fixed-notation text that reads back to the same double.
    char buf[512];
    // Fixed notation has no exponent, so 1e21 takes 22 digits, the largest doubles 309, and the
    // smallest over 320 characters after the point. The 512 bytes hold all of these, which is why
    // the error code of to_chars isn't looked at.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of what is malformed. The lead byte
// decides how many continuation bytes must follow and narrows the range of the first one, which
// keeps out overlong forms, surrogates and code points above U+10FFFF.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        else {
            // A stray continuation byte, or a lead byte that can't start any sequence, is replaced
            // alone; the next byte is then judged afresh.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is replaced as one.
        size_t k = 1;
        // Example: E2 82 41 accepts 82, fails on 41 with k = 2, gives one U+FFFD and goes on at
        // 41, which is kept as "A". E0 80 fails at once with k = 1, because E0 needs A0 or higher,
        // and the 80 then earns a second U+FFFD.
        bool ok = true;
        for (; k <= need; ++k) {
            if (i + k >= n) {
                ok = false;
                break;
            }
            unsigned char b = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, need + 1));
            i += need + 1;
        } else {
            // k is at least 1 here, so the loop moves forward even when the input ends right after
            // a lead byte. The byte that broke the sequence isn't skipped, since it may start a
            // valid one.
            out += "\xEF\xBF\xBD";
            i += k;
        }
    }
    return out;
}

namespace {
// Returns the bytes in a std::string, whose data() is never null even when it is empty.
// bind_tagged relies on that, because SQLite binds a null blob pointer as NULL.
std::optional<std::string> hex_bytes(std::string_view digits) {
    auto bytes = hex::decode(digits);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}
}  // namespace

// Gets the message id out of a primary key written as an SQL literal, the form quote() gives in
// changes_query. It takes a text literal or a blob literal; for any other form it returns nullopt,
// and apply_changes then skips the change if a purge scope is set.
std::optional<std::string> message_id_of_pk(std::string_view pk) {
    if (pk.size() >= 2 && pk.front() == '\'' && pk.back() == '\'') {
        std::string id;
        std::string_view inner = pk.substr(1, pk.size() - 2);
        for (size_t k = 0; k < inner.size(); ++k) {
            id += inner[k];
            // Inside a text literal a quote is doubled, so the second of a pair is stepped over:
            // 'a''b' gives a'b.
            if (inner[k] == '\'' && k + 1 < inner.size() && inner[k + 1] == '\'') ++k;
        }
        return id;
    }
    // X, two quotes and two digits per byte make an odd length, and 9 is the length at three
    // bytes. X'0100006D31' has 13 characters and 5 bytes; the first is 1, the first three are
    // dropped, and 6D 31 gives the id "m1".
    if (pk.size() >= 2 && pk[0] == 'X' && pk[1] == '\'' && pk.back() == '\'' && pk.size() % 2 == 1 && pk.size() >= 9) {
        auto bytes = hex_bytes(pk.substr(2, pk.size() - 3));
        if (!bytes || bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 1) return std::nullopt;
        std::string id = bytes->substr(3);
        // The id is later bound as text and compared with messages.id, so bytes that aren't UTF-8
        // are refused, not repaired: a repaired id could match a different message.
        if (!is_valid_utf8(id)) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

}  // namespace sync

namespace {

using sync::lossy_utf8;
using sync::message_id_of_pk;

// Must stay equal to the LIMIT written out in changes_query. get_changes_since takes a page of
// this many rows as a sign that more may follow; with a smaller LIMIT it would never see a full
// page and could send the last version in part.
constexpr int kPageRows = 2000;
// A soft limit of 300 * 1024 on the summed cost_of a page. It is tested only where the version
// changes, so a single large version may go over it.
constexpr size_t kPageBudget = 307200;
// Flat allowance per row for the numbers and JSON keys, which cost_of doesn't measure. A row whose
// strings add up to 107 bytes counts as 207.
constexpr size_t kRowOverhead = 100;

// One row of crsql_changes in the text form it travels in, used in both directions. val is a
// tagged value as tagged_value writes it, with nullopt for SQL NULL; site_id is hex.
struct CrChange {
    std::string table, pk, cid;
    std::optional<std::string> val;
    int64_t col_version = 0, db_version = 0;
    std::string site_id;
    int64_t cl = 0, seq = 0;
};

// The keys written here are the ones parse_change reads on the receiving side, so a renamed key
// must change in both and in kChangeFields.
Json to_json(const CrChange& c) {
    Json j = Json::object();
    j["table"] = c.table;
    j["pk"] = c.pk;
    j["cid"] = c.cid;
    j["val"] = c.val ? Json(*c.val) : Json(nullptr);
    j["colVersion"] = c.col_version;
    j["dbVersion"] = c.db_version;
    j["siteId"] = c.site_id;
    j["cl"] = c.cl;
    j["seq"] = c.seq;
    return j;
}

// Puts a one-letter tag before the value so that its SQLite type survives the trip through JSON: 5
// becomes "i:5", 0.5 becomes "r:0.5", the text 5 becomes "t:5" and the bytes 0A FF become
// "b:0aff". NULL has no tag and is nullopt. bind_tagged is the inverse.
std::expected<std::optional<std::string>, std::string> tagged_value(const sql::Stmt& s, int i) {
    static const char* digits = "0123456789abcdef";
    switch (s.column_type(i)) {
        case SQLITE_NULL: return std::optional<std::string>{};
        case SQLITE_INTEGER: return std::optional<std::string>("i:" + std::to_string(s.column_int(i)));
        case SQLITE_FLOAT: return std::optional<std::string>("r:" + sync::real_text(s.column_double(i)));
        case SQLITE_TEXT: return std::optional<std::string>("t:" + lossy_utf8(s.column_text(i)));
        default: {
            auto bytes = s.column_blob(i);
            std::string out = "b:";
            out.reserve(2 + bytes.size() * 2);
            for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
            return std::optional<std::string>(std::move(out));
        }
    }
}

// The texts of the feed's own columns; table, key, column name and site id
// are ASCII or the schema's own names, so a lossy read changes nothing real.
std::expected<std::string, std::string> text_of(const sql::Stmt& s, int i) {
    // Checks the stored type first, because sqlite3_column_text would quietly convert a number or
    // turn NULL into no text.
    if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(q::wrong_class(s, i, "TEXT"));
    return lossy_utf8(s.column_text(i));
}

// Reads by position, so the order here must follow the select list of changes_query. The first
// column of the wrong type fails the whole row.
std::expected<CrChange, std::string> read_change_row(const sql::Stmt& s) {
    TRY(table, text_of(s, 0));
    TRY(pk, text_of(s, 1));
    TRY(cid, text_of(s, 2));
    TRY(val, tagged_value(s, 3));
    TRY(col_version, q::int_col(s, 4));
    TRY(db_version, q::int_col(s, 5));
    TRY(site, text_of(s, 6));
    TRY(cl, q::int_col(s, 7));
    TRY(seq, q::int_col(s, 8));
    return CrChange{std::move(table), std::move(pk), std::move(cid), std::move(val), col_version, db_version,
                    std::move(site), cl, seq};
}

// Builds either the paged query for everything after a version or, with whole_version, the
// unlimited query for exactly one version. Changes that came from the peer itself are left out by
// site id. If ?2 isn't hex, unhex gives NULL, the comparison is never true and no rows come back.
// The order by db_version and seq is what lets the caller compare neighbouring rows to find
// version boundaries.
std::string changes_query(bool whole_version, size_t tables) {
    return std::string("SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], [seq]\n") +
           "             FROM crsql_changes\n" + "             WHERE " +
           (whole_version ? "db_version = ?1" : "db_version > ?1") + " AND site_id != unhex(?2) AND [table] IN (" +
           q::placeholders(3, tables) + ")\n" + "             ORDER BY db_version, seq " + (whole_version ? "" : "LIMIT 2000");
}

// Runs the query and collects all its rows, or returns the first error with no rows. A failure of
// the first step is reported as a failure of the query, a later one as a failed row read.
std::expected<std::vector<CrChange>, std::string> query_changes(sqlite3* db, bool whole_version, int64_t version,
                                                                const std::string& peer_site,
                                                                const std::vector<std::string>& tables) {
    auto st = sql::Stmt::prepare(db, changes_query(whole_version, tables.size()));
    if (!st) return std::unexpected("failed to prepare changes query: " + st.error());
    auto bound = [&]() -> q::Done {
        TRY_VOID(q::bind_int(*st, 1, version));
        TRY_VOID(q::bind_text(*st, 2, peer_site));
        return q::bind_texts(*st, 3, tables);
    }();
    if (!bound) return std::unexpected("failed to query changes: " + bound.error());
    std::vector<CrChange> out;
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return std::unexpected((first ? "failed to query changes: " : "row read failed: ") + more.error());
        if (!*more) return out;
        auto row = read_change_row(*st);
        if (!row) return std::unexpected("row read failed: " + row.error());
        out.push_back(std::move(*row));
    }
}

size_t cost_of(const CrChange& c) {
    return c.table.size() + c.pk.size() + c.cid.size() + (c.val ? c.val->size() : 0) + c.site_id.size() + kRowOverhead;
}

// Returns the changes after `since` in version order. A caller is expected to ask again from the
// last version it received, and the query takes only versions above that, so a version sent in
// part would lose its remaining rows. The cuts below therefore fall between versions. A missing or
// empty table list means messages only.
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
    // Rows are sorted by version, so equal ends mean that the whole page is one version. There is
    // no boundary to cut at, and the rest of that version may lie beyond the limit, so it is read
    // again without one.
    if (full && page.front().db_version == page.back().db_version) {
        // One version fills the page: send all of it, however large.
        TRY(whole, query_changes(db, true, page.front().db_version, peer_site, tables));
        for (const auto& c : whole) out.push_back(to_json(c));
        return out;
    }
    // The first row is counted before the loop, so a page that isn't empty sends at least one row
    // and page[kept - 1] is always valid.
    size_t kept = 1, total = cost_of(page[0]);
    bool stopped = false;
    for (; kept < page.size(); ++kept) {
        total += cost_of(page[kept]);
        // Example: version 5 costs 200000 and version 6 costs 150000. The total passes 307200 in
        // the middle of 6, where no cut is allowed; the first row of version 7 then stops the
        // loop, and 5 and 6 are sent whole.
        if (page[kept].db_version != page[kept - 1].db_version && total > kPageBudget) {
            stopped = true;
            break;
        }
    }
    // Needed only for a full page that the budget didn't cut, as a budget cut already lies on a
    // boundary. With 1990 rows of version 7 and 10 of version 8, the 10 are held back and the next
    // ask from 7 reads version 8 from its start. The first row has another version, so kept can't
    // fall to 0.
    if (!stopped && full && kept > 1 && page[kept - 1].db_version != page[0].db_version) {
        // The last version may go on past the page: leave it for the next ask.
        const int64_t last = page[kept - 1].db_version;
        while (kept > 0 && page[kept - 1].db_version == last) --kept;
    }
    for (size_t k = 0; k < kept; ++k) out.push_back(to_json(page[k]));
    return out;
}

// ---- apply ----

struct PurgeScope {
    // The two sides aren't interchangeable: in_conversation requires conversation_peer to be
    // sender or recipient, while local_peer alone isn't enough.
    std::string local_peer, conversation_peer;
};

// The same names that parse_change asks for; the two must be changed together.
const std::vector<const char*> kChangeFields = {"table", "pk", "cid", "val", "colVersion", "dbVersion", "siteId", "cl", "seq"};
const std::vector<const char*> kScopeFields = {"localPeerId", "conversationPeerId"};

Result<CrChange> parse_change(const Args& f) {
    TRY(table, f.str("table"));
    TRY(pk, f.str("pk"));
    TRY(cid, f.str("cid"));
    TRY(val, f.opt_str("val"));
    TRY(col_version, f.i64("colVersion"));
    TRY(db_version, f.i64("dbVersion"));
    TRY(site, f.str("siteId"));
    TRY(cl, f.i64("cl"));
    TRY(seq, f.i64("seq"));
    return CrChange{std::move(table), std::move(pk), std::move(cid), std::move(val), col_version, db_version,
                    std::move(site), cl, seq};
}

Result<PurgeScope> parse_scope(const Args& f) {
    TRY(local, f.str("localPeerId"));
    TRY(peer, f.str("conversationPeerId"));
    return PurgeScope{std::move(local), std::move(peer)};
}

// A tagged value back into the value it was made from; anything else is
// the text itself.
q::Done bind_tagged(sql::Stmt& s, int i, const std::optional<std::string>& val) {
    // An absent value is a real NULL from the sender, not an error.
    if (!val) return q::bind_rc(sqlite3_bind_null(s.raw(), i));
    const std::string& v = *val;
    // Each case either binds and returns or breaks to the last line, which binds the whole string
    // with its prefix as text. "i:12x" is therefore stored as that text, not as 12 and not as a
    // failure.
    if (v.size() >= 2 && v[1] == ':') {
        const std::string_view rest = std::string_view(v).substr(2);
        switch (v[0]) {
            case 'i': {
                // An optional sign, then digits only, within 64 bits.
                std::string_view body = rest;
                bool negative = false;
                if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
                    negative = body[0] == '-';
                    body.remove_prefix(1);
                }
                if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    break;
                // from_chars takes a minus but no plus, so the sign is rebuilt: "+5" is parsed as
                // "5". 9223372036854775808 is one above the 64-bit maximum, fails the range check
                // and ends up as text.
                const std::string text = (negative ? "-" : "") + std::string(body);
                int64_t n;
                auto r = std::from_chars(text.data(), text.data() + text.size(), n);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return q::bind_int(s, i, n);
                break;
            }
            case 'r': {
                // Decimal forms and inf/infinity/nan only: no hexadecimal
                // floats, no white space.
                std::string text(rest);
                // strtod skips leading white space and reads hexadecimal floats by itself, so both
                // are ruled out beforehand. The check on `end` then refuses trailing characters,
                // as in "1.5abc".
                bool plain = !text.empty() && text.find_first_of("xX \t\n\r\f\v") == std::string::npos;
                if (plain) {
                    char* end = nullptr;
                    double d = std::strtod(text.c_str(), &end);
                    if (end == text.c_str() + text.size()) return q::bind_rc(sqlite3_bind_double(s.raw(), i, d));
                }
                break;
            }
            case 't': return q::bind_text(s, i, rest);
            case 'b': {
                auto bytes = sync::hex_bytes(rest);
                // SQLITE_TRANSIENT makes SQLite copy the bytes. They belong to this block and are
                // gone before the statement is stepped.
                if (bytes) return q::bind_rc(sqlite3_bind_blob64(s.raw(), i, bytes->data(), bytes->size(), SQLITE_TRANSIENT));
                break;
            }
            default: break;
        }
    }
    return q::bind_text(s, i, v);
}

struct StoredMessage {
    std::string sender, recipient;
};

// True when both sides are among the two peers and at least one is the conversation peer. With
// local L and peer P, L to P and P to L belong; L to L doesn't, nor does anything that involves a
// third peer. The DELETE in purge spells out the same test in SQL, so the two must stay in step.
bool in_conversation(const std::string& sender, const std::string& recipient, const PurgeScope& p) {
    auto either = [&](const std::string& x) { return x == p.local_peer || x == p.conversation_peer; };
    return either(sender) && either(recipient) && (sender == p.conversation_peer || recipient == p.conversation_peer);
}

// Looks up sender and recipient for the ids that are stored. An id missing from the map has no
// row, which apply_changes takes to mean that the message is new.
std::expected<std::map<std::string, StoredMessage>, std::string> existing_messages(sqlite3* db,
                                                                                 const std::vector<std::string>& ids) {
    std::map<std::string, StoredMessage> out;
    if (ids.empty()) return out;
    auto st = sql::Stmt::prepare(db, "SELECT id, sender_peer_id, recipient_peer_id FROM messages WHERE id IN (" +
                                         q::placeholders(1, ids.size()) + ")");
    if (!st) return std::unexpected("failed to prepare existing-ids query: " + st.error());
    if (auto b = q::bind_texts(*st, 1, ids); !b) return std::unexpected("existing-ids query failed: " + b.error());
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return std::unexpected((first ? "existing-ids query failed: " : "existing-ids read failed: ") + more.error());
        if (!*more) return out;
        auto id = q::text_col(*st, 0);
        auto sender = q::text_col(*st, 1);
        auto recipient = q::text_col(*st, 2);
        if (!id) return std::unexpected("existing-ids read failed: " + id.error());
        if (!sender) return std::unexpected("existing-ids read failed: " + sender.error());
        if (!recipient) return std::unexpected("existing-ids read failed: " + recipient.error());
        out[*id] = StoredMessage{*sender, *recipient};
    }
}

// Deletes the rows among `ids` that are not of the scope's conversation.
std::expected<int64_t, std::string> purge(sqlite3* db, const std::vector<std::string>& ids, const PurgeScope& p) {
    if (ids.empty()) return 0;
    // Plain ? marks are numbered from left to right, so the ids take 1 to n and the six scope
    // values follow. With three ids, `at` is 4 and the scope fills 4 to 9, in the order in which
    // the SQL names the peers.
    std::string marks;
    for (size_t k = 0; k < ids.size(); ++k) marks += k ? ",?" : "?";
    const std::string text = "DELETE FROM messages WHERE id IN (" + marks + ") AND NOT (\n" +
                             "            sender_peer_id IN (?, ?) AND recipient_peer_id IN (?, ?)\n" +
                             "            AND (sender_peer_id = ? OR recipient_peer_id = ?))";
    auto n = q::execute(db, text, [&](sql::Stmt& s) -> q::Done {
        TRY_VOID(q::bind_texts(s, 1, ids));
        const int at = static_cast<int>(ids.size()) + 1;
        const std::string* rest[] = {&p.local_peer, &p.conversation_peer, &p.local_peer,
                                     &p.conversation_peer, &p.conversation_peer, &p.conversation_peer};
        for (int k = 0; k < 6; ++k) TRY_VOID(q::bind_text(s, at + k, *rest[k]));
        return {};
    });
    if (!n) return std::unexpected("purge unbound messages failed: " + n.error());
    return *n;
}

// The columns of a message that say whose conversation it is.
bool is_identity_column(const std::string& cid) {
    return cid == "id" || cid == "sender_peer_id" || cid == "recipient_peer_id";
}

// Inserts the changes in the given order and returns the highest db_version with the number of
// rows purged. With a scope, changes to messages are filtered before the insert by what was stored
// earlier, and the messages are checked again afterwards by what they turned out to be.
Result<Json> apply_changes(std::shared_ptr<DbState> state, std::vector<CrChange> changes,
                           std::optional<PurgeScope> scope) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();

    // Message ids of the changes, and the stored rows among them before the apply.
    std::vector<std::optional<std::string>> ids(changes.size());
    // Unique ids, so a message with many changed columns takes one placeholder. `ids` stays
    // parallel to `changes` and is filled only when there is a scope.
    std::vector<std::string> candidates;
    std::map<std::string, StoredMessage> before;
    if (scope) {
        std::set<std::string> unique;
        for (size_t k = 0; k < changes.size(); ++k) {
            if (changes[k].table != "messages") continue;
            ids[k] = message_id_of_pk(changes[k].pk);
            if (ids[k]) unique.insert(*ids[k]);
        }
        candidates.assign(unique.begin(), unique.end());
        // Must be read before the first insert. Afterwards a new message couldn't be told from an
        // old one, and the owner of a row would be judged by values the changes themselves had
        // set.
        TRY(rows, existing_messages(db, candidates));
        before = std::move(rows);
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
    // Ends the transaction on the error paths: it commits first and then reports the given error.
    // A failed commit is reported only if there is no earlier error, so the original cause isn't
    // hidden.
    auto finish = [&](std::optional<std::string> error) -> Result<Json> {
        if (auto c = tx->commit(); !c && !error) error = "failed to apply change: " + c.error();
        if (error) return fail(*error);
        return Json(nullptr);
    };

    // Rows the purge looks at afterwards: those that arrived new, and stored
    // rows of the conversation. A stored row of another conversation was
    // left alone and stays so.
    auto purge_ids = [&]() {
        std::vector<std::string> out;
        for (const auto& id : candidates) {
            auto it = before.find(id);
            if (it == before.end() || in_conversation(it->second.sender, it->second.recipient, *scope)) out.push_back(id);
        }
        return out;
    };

    bool touched_contacts = false;
    for (size_t k = 0; k < changes.size(); ++k) {
        const CrChange& c = changes[k];
        if (c.table == "contacts" || c.table == "deleted_contacts") touched_contacts = true;
        if (scope && c.table == "messages") {
            // Without a readable id, nothing can tell which conversation the change belongs to.
            if (!ids[k]) continue;
            // `before` isn't updated in this loop, so every column of a message that arrives in
            // this set passes, including sender and recipient. Those rows are judged by the purge
            // once they are complete.
            auto it = before.find(*ids[k]);
            if (it != before.end()) {
                // A contact may change only its own stored messages, and never
                // what conversation they belong to.
                if (!in_conversation(it->second.sender, it->second.recipient, *scope)) continue;
                // With local L and peer P, a change to a stored L to P message is skipped. One to
                // a stored P to L message passes, unless it touches the id, sender or recipient.
                if (it->second.sender != scope->conversation_peer || is_identity_column(c.cid)) continue;
            }
        }
        // Rebinds all nine parameters each time, because a reset keeps the old values and a
        // skipped one would carry over from the previous change.
        auto bound = [&]() -> q::Done {
            TRY_VOID(q::bind_text(*insert, 1, c.table));
            TRY_VOID(q::bind_text(*insert, 2, c.pk));
            TRY_VOID(q::bind_text(*insert, 3, c.cid));
            TRY_VOID(bind_tagged(*insert, 4, c.val));
            TRY_VOID(q::bind_int(*insert, 5, c.col_version));
            TRY_VOID(q::bind_int(*insert, 6, c.db_version));
            TRY_VOID(q::bind_text(*insert, 7, c.site_id));
            TRY_VOID(q::bind_int(*insert, 8, c.cl));
            return q::bind_int(*insert, 9, c.seq);
        }();
        auto ran = bound ? insert->run() : q::Done(std::unexpected(bound.error()));
        // Runs after success and failure alike: SQLite refuses to bind to a statement that has
        // been stepped and not reset.
        sqlite3_reset(insert->raw());
        if (!ran) {
            // The changes before the failure will be committed, so new rows outside the
            // conversation have to go now. The result is dropped to let the insert's error be the
            // one reported.
            if (scope) (void)purge(db, purge_ids(), *scope);
            return finish("failed to apply change: " + ran.error());
        }
    }

    // The changes may have brought back a message that has a tombstone, so this runs after all the
    // inserts, with or without a scope.
    if (auto r = sql::exec(db, "DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)"); !r)
        return finish("blocklist cleanup failed: " + r.error());
    // A contact goes if it was added no later than its tombstone: deleted at 100, one added at 100
    // is removed and one added again at 101 stays. A new row in either table can create such a
    // pair, so both set the flag.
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
    if (scope) {
        auto n = purge(db, purge_ids(), *scope);
        if (!n) return finish(n.error());
        purged = *n;
    }
    // Commits directly rather than through `finish`, because success still has the version to read
    // and return.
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

// ---- site id and progress ----

Result<Json> get_site_id(std::shared_ptr<DbState> state) {
    // Returns the site id as hex, the form that get_changes_since expects for peerSiteId. The SQL
    // function comes from the cr-sqlite extension, so it must be loaded on this connection.
    TRY(lock, lock_db(*state));
    auto st = sql::Stmt::prepare((*lock).get(), "SELECT hex(crsql_site_id())");
    if (!st) return fail("failed to prepare site_id query: " + st.error());
    auto row = st->step();
    if (!row) return fail("failed to get site_id: " + row.error());
    if (!*row) return fail("failed to get site_id: Query returned no rows");
    auto text = q::text_col(*st, 0);
    if (!text) return fail("failed to get site_id: " + text.error());
    return Json(*text);
}

// Returns the saved progress of all peers, or an empty array when there is none. One row with a
// column of the wrong type fails the whole call, not just that row.
Result<Json> get_cr_sync_states(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto st = sql::Stmt::prepare((*lock).get(), "SELECT peer_id, site_id, last_seen_version FROM cr_sync_state");
    if (!st) return fail("prepare failed: " + st.error());
    Json out = Json::array();
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return fail((first ? "query failed: " : "row read failed: ") + more.error());
        if (!*more) return out;
        auto peer = q::text_col(*st, 0);
        auto site = q::text_col(*st, 1);
        auto seen = q::int_col(*st, 2);
        if (!peer) return fail("row read failed: " + peer.error());
        if (!site) return fail("row read failed: " + site.error());
        if (!seen) return fail("row read failed: " + seen.error());
        Json j = Json::object();
        j["peerId"] = *peer;
        j["siteId"] = *site;
        j["lastSeenVersion"] = *seen;
        out.push_back(std::move(j));
    }
}

// Stores the version as given, without comparing it to an earlier one, so it is up to the caller
// not to move a peer's progress backwards.
Result<Json> save_cr_sync_state(std::shared_ptr<DbState> state, std::string peer, std::string site, int64_t seen) {
    TRY(lock, lock_db(*state));
    auto done = q::execute((*lock).get(),
                           "INSERT OR REPLACE INTO cr_sync_state (peer_id, site_id, last_seen_version) VALUES (?1, ?2, ?3)",
                           [&](sql::Stmt& s) -> q::Done {
                               TRY_VOID(q::bind_text(s, 1, peer));
                               TRY_VOID(q::bind_text(s, 2, site));
                               return q::bind_int(s, 3, seen);
                           });
    if (!done) return fail("save cr sync state failed: " + done.error());
    return Json(nullptr);
}

}  // namespace

// Ties each command name to its handler. The argument descriptions stand in the order of the
// handler's parameters, so a parameter that is added or moved must be changed in both places.
std::vector<Command> sync_commands() {
    return {
        command("db_get_changes_since", Mode::Sync, get_changes_since, in::state<DbState>("state"),
                in::str("peerSiteId"), in::i64("sinceVersion"), in::opt_strings("tables")),
        command("db_apply_changes", Mode::Sync, apply_changes, in::state<DbState>("state"),
                in::records<CrChange>("changes", kChangeFields, parse_change),
                in::opt_record<PurgeScope>("purgeScope", kScopeFields, parse_scope)),
        command("db_get_site_id", Mode::Sync, get_site_id, in::state<DbState>("state")),
        command("db_get_cr_sync_states", Mode::Sync, get_cr_sync_states, in::state<DbState>("state")),
        command("db_save_cr_sync_state", Mode::Sync, save_cr_sync_state, in::state<DbState>("state"),
                in::str("peerId"), in::str("siteId"), in::i64("lastSeenVersion")),
    };
}

}  // namespace db
