// Apply: change rows made elsewhere go into this database. Under a
// conversation scope (changes from a contact rather than an own device) only
// the rows of that one conversation may change, and only as its sender may
// change them.
#include "db/row_owner.h"
#include "db/sync.h"

#include "base/hex.h"
#include "base/utf8.h"
#include "crdt/change_batch.h"
#include "crdt/packed_key.h"
#include "db/change.h"
#include "db/change_fit.h"
#include "db/connection.h"
#include "db/contacts.h"
#include "db/messages.h"
#include "db/query_support.h"
#include "identity/crypto_commands.h"
#include "store_schema.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace db::sync {

std::optional<std::string> message_id_of_key(std::string_view packed) {
    auto id = crdt::single_text_key(packed);
    if (!id || !utf8::is_valid(*id)) return std::nullopt;
    return id;
}

std::optional<std::string> message_id_of_pk(std::string_view pk) {
    std::string packed;
    if (!crdt::blob_from_hex_literal(pk, packed)) return std::nullopt;
    return message_id_of_key(packed);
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
    // This device holds the conversation: a message of the user's to the
    // contact that is no copy of the contact's.
    bool held = false;
};

// The bounds of what a contact gives (the declaration's): a column of this
// system's id form holds a ULID, and a time that orders or dates the
// message, the id's own included, lies at most `ahead_ms` past now.
bool is_ulid(std::string_view id) {
    static constexpr std::string_view kDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    if (id.size() != 26 || id[0] < '0' || id[0] > '7') return false;
    return id.find_first_not_of(kDigits) == std::string_view::npos;
}
int64_t ulid_time(std::string_view id) {
    static constexpr std::string_view kDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    int64_t t = 0;
    for (char ch : id.substr(0, 10)) t = t * 32 + static_cast<int64_t>(kDigits.find(ch));
    return t;
}
struct Bounds {
    int64_t latest;  // the latest time a row may name

    static Bounds now() {
        return Bounds{wall_clock::now_millis() + store_schema::replicated_table("messages")->ahead_ms};
    }
    // Whether message `id` keeps to them.
    bool id_within(std::string_view id) const {
        const store_schema::Column* key = store_schema::message_column("id");
        return !key || !key->ulid || (is_ulid(id) && ulid_time(id) <= latest);
    }
    // Whether change `c` keeps to them: a time, or none at all.
    bool change_within(const crdt::Change& c) const {
        const store_schema::Column* column = store_schema::message_column(c.cid);
        return !column || !column->arrival_bound || c.cl % 2 == 0 || c.val.type != crdt::kInteger || c.val.i <= latest;
    }
};

// The column that marks a row as a contact's copy (the declaration's).
const store_schema::Column* copy_mark() {
    for (const store_schema::Column& c : *store_schema::replicated_table("messages"))
        if (c.marks_copy) return &c;
    return nullptr;
}

Result<bool> holds_conversation(sqlite3* db, const PurgeScope& p) {
    const store_schema::Column* mark = copy_mark();
    auto st = sql::Stmt::prepare(db, std::string("SELECT EXISTS (SELECT 1 FROM messages WHERE sender_peer_id = ?1 AND"
                                                 " recipient_peer_id = ?2") +
                                         (mark ? std::string(" AND ") + mark->name + " = ''" : std::string()) + ")");
    if (!st) return fail("failed to prepare conversation check: " + st.error());
    st->bind(1, p.local_peer).bind(2, p.conversation_peer);
    auto row = st->step();
    if (!row || !*row) return fail("conversation check failed: " + (row ? std::string("no row") : row.error()));
    return st->column_int(0) != 0;
}

Result<ScopeView> view_before_apply(sqlite3* db, const std::vector<crdt::Change>& changes, PurgeScope scope) {
    ScopeView v{std::move(scope), std::vector<std::optional<std::string>>(changes.size()), {}, {}};
    std::set<std::string> unique;
    for (size_t k = 0; k < changes.size(); ++k) {
        if (changes[k].table != "messages") continue;
        v.ids[k] = message_id_of_key(changes[k].pk);
        if (v.ids[k]) unique.insert(*v.ids[k]);
    }
    v.candidates.assign(unique.begin(), unique.end());
    TRY(rows, existing_messages(db, v.candidates));
    v.before = std::move(rows);
    TRY(held, holds_conversation(db, v.scope));
    v.held = held;
    return v;
}

// Why a row or a change was refused, as the window logs it.
namespace refusal {
constexpr const char* kOutOfConversation = "out of its conversation";
constexpr const char* kKind = "of a kind only the user's own devices write";
constexpr const char* kUnsealed = "in the user's name without the pair's seal";
constexpr const char* kHeld = "in the user's name in a conversation this device holds";
constexpr const char* kBounds = "an id or a time past what this system gives";
constexpr const char* kNeverHeld = "a deletion of a message it was never sent";
constexpr const char* kUnfit = "a value that does not fit its column";
constexpr const char* kNotItsRow = "a change to a message it may not change";
constexpr const char* kOwnColumn = "a column only the user's own devices write";
constexpr const char* kNoMessage = "a change that names no message";
}  // namespace refusal

// The conversation-scope filter: whether change `k` may go in. Only message
// changes do, each naming its message by a key the extension reads as that
// message, and none of a column kept among the user's own devices (a contact
// is never sent them and gives none); one to a message stored before must be
// to a message of the conversation that the contact sent, and write only a
// column the declaration lets a contact set. The extension's own markers of
// a row (its creation, its deletion) are no column and are left to it.
// Changes of new messages go in and are judged by the row they leave (see
// `RowRun`).
// Gives why it may not, or nullptr when it may.
const char* out_of_scope(const ScopeView& v, size_t k, const crdt::Change& c) {
    if (c.table != "messages" || !v.ids[k]) return refusal::kNoMessage;
    const store_schema::Column* column = store_schema::message_column(c.cid);
    if (column && column->own_device) return refusal::kOwnColumn;
    auto it = v.before.find(*v.ids[k]);
    if (it == v.before.end()) return nullptr;
    const StoredMessage& m = it->second;
    const bool may = in_conversation(m.sender, m.recipient, v.scope) && m.sender == v.scope.conversation_peer &&
                     (!column || column->contact_sets);
    return may ? nullptr : refusal::kNotItsRow;
}


// The refusals of one apply by reason: rows of a contact's new messages, and
// single changes (a value that does not fit, a change to a row the contact
// may not change).
using Refusals = std::map<std::string, int64_t>;

// The pair's key, when the identity is loaded: the local identity and the
// contact's X25519 key.
struct PairKey {
    const Identity* local = nullptr;
    crypto::Bytes remote;
};

// A row the contact brought that was not here before stays only as what the
// contact could hold: a row of the conversation of a kind a contact may send
// (a text, a file offer: call and share records, in either name, stay among
// the user's own devices, and a type not declared is none a contact may
// give), and, in the user's own name, only what the user could have sent it:
// a record of a kind a contact may give back sealed with the pair's key.
// Such a row of the user's comes in only while this device holds none of
// the conversation (it restores it, as a profile made anew or one that lost
// it): where the user's own messages are, one the contact hands over is one
// the user never wrote. What the contact wrote in its own name is as
// trustworthy as the contact.
// Changes that `wrote` something and left no row made a deletion of a row
// never held here, which a contact never sends (it is sent only rows it
// holds): such a clock would delete the row when it comes from an own device.
// Gives why the row may not stay, or nullptr when it may.
Result<const char*> new_row_refusal(sqlite3* db, const std::string& id, const PurgeScope& p, bool held, const PairKey& pair,
                                    bool wrote) {
    auto st = sql::Stmt::prepare(db, "SELECT sender_peer_id, recipient_peer_id, message_type, encrypted, body FROM messages"
                                     " WHERE id = ?1");
    if (!st) return fail("failed to prepare new-row check: " + st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail("new-row check failed: " + row.error());
    if (!*row) return wrote ? refusal::kNeverHeld : nullptr;
    if (!Bounds::now().id_within(id)) return refusal::kBounds;
    const std::string sender = st->column_text(0), recipient = st->column_text(1), type = st->column_text(2);
    if (!in_conversation(sender, recipient, p)) return refusal::kOutOfConversation;
    const store_schema::MessageKind* kind = store_schema::message_kind(type);
    if (!kind || !kind->from_contacts) return refusal::kKind;
    if (sender != p.local_peer) return nullptr;
    if (held) return refusal::kHeld;
    if (!kind->given_back || st->column_type(3) != SQLITE_INTEGER || st->column_int(3) != 1) return refusal::kUnsealed;
    if (!pair.local || st->column_type(4) != SQLITE_TEXT) return refusal::kUnsealed;
    auto envelope = hex::decode(st->column_text(4));
    const bool opens = envelope && identity::open_for_peer(*pair.local, pair.remote, p.conversation_peer, *envelope).has_value();
    return opens ? nullptr : refusal::kUnsealed;
}

// The changes of one new message that follow each other in a set: they go
// in inside a savepoint, and the row they leave is judged once they are in.
// A row that may not stay is undone whole, clocks included, so that nothing
// of it is recorded here or goes on to the own devices.
class RowRun {
public:
    explicit RowRun(sqlite3* db) : db_(db) {}
    const std::optional<std::string>& id() const { return id_; }

    Result<void> open(const std::string& id) {
        if (auto r = sql::exec(db_, "SAVEPOINT scope_row"); !r) return fail("failed to apply change: " + r.error());
        id_ = id;
        written_at_open_ = sqlite3_total_changes64(db_);
        return {};
    }
    // Keeps or undoes the open run; `refused` gets the id of an undone one,
    // `why` its reason.
    Result<void> close(const PurgeScope& p, bool held, const PairKey& pair, std::set<std::string>& refused, Refusals& why) {
        if (!id_) return {};
        // The merge's own writes (base row, clocks) are counted.
        const bool wrote = sqlite3_total_changes64(db_) > written_at_open_;
        auto refusal = new_row_refusal(db_, *id_, p, held, pair, wrote);
        if (!refusal) {
            undo();
            return fail(refusal.error());
        }
        if (*refusal) {
            refused.insert(*id_);
            ++why[*refusal];
            return undo();
        }
        id_.reset();
        if (auto r = sql::exec(db_, "RELEASE scope_row"); !r) return fail("failed to apply change: " + r.error());
        return {};
    }
    Result<void> undo() {
        if (!id_) return {};
        id_.reset();
        if (auto r = sql::exec(db_, "ROLLBACK TO scope_row; RELEASE scope_row"); !r)
            return fail("failed to apply change: " + r.error());
        return {};
    }

private:
    sqlite3* db_;
    std::optional<std::string> id_;
    int64_t written_at_open_ = 0;
};

// The changes refused because a value does not fit its column, with one
// line on standard error for each column the first time it refuses one (the
// value itself is never logged: it may be a secret).
struct Unfit {
    int64_t count = 0;
    std::set<std::string_view> logged;
    // The key last judged and its verdict: a row's changes follow each
    // other, and its key is unpacked once for all of them.
    std::string table, pk;
    std::optional<std::string_view> key_verdict;
    bool judged = false;

    // Whether change `m` is refused.
    bool refuses(const crdt::Change& m) {
        if (!judged || m.pk != pk || m.table != table) {
            key_verdict = unfit_key_column(m.table, m.pk);
            table = m.table;
            pk = m.pk;
            judged = true;
        }
        auto column = key_verdict ? key_verdict : unfit_value_column(m);
        if (!column) return false;
        ++count;
        if (logged.insert(*column).second) {
            std::fprintf(stderr, "[db] change refused: %.*s does not fit its column\n", static_cast<int>(column->size()),
                         column->data());
            std::fflush(stderr);
        }
        return true;
    }
};

// What the live path lets a peer's file offers through at: 10 in a window of
// 1000 ms, a window opening with the first offer after the last one closed
// (the "file-offer" rate of the peer limits). One second of the clock then
// holds at most two windows' worth. Parts from a contact may add no more new
// offers of one sender to the conversation in one second of this device's
// clock, counted as they arrive over every part of that second: the offers'
// own times are the contact's to write, and a burst that the live path would
// have dropped does not come in by change sync, however its times are spread.
// An offer over the bound is held back, not refused: it leaves nothing here,
// and the apply names the lowest version it held back, from which the asker
// asks again once the second has turned (an honest history restored from a
// contact holds any number of offers).
constexpr int64_t kOffersPerWindow = 10;
constexpr int64_t kOffersPerSecond = 2 * kOffersPerWindow;

struct OfferBound {
    Guarded<OfferArrivals>& arrivals;
    std::string contact;

    // Whether the new row `id`, merged but not yet kept, stays within the
    // bound; counts it when it is an offer that does.
    Result<bool> admit(sqlite3* db, const std::string& id) {
        auto st = sql::Stmt::prepare(db, "SELECT sender_peer_id, message_type FROM messages WHERE id = ?1");
        if (!st) return fail("failed to prepare offer bound: " + st.error());
        st->bind(1, id);
        auto row = st->step();
        if (!row) return fail("offer bound failed: " + row.error());
        if (!*row || st->column_text(1) != "file-offer") return true;
        auto taken = arrivals.lock();
        if (!taken) return fail("offer bound failed: " + taken.error());
        const int64_t second = wall_clock::now_millis() / 1000;
        if ((*taken)->second != second) {
            (*taken)->taken.clear();
            (*taken)->second = second;
        }
        int64_t& n = (*taken)->taken[{contact, st->column_text(0)}];
        if (n >= kOffersPerSecond) return false;
        ++n;
        return true;
    }
};

// The peer ids of the stored contacts.
Result<std::set<std::string>> contact_peers(sqlite3* db) {
    auto st = sql::Stmt::prepare(db, "SELECT peer_id FROM contacts");
    if (!st) return fail(st.error());
    std::set<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        out.insert(st->column_text(0));
    }
}

// Ends the folder grants of every contact of `before` that is gone: a
// removal that came by sync (the row's deletion, or a tombstone's clean-up)
// ends what the peer was given, as a removal made here does.
Result<void> revoke_grants_of_removed(sqlite3* db, const std::set<std::string>& before) {
    TRY(after, contact_peers(db));
    for (const auto& peer : before)
        if (!after.count(peer))
            if (auto r = revoke_share_grants_of(db, peer); !r) return fail(r.error());
    return {};
}

Result<Json> apply_changes(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state,
                           std::vector<crdt::Change> changes, std::optional<PurgeScope> scope) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    TRY_VOID(tell_row_owner(*state->db, db, *id_state));

    std::optional<ScopeView> view;
    // Held to the end of the call: the user's own rows from a contact are
    // checked against the pair's key. Without a loaded identity none of them
    // can be, and none stays.
    std::optional<identity::IdentityLock> id_lock;
    PairKey pair;
    if (scope) {
        TRY(v, view_before_apply(db, changes, std::move(*scope)));
        view = std::move(v);
        if (auto held = identity::lock_loaded(*id_state)) {
            auto remote = identity::x25519_key_of_peer(view->scope.conversation_peer);
            if (remote && (**held)->peer_id() == view->scope.local_peer) {
                id_lock.emplace(std::move(*held));
                pair = PairKey{&***id_lock, std::move(*remote)};
            }
        }
    }

    // The extension merges a row's changes that follow each other together.
    auto merge = sql::Stmt::prepare(db, "SELECT crsql_merge_changes(?1)");
    if (!merge) return fail("failed to prepare apply changes: " + merge.error());
    // What a contact gives goes in as its copy, below what any own device
    // holds (see the extension's merge): a row that no own device holds is
    // restored, and one that an own device holds stays as that device has
    // it, on every own device, whichever of them took in the copy first.
    auto merge_batch = [&](const crdt::Change* first, size_t count) -> Result<void> {
        if (count == 0) return {};
        crdt::ChangeBatch b{first, count};
        b.from_contact = view.has_value();
        merge->bind_pointer(1, &b, crdt::kChangeBatchType);
        auto ran = merge->run();
        merge->reset();
        if (!ran) return fail(ran.error());
        return {};
    };

    // One transaction for the whole set: a commit per change would stall the
    // window on a large catch-up. What went in before a failure is still
    // committed, cleaned up as a whole set is. The commit waits for no disk
    // sync of its own: how far the set got is saved by a later, synced
    // commit (the sync state), which takes this one to the disk with it; a
    // power loss before that loses both together, and the changes are asked
    // for again.
    auto unsynced = q::UnsyncedCommits::begin(db);
    if (!unsynced) return fail("failed to apply change: " + unsynced.error());
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("failed to apply change: " + tx.error());

    // The contacts before the apply, when it may remove some: only an own
    // device's set changes the contact list.
    std::optional<std::set<std::string>> contacts_before;
    if (!view)
        for (const crdt::Change& c : changes)
            if (c.table == "contacts" || c.table == "deleted_contacts") {
                auto peers = contact_peers(db);
                if (!peers) return fail("contact lookup failed: " + peers.error());
                contacts_before = std::move(*peers);
                break;
            }

    // The clean-ups of what went in, run whether or not the whole set did: a
    // message deleted here that came back (the same id of another sender is
    // another message, and stays), and contacts a tombstone
    // removed, whose folder grants end with them.
    auto clean_up = [&]() -> std::optional<std::string> {
        if (auto r = sql::exec(db, "DELETE FROM messages WHERE EXISTS (SELECT 1 FROM deleted_messages d WHERE d.id = messages.id"
                                   " AND (d.sender_peer_id = '' OR d.sender_peer_id = messages.sender_peer_id))");
            !r)
            return "blocklist cleanup failed: " + r.error();
        if (!contacts_before) return std::nullopt;
        if (auto r = sql::exec(db,
                               "DELETE FROM contacts WHERE peer_id IN (\n"
                               "            SELECT c.peer_id FROM contacts c\n"
                               "            JOIN deleted_contacts dc ON dc.peer_id = c.peer_id\n"
                               "            WHERE c.added_at <= dc.deleted_at\n"
                               "        )");
            !r)
            return "contact tombstone cleanup failed: " + r.error();
        if (auto r = revoke_grants_of_removed(db, *contacts_before); !r) return "contact tombstone cleanup failed: " + r.error();
        return std::nullopt;
    };
    // Ends the call: what went in is cleaned up and committed; the first
    // failure is the call's.
    auto finish = [&](std::optional<std::string> error) -> Result<void> {
        if (auto c = clean_up(); c && !error) error = c;
        if (auto c = tx->commit(); !c && !error) error = "failed to apply change: " + c.error();
        if (error) return fail(*error);
        return {};
    };

    RowRun run(db);
    std::set<std::string> refused;
    Refusals why;
    Unfit unfit;
    // Under a scope: the new messages refused whole for a value, whose later
    // changes in the set are passed over too.
    std::set<std::string> unfit_rows;
    OfferBound offers{state->offer_arrivals, view ? view->scope.conversation_peer : std::string()};
    // The lowest version of the changes of the offers held back.
    std::optional<int64_t> held_from;
    // Without a scope the changes that fit go in together, moved up in
    // place over the refused ones (`kept` of them); under one, a message's
    // changes at a time.
    std::vector<crdt::Change> batch;
    // Closes the run of a new message, whose changes `batch` holds (merged):
    // judged by the offer bound, then as `RowRun` judges it.
    auto close_run = [&]() -> Result<void> {
        if (run.id()) {
            auto within = offers.admit(db, *run.id());
            if (!within) {
                (void)run.undo();
                return fail(within.error());
            }
            if (!*within) {
                for (const crdt::Change& c : batch) held_from = std::min(held_from.value_or(c.db_version), c.db_version);
                return run.undo();
            }
        }
        return run.close(view->scope, view->held, pair, refused, why);
    };
    if (view) batch.reserve(16);
    size_t kept = 0;
    std::optional<std::string> batch_id;  // under a scope: the message of the batch
    std::optional<std::string> failed;
    const Bounds bounds = Bounds::now();
    // A new message from the contact is the contact's copy, and says so in
    // the column that marks one (which the contact never writes itself).
    const store_schema::Column* mark = copy_mark();
    auto mark_copy = [&]() {
        if (!mark || !batch_id || run.id() != batch_id) return;
        auto live = std::find_if(batch.begin(), batch.end(), [](const crdt::Change& c) { return c.cl % 2 == 1; });
        if (live == batch.end()) return;
        crdt::Change m = *live;
        m.cid = mark->name;
        m.val = crdt::Value::text(view->scope.conversation_peer);
        m.col_version = 1;
        m.seq = batch.back().seq + 1;
        batch.push_back(std::move(m));
    };
    for (size_t k = 0; k < changes.size() && !failed; ++k) {
        crdt::Change& c = changes[k];
        if (!view) {
            if (unfit.refuses(c)) continue;
            if (kept != k) changes[kept] = std::move(c);
            ++kept;
            continue;
        }
        if (const char* why_not = out_of_scope(*view, k, c)) {
            ++why[why_not];
            continue;
        }
        const std::string& id = *view->ids[k];
        if (unfit_rows.count(id)) continue;
        if (batch_id != id) {
            // The changes of the message before go in, judged when it is new.
            mark_copy();
            if (auto r = merge_batch(batch.data(), batch.size()); !r) {
                (void)run.undo();
                failed = "failed to apply change: " + r.error();
                break;
            }
            if (auto r = close_run(); !r) {
                failed = r.error();
                break;
            }
            batch.clear();
            batch_id = id;
            if (!view->before.count(id))
                if (auto r = run.open(id); !r) {
                    failed = r.error();
                    break;
                }
        }
        const bool beyond = !bounds.change_within(c);
        if (beyond) ++why[refusal::kBounds];
        if (beyond || unfit.refuses(c)) {
            // A new message from a contact goes in whole or not at all: its
            // changes so far (none merged yet) are dropped with it.
            if (run.id() == batch_id) {
                batch.clear();
                if (auto r = run.undo(); !r) {
                    failed = r.error();
                    break;
                }
                refused.insert(*batch_id);
                unfit_rows.insert(*batch_id);
            }
            continue;
        }
        batch.push_back(std::move(c));
    }
    if (!failed) {
        if (view) mark_copy();
        if (auto r = view ? merge_batch(batch.data(), batch.size()) : merge_batch(changes.data(), kept); !r) {
            // The new message the failing change was part of is undone.
            (void)run.undo();
            failed = "failed to apply change: " + r.error();
        } else if (view) {
            if (auto c = close_run(); !c) failed = c.error();
        }
    }
    TRY_VOID(finish(failed));

    auto version = sql::Stmt::prepare(db, "SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes");
    if (!version) return fail("failed to get db_version: " + version.error());
    auto row = version->step();
    if (!row || !*row) return fail("failed to get db_version: " + (row ? std::string("no row") : row.error()));
    if (unfit.count > 0) why[refusal::kUnfit] += unfit.count;
    Json out = Json::object();
    out["dbVersion"] = version->column_int(0);
    out["purged"] = static_cast<int64_t>(refused.size());
    out["refused"] = unfit.count;
    Json by = Json::object();
    for (const auto& [reason, n] : why) by[reason] = n;
    out["refusedBy"] = std::move(by);
    if (held_from) out["heldVersion"] = *held_from;
    return out;
}

// The value a column takes where a record names none: its declared default.
crdt::Value default_of(const store_schema::Column& c) {
    const std::string_view d = c.sql_default;
    if (d.size() >= 2 && d.front() == '\'') return crdt::Value::text(std::string(d.substr(1, d.size() - 2)));
    crdt::Value v;
    v.type = crdt::kInteger;
    v.i = d.empty() ? 0 : std::stoll(std::string(d));
    return v;
}
crdt::Value value_of(const std::string& s) { return crdt::Value::text(s); }
crdt::Value value_of(int64_t n) {
    crdt::Value v;
    v.type = crdt::kInteger;
    v.i = n;
    return v;
}
crdt::Value value_of(bool b) { return value_of(static_cast<int64_t>(b ? 1 : 0)); }

// The records of a contact's message-sync answer as the changes its change
// sync would give of them: per record a new row's changes (its sentinel,
// then each column a contact gives, those the record leaves out at their
// defaults), all at version 1 of an origin that stands for the contact's
// answers. They go in as that sync's changes go, under the conversation's
// scope: what a contact may not give by one way it may not give by the other.
std::vector<crdt::Change> changes_of_records(const std::vector<ChatMessagePayload>& records, const std::string& contact) {
    std::string site(16, '\0');
    const std::string label = "message sync answers of " + contact;
    crypto_generichash(reinterpret_cast<unsigned char*>(site.data()), site.size(),
                       reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, 0);
    std::vector<crdt::Change> out;
    int64_t version = 0;
    for (const ChatMessagePayload& r : records) {
        std::map<std::string_view, crdt::Value> given;
        ChatMessagePayload copy = r;
        store_schema::each_payload_field(copy, [&](const store_schema::Column& c, auto& member) { given[c.name] = value_of(member); });
        crdt::Change base;
        base.table = "messages";
        base.pk = crdt::pack_key({crdt::Value::text(r.id)});
        base.site = site;
        base.col_version = 1;
        base.db_version = ++version;
        base.cl = 1;
        base.cid = "-1";
        int64_t seq = 0;
        base.seq = seq++;
        out.push_back(base);
        for (const store_schema::Column& c : *store_schema::replicated_table("messages")) {
            if (c.key || c.own_device) continue;
            crdt::Change ch = base;
            ch.cid = c.name;
            auto at = given.find(c.name);
            ch.val = at != given.end() ? at->second : default_of(c);
            ch.seq = seq++;
            out.push_back(std::move(ch));
        }
    }
    return out;
}

Result<Json> take_contact_records(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state,
                                  std::vector<ChatMessagePayload> records, PurgeScope scope) {
    const std::string contact = scope.conversation_peer;
    return apply_changes(std::move(state), std::move(id_state), changes_of_records(records, contact), std::move(scope));
}

}  // namespace

std::vector<Command> apply_commands() {
    return {
        command("db_apply_changes", Mode::Sync, apply_changes, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::records<crdt::Change>("changes", kChangeFields, read_change, read_plain_change),
                in::opt_record<PurgeScope>("purgeScope", kScopeFields, parse_scope)),
        command("db_take_contact_records", Mode::Sync, take_contact_records, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::records<ChatMessagePayload>("records", kPayloadFields, read_payload),
                in::record<PurgeScope>("purgeScope", kScopeFields, parse_scope)),
    };
}

}  // namespace db::sync
