/*
 * Keeps the contact list in SQLite, with a contact's name, status and direction sealed into one
 * encrypted JSON document. Commands that seal or open documents start with identity_frame, which
 * holds both locks until they return. Writes pass through contact_document and seal into
 * encrypted_data and leave the plain text columns they set empty; reads come back through
 * sealed_col, open_document and member, or from the plain columns where is_encrypted is 0.
 * Removals leave a row in deleted_contacts, and merge_synced_contacts weighs its deleted_at
 * against added_at and compares updated_at between copies, so these three times decide which side
 * wins.
 */
#include "db/contacts.h"

#include "crypto/crypto.h"
#include "db/connection.h"
#include "db/query_support.h"
#include "identity/state.h"

#include <cstdio>
#include <functional>

namespace db {
namespace {

using crypto::Bytes;
using crypto::Key32;

// ---- records ----

// Reads the fields of a record: `read` is called with each field's index
// and value, for an object in the object's key order, for an array by
// position. Missing fields are reported afterwards in declaration order.
Result<std::vector<bool>> read_fields(const ArgJson& v, const char* record, const std::vector<const char*>& fields,
                                     const std::function<std::optional<std::string>(size_t, const ArgJson&)>& read) {
    std::vector<bool> seen(fields.size(), false);
    if (v.is_array()) {
        // An array carries no names, so its length must match exactly; otherwise a value could
        // land in the wrong field.
        if (v.size() != fields.size())
            return fail("invalid length " + std::to_string(v.size()) + ", expected struct " + record + " with " +
                        std::to_string(fields.size()) + " elements");
        for (size_t i = 0; i < fields.size(); ++i) {
            if (auto e = read(i, v[i])) return fail(*e);
            seen[i] = true;
        }
        return seen;
    }
    if (!v.is_object()) return fail("invalid type: " + arg::describe(v) + ", expected struct " + record);
    // A key that matches no field is passed over. A value that does not read ends the loop at
    // once, so it is reported ahead of a field that is missing altogether.
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (it.key() != fields[i]) continue;
            if (auto e = read(i, it.value())) return fail(*e);
            seen[i] = true;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return fail(std::string("missing field `") + fields[i] + "`");
    return seen;
}

// Turns a Result into the form read_fields expects from its callback: the error's text, or none on
// success. On an error `out` keeps what it held.
template <class T>
std::optional<std::string> take(Result<T> r, T& out) {
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
}

// ---- identity frame ----

struct Frame {
    // Both locks live as long as the frame, so a command holds them from its first line to its
    // return. Members are destroyed in reverse order, which lets go of the identity before the
    // connection.
    Guarded<sql::Conn>::Lock db;
    Guarded<std::optional<Identity>>::Lock identity;
    Key32 seed;
    sqlite3* conn() { return (*db).get(); }
};

// The connection lock first, the identity lock second (the only order in
// which both are held), and a copy of the seed for sealing and opening.
Result<Frame> identity_frame(DbState& db_state, IdentityState& id_state) {
    TRY(db, lock_db(db_state));
    auto id = id_state.inner.lock();
    if (!id) return fail("identity lock failed: " + id.error());
    // The lock can be had while no identity is present, so this check must come before the seed is
    // read through the optional.
    if (!(*id)->has_value()) return fail("Identity not unlocked");
    Key32 seed = (**id)->seed();
    return Frame{std::move(db), std::move(*id), std::move(seed)};
}

// ---- the stored row ----

Result<Bytes> blob_col(const sql::Stmt& s, int i) {
    // The storage class is checked first because SQLite converts on reading: a text column asked
    // for as a blob would give its bytes without an error.
    if (s.column_type(i) != SQLITE_BLOB) return fail(q::wrong_class(s, i, "BLOB"));
    return s.column_blob(i);
}

// The sealed document of an encrypted row; none while it has not come yet.
// The feed gives each column with the version that last changed it, so a
// catch-up cut where a version ends can bring a row whose document came in a
// later version: the column then holds its default, the empty text. What has
// not come reads as absent, and the row is whole once the rest arrives.
Result<std::optional<Bytes>> sealed_col(const sql::Stmt& s, int i) {
    // Only an empty text counts as not yet arrived. A NULL, a number or a text with content goes
    // on to blob_col and fails there as the wrong class.
    if (s.column_type(i) == SQLITE_TEXT && s.column_view(i).empty()) return std::optional<Bytes>();
    TRY(sealed, blob_col(s, i));
    return std::optional<Bytes>(std::move(sealed));
}

// Turns the parser's exception into an error result, so that one bad document costs its own row
// and does not unwind through the whole command.
Result<Json> parse_json(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        return fail(std::string(e.what()));
    }
}

// A member of the document when it is a string; otherwise the empty string.
std::string member(const Json& doc, const char* key) {
    // The check comes before find because a document can be valid JSON without being an object,
    // such as a number or an array. Such a document reads as if each member were empty.
    if (!doc.is_object()) return "";
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// Opens a sealed document; the error is the opening's or the JSON reader's
// text, told apart by `opened`.
struct Opened {
    // Together the two fields give three outcomes: false with an error when decryption failed,
    // true with an error when the decrypted text is not JSON, and true with a value when both
    // steps worked.
    bool opened = false;
    Result<Json> doc = fail(std::string());
};
Opened open_document(const Key32& seed, const Bytes& sealed) {
    Opened o;
    auto text = crypto::decrypt_contact_data(seed, sealed);
    if (!text) {
        o.doc = fail(text.error());
        return o;
    }
    o.opened = true;
    o.doc = parse_json(*text);
    return o;
}

// The four texts share one type, so the compiler cannot catch a swapped pair. The order is
// direction, display name, peer id, status, which differs from the order in which the commands
// take them.
Result<Bytes> seal(const Key32& seed, const std::string& direction,
                                       const std::string& display_name, const std::string& peer_id,
                                       const std::string& status) {
    return crypto::encrypt_contact_data(seed, contact_document(direction, display_name, peer_id, status));
}

// ---- commands ----

Result<Json> add_contact(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state,
                         std::string peer_id, std::string display_name, std::optional<std::string> status_arg,
                         std::optional<std::string> direction_arg) {
    TRY(frame, identity_frame(*db_state, *id_state));
    const int64_t now = wall_clock::now_millis();
    // A call without status or direction records a contact that this side added and that counts as
    // accepted.
    const std::string status = status_arg.value_or("accepted");
    const std::string direction = direction_arg.value_or("outgoing");
    TRY(sealed, seal(frame.seed, direction, display_name, peer_id, status));

    auto tx = q::Tx::begin(frame.conn());
    if (!tx) return fail("add contact tx failed: " + tx.error());
    // The upsert also serves a contact that is already there: its document is replaced whole and
    // nothing of the old one is kept. ?2 fills both added_at and updated_at, so adding again moves
    // added_at to now, and a tombstone merged later with an earlier deleted_at no longer removes
    // the contact.
    auto up = q::execute(frame.conn(),
                         "INSERT INTO contacts (peer_id, display_name, added_at, status, direction, encrypted_data, "
                         "is_encrypted, updated_at) VALUES (?1, '', ?2, '', '', ?3, 1, ?2) ON CONFLICT(peer_id) DO "
                         "UPDATE SET added_at = excluded.added_at, encrypted_data = excluded.encrypted_data, "
                         "is_encrypted = 1, display_name = '', status = '', direction = '', updated_at = "
                         "excluded.updated_at",
                         [&](sql::Stmt& s) {
                             s.bind(1, peer_id);
                             s.bind(2, now);
                             s.bind(3, sealed);
                         });
    if (!up) return fail("add contact failed: " + up.error());
    // The tombstone goes in the same transaction as the insert. Otherwise a failure between the
    // two could leave a peer both listed as a contact and recorded as deleted.
    auto clear = q::execute(frame.conn(), "DELETE FROM deleted_contacts WHERE peer_id = ?1",
                            [&](sql::Stmt& s) { s.bind(1, peer_id); });
    if (!clear) return fail("clear contact tombstone failed: " + clear.error());
    if (auto c = tx->commit(); !c) return fail("add contact commit failed: " + c.error());
    return Json(nullptr);
}

Result<Json> get_contacts(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state) {
    TRY(frame, identity_frame(*db_state, *id_state));
    auto stmt = sql::Stmt::prepare(frame.conn(),
                                   "SELECT peer_id, display_name, added_at, status, direction, encrypted_data, "
                                   "is_encrypted, updated_at FROM contacts ORDER BY added_at");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    Json out = Json::array();
    std::vector<q::Unreadable> skipped;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail("row read failed: " + more.error());
        if (!*more) break;
        // The row has three outcomes. An error means a column could not be read and puts the row
        // among the skipped ones; an empty optional means the document did not open and has been
        // logged here; a value goes into the list. None of them ends the loop, so one bad row does
        // not hide the other contacts.
        auto row = [&]() -> Result<std::optional<ContactRow>> {
            ContactRow r;
            TRY(peer_id, q::text_col(*stmt, 0));
            r.peer_id = std::move(peer_id);
            TRY(encrypted, q::i32_col(*stmt, 6));
            if (encrypted != 0) {
                TRY(sealed, sealed_col(*stmt, 5));
                // When the document has not come yet, the contact is still listed, with its peer
                // id and times but with an empty name, status and direction.
                if (sealed) {
                    Opened o = open_document(frame.seed, *sealed);
                    if (!o.doc) {
                        if (!o.opened)
                            std::fprintf(stderr, "[db] skipping undecryptable contact %s: %s\n", r.peer_id.c_str(),
                                         o.doc.error().c_str());
                        else
                            std::fprintf(stderr, "[db] skipping contact %s with invalid JSON: %s\n", r.peer_id.c_str(),
                                         o.doc.error().c_str());
                        return std::optional<ContactRow>{};
                    }
                    r.display_name = member(*o.doc, "display_name");
                    r.status = member(*o.doc, "status");
                    r.direction = member(*o.doc, "direction");
                }
            } else {
                TRY(name, q::text_col(*stmt, 1));
                TRY(status, q::text_col(*stmt, 3));
                TRY(direction, q::text_col(*stmt, 4));
                r.display_name = std::move(name);
                r.status = std::move(status);
                r.direction = std::move(direction);
            }
            // The times are plain columns in both kinds of row, which lets the list be sorted and
            // the merge compare copies without opening a document.
            TRY(added_at, q::int_col(*stmt, 2));
            TRY(updated_at, q::int_col(*stmt, 7));
            r.added_at = added_at;
            r.updated_at = updated_at;
            return std::optional<ContactRow>(std::move(r));
        }();
        // The entry is made from the statement while it still stands on this row, so it has to
        // happen before the next step().
        if (!row) skipped.push_back(q::unreadable_row(*stmt, 0, row.error()));
        else if (*row) out.push_back(to_json(**row));
    }
    q::report_unreadable(*db_state, "contact", skipped);
    return out;
}

// The two values an update keeps, read from the document or, for a legacy
// row, from the plain columns (lookup columns: kept0, kept1, encrypted_data,
// is_encrypted).
struct Kept {
    std::string first, second;
};
// The query and the keys must agree: columns 0 and 1 are the plain forms of first_key and
// second_key, column 2 is the document and column 3 the flag. A query that selects display_name
// and direction must therefore come with the keys "display_name" and "direction" in that order, or
// legacy and encrypted rows would give different answers.
Result<Kept> lookup_kept(Frame& frame, const char* sql_text, const std::string& peer_id,
                                             const char* first_key, const char* second_key) {
    auto stmt = sql::Stmt::prepare(frame.conn(), sql_text);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    auto kept = [&]() -> Result<Kept> {
        stmt->bind(1, peer_id);
        TRY(row, stmt->step());
        // An unknown peer is an error here, so an update stops before store_update, whose UPDATE
        // would match no row and still succeed.
        if (!row) return fail("Query returned no rows");
        TRY(encrypted, q::i32_col(*stmt, 3));
        if (encrypted != 0) {
            TRY(sealed, sealed_col(*stmt, 2));
            if (!sealed) return Kept{};
            Opened o = open_document(frame.seed, *sealed);
            // A document that does not open stops the update. Sealing a new one over it would
            // replace the values that were to be kept with empty ones.
            if (!o.doc) return fail((o.opened ? "Invalid contact JSON: " : "Failed to decrypt contact: ") + o.doc.error());
            return Kept{member(*o.doc, first_key), member(*o.doc, second_key)};
        }
        TRY(first, q::text_col(*stmt, 0));
        TRY(second, q::text_col(*stmt, 1));
        return Kept{std::move(first), std::move(second)};
    }();
    if (!kept) return fail("get contact failed: " + kept.error());
    return kept;
}

// Writes the new document and sets updated_at to now, so that merge_synced_contacts keeps this
// change against copies with the same or an earlier time. added_at stays as it was: an edit does
// not make the contact newer than a deletion, which is compared with added_at alone.
Result<void> store_update(Frame& frame, const std::string& peer_id, const Bytes& sealed,
                                              const char* error_prefix) {
    const int64_t now = wall_clock::now_millis();
    auto done = q::execute(frame.conn(),
                           "UPDATE contacts SET encrypted_data = ?2, is_encrypted = 1, status = '', display_name = "
                           "'', updated_at = ?3 WHERE peer_id = ?1",
                           [&](sql::Stmt& s) {
                               s.bind(1, peer_id);
                               s.bind(2, sealed);
                               s.bind(3, now);
                           });
    if (!done) return fail(error_prefix + done.error());
    return {};
}

Result<Json> update_contact_status(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state,
                                   std::string peer_id, std::string status) {
    TRY(frame, identity_frame(*db_state, *id_state));
    TRY(kept, lookup_kept(frame,
                          "SELECT display_name, direction, encrypted_data, is_encrypted FROM contacts WHERE peer_id = ?1",
                          peer_id, "display_name", "direction"));
    // Here kept.first is the display name and kept.second the direction, as the query lists them,
    // while seal wants the direction first.
    TRY(sealed, seal(frame.seed, kept.second, kept.first, peer_id, status));
    TRY_VOID(store_update(frame, peer_id, sealed, "update contact status failed: "));
    return Json(nullptr);
}

Result<Json> update_contact_display_name(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state,
                                         std::string peer_id, std::string display_name) {
    TRY(frame, identity_frame(*db_state, *id_state));
    TRY(kept, lookup_kept(frame,
                          "SELECT status, direction, encrypted_data, is_encrypted FROM contacts WHERE peer_id = ?1",
                          peer_id, "status", "direction"));
    // This lookup keeps other values than the status update does: kept.first is now the status and
    // kept.second the direction.
    TRY(sealed, seal(frame.seed, kept.second, display_name, peer_id, kept.first));
    TRY_VOID(store_update(frame, peer_id, sealed, "update contact display name failed: "));
    return Json(nullptr);
}

// Encrypted rows that no longer open (or hold no JSON), in query order.
Result<std::vector<std::string>> unreadable_rows(Frame& frame) {
    // The ids are gathered in full before repair_contacts writes, so no UPDATE runs on contacts
    // while this query is still stepping through it.
    TRY(stmt, sql::Stmt::prepare(frame.conn(), "SELECT peer_id, encrypted_data FROM contacts WHERE is_encrypted = 1"));
    std::vector<std::string> out;
    for (;;) {
        TRY(more, stmt.step());
        if (!more) return out;
        // A row that cannot be read is the list's to report, and a document
        // that has not come yet is not rebuilt over: it is on its way.
        auto peer_id = q::text_col(stmt, 0);
        auto sealed = sealed_col(stmt, 1);
        if (!peer_id || !sealed || !*sealed) continue;
        // Both failures count, a document that does not decrypt and one that decrypts to text that
        // is not JSON, since neither can be shown in the list.
        if (!open_document(frame.seed, **sealed).doc) out.push_back(std::move(*peer_id));
    }
}

// Rebuilds unreadable contacts from the name stored in known_keys and returns how many it rebuilt.
// Only the name is recovered; direction and status are set to "outgoing" and "accepted", whatever
// the lost document held. No transaction spans the loop, so rows rebuilt before an error stay
// rebuilt.
Result<Json> repair_contacts(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state) {
    TRY(frame, identity_frame(*db_state, *id_state));
    auto run = [&]() -> Result<uint32_t> {
        TRY(ids, unreadable_rows(frame));
        uint32_t repaired = 0;
        for (const auto& peer_id : ids) {
            TRY(stmt, sql::Stmt::prepare(frame.conn(), "SELECT display_name FROM known_keys WHERE peer_id = ?1"));
            stmt.bind(1, peer_id);
            TRY(row, stmt.step());
            // Without a known name there is nothing to rebuild from, so the row stays as it is, is
            // not counted, and is tried again at the next repair.
            if (!row) continue;
            TRY(name, q::text_col(stmt, 0));
            auto sealed = seal(frame.seed, "outgoing", name, peer_id, "accepted");
            if (!sealed) return fail("Failed to encrypt repaired contact: " + sealed.error());
            // updated_at is left alone on purpose of the merge: a synced copy with a later time
            // than the unreadable row had still replaces this rebuilt document, which holds less
            // than the real one.
            TRY(done, q::execute(frame.conn(),
                                 "UPDATE contacts SET encrypted_data = ?2, is_encrypted = 1, status = '', "
                                 "display_name = '' WHERE peer_id = ?1",
                                 [&](sql::Stmt& s) {
                                     s.bind(1, peer_id);
                                     s.bind(2, *sealed);
                                 }));
            (void)done;
            std::fprintf(stderr, "[db] re-pinned unreadable contact %s from known_keys\n", peer_id.c_str());
            ++repaired;
        }
        return repaired;
    }();
    if (!run) return fail("repair failed: " + run.error());
    return Json(*run);
}

// Needs no identity, since no document is opened or sealed. The contact, its tombstone and its
// share grants change in one transaction, so a failed step cannot commit a removed contact whose
// grants live on.
Result<Json> remove_contact(std::shared_ptr<DbState> db_state, std::string peer_id) {
    TRY(lock, lock_db(*db_state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_millis();
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("remove contact tx failed: " + tx.error());
    auto del = q::execute(db, "DELETE FROM contacts WHERE peer_id = ?1",
                          [&](sql::Stmt& s) { s.bind(1, peer_id); });
    if (!del) return fail("remove contact failed: " + del.error());
    // The tombstone is written even when no contact row was deleted. Unlike the merge, a local
    // removal sets deleted_at without comparing it to the stored one.
    auto tomb = q::execute(db,
                           "INSERT INTO deleted_contacts (peer_id, deleted_at) VALUES (?1, ?2) ON CONFLICT(peer_id) DO "
                           "UPDATE SET deleted_at = excluded.deleted_at",
                           [&](sql::Stmt& s) {
                               s.bind(1, peer_id);
                               s.bind(2, now);
                           });
    if (!tomb) return fail("contact tombstone insert failed: " + tomb.error());
    auto revoked = revoke_share_grants_of(db, peer_id);
    if (!revoked) return fail("revoke share grants failed: " + revoked.error());
    if (auto c = tx->commit(); !c) return fail("remove contact commit failed: " + c.error());
    return Json(nullptr);
}

Result<Json> get_contact_tombstones(std::shared_ptr<DbState> db_state) {
    TRY(lock, lock_db(*db_state));
    auto stmt = sql::Stmt::prepare((*lock).get(), "SELECT peer_id, deleted_at FROM deleted_contacts");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    std::vector<q::Unreadable> skipped;
    auto rows = q::collect_readable_json(
        *stmt, 0,
        [](const sql::Stmt& s) -> Result<Json> {
            TRY(peer_id, q::text_col(s, 0));
            TRY(deleted_at, q::int_col(s, 1));
            return to_json(ContactTombstonePayload{std::move(peer_id), deleted_at});
        },
        skipped);
    if (!rows) return fail("row read failed: " + rows.error());
    q::report_unreadable(*db_state, "contact tombstone", skipped);
    return std::move(*rows);
}

// One element that does not read fails the whole list, so a merge starts either with every entry
// or not at all.
template <class T>
Result<std::vector<T>> read_list(const ArgJson& v, Result<T> (*read)(const ArgJson&)) {
    if (!v.is_array()) return fail("invalid type: " + arg::describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = read(e);
        if (!r) return fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Merges another device's contacts and tombstones and returns whether anything changed. Tombstones
// go first, because the contact loop checks each contact against deleted_contacts, which must
// already hold the incoming deletions. With a tombstone at 500, an incoming contact added at 400
// is passed over, while one added at 600 was added again after the deletion and goes in. It all
// runs in one transaction, so an error partway commits nothing.
Result<Json> merge_synced_contacts(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state,
                                   std::vector<SyncedContactPayload> contacts,
                                   std::vector<ContactTombstonePayload> tombstones) {
    TRY(frame, identity_frame(*db_state, *id_state));
    sqlite3* db = frame.conn();

    auto tx = q::Tx::begin(db);
    if (!tx) return fail("contact merge tx failed: " + tx.error());
    bool changed = false;
    for (const auto& t : tombstones) {
        // The WHERE lets a tombstone only move forward: with 500 stored, an incoming 500 or 400
        // changes no row and counts as 0, and 501 replaces it and counts as 1.
        auto raised = q::execute(db,
                                 "INSERT INTO deleted_contacts (peer_id, deleted_at) VALUES (?1, ?2) ON "
                                 "CONFLICT(peer_id) DO UPDATE SET deleted_at = excluded.deleted_at WHERE "
                                 "excluded.deleted_at > deleted_contacts.deleted_at",
                                 [&](sql::Stmt& s) {
                                     s.bind(1, t.peer_id);
                                     s.bind(2, t.deleted_at);
                                 });
        if (!raised) return fail("tombstone merge failed: " + raised.error());
        // On equal times the deletion wins: deleted_at 500 removes a contact added at 500 but
        // leaves one added at 501.
        auto removed = q::execute(db, "DELETE FROM contacts WHERE peer_id = ?1 AND added_at <= ?2",
                                  [&](sql::Stmt& s) {
                                      s.bind(1, t.peer_id);
                                      s.bind(2, t.deleted_at);
                                  });
        if (!removed) return fail("tombstone contact delete failed: " + removed.error());
        // Grants go only when a contact was really removed here. An old tombstone that arrives
        // after the contact was added again must not take away the grants of the present contact.
        if (*removed > 0)
            if (auto revoked = revoke_share_grants_of(db, t.peer_id); !revoked)
                return fail("revoke share grants failed: " + revoked.error());
        if (*raised + *removed > 0) changed = true;
    }
    for (const auto& c : contacts) {
        auto covered = [&]() -> Result<int64_t> {
            // Uses the same rule as the delete above, seen from the contact's side: a deletion at
            // or after added_at covers it. It also sees tombstones stored before this merge, not
            // just the incoming ones.
            TRY(stmt, sql::Stmt::prepare(
                          db, "SELECT COUNT(*) FROM deleted_contacts WHERE peer_id = ?1 AND deleted_at >= ?2"));
            stmt.bind(1, c.peer_id);
            stmt.bind(2, c.added_at);
            TRY(row, stmt.step());
            if (!row) return fail("Query returned no rows");
            return q::int_col(stmt, 0);
        }();
        if (!covered) return fail("tombstone lookup failed: " + covered.error());
        if (*covered > 0) continue;
        auto local = [&]() -> Result<std::optional<int64_t>> {
            TRY(stmt, sql::Stmt::prepare(db, "SELECT updated_at FROM contacts WHERE peer_id = ?1"));
            stmt.bind(1, c.peer_id);
            TRY(row, stmt.step());
            if (!row) return std::optional<int64_t>{};
            TRY(updated_at, q::int_col(stmt, 0));
            return std::optional<int64_t>(updated_at);
        }();
        if (!local) return fail("contact lookup failed: " + local.error());
        // On equal times the stored contact stays. With 200 stored, an incoming 200 is passed over
        // and 201 replaces it, so merging the same list a second time writes no contact and does
        // not report a change.
        if (*local && **local >= c.updated_at) continue;
        // The payload arrives with its fields readable and is sealed here under this identity's
        // seed. This comes after the checks, so contacts that are passed over cost no encryption.
        TRY(sealed, seal(frame.seed, c.direction, c.display_name, c.peer_id, c.status));
        // Both times are taken from the payload and not from this device's clock. A fresh
        // updated_at would make the copy look newer than its source and win over it at the next
        // merge.
        auto up = q::execute(db,
                             "INSERT INTO contacts (peer_id, display_name, added_at, status, direction, "
                             "encrypted_data, is_encrypted, updated_at) VALUES (?1, '', ?2, '', '', ?3, 1, ?4) ON "
                             "CONFLICT(peer_id) DO UPDATE SET added_at = excluded.added_at, encrypted_data = "
                             "excluded.encrypted_data, is_encrypted = 1, display_name = '', status = '', direction = "
                             "'', updated_at = excluded.updated_at",
                             [&](sql::Stmt& s) {
                                 s.bind(1, c.peer_id);
                                 s.bind(2, c.added_at);
                                 s.bind(3, sealed);
                                 s.bind(4, c.updated_at);
                             });
        if (!up) return fail("contact merge upsert failed: " + up.error());
        changed = true;
    }
    if (auto r = tx->commit(); !r) return fail("contact merge commit failed: " + r.error());
    return Json(changed);
}

}  // namespace

// Takes the connection and seed directly and locks nothing, so the caller must already hold the
// connection. None stands for no such contact, a document that has not come, or one that does not
// open; a document that opens without a string status gives an empty text instead. Only a failed
// query or a column of the wrong class is an error.
Result<std::optional<std::string>> stored_contact_status(sqlite3* db, const Key32& seed, const std::string& peer_id) {
    TRY(stmt, sql::Stmt::prepare(db, "SELECT status, encrypted_data, is_encrypted FROM contacts WHERE peer_id = ?1"));
    stmt.bind(1, peer_id);
    TRY(row, stmt.step());
    if (!row) return std::optional<std::string>();
    TRY(encrypted, q::i32_col(stmt, 2));
    if (encrypted == 0) {
        TRY(status, q::text_col(stmt, 0));
        return std::optional<std::string>(std::move(status));
    }
    TRY(sealed, sealed_col(stmt, 1));
    if (!sealed) return std::optional<std::string>();
    Opened o = open_document(seed, *sealed);
    if (!o.doc) return std::optional<std::string>();
    return std::optional<std::string>(member(*o.doc, "status"));
}

// Returns the number of grants deleted; 0 is no error. It opens no transaction, and the callers
// here run it inside theirs so that the grants go together with the contact.
Result<int64_t> revoke_share_grants_of(sqlite3* db, const std::string& peer_id) {
    return q::execute(db, "DELETE FROM share_grants WHERE peer_id = ?1", [&](sql::Stmt& s) { s.bind(1, peer_id); });
}

// The keys are the ones read_synced_contact accepts, so a listed contact can be sent to another
// device and merged there as it is.
Json to_json(const ContactRow& row) {
    Json j = Json::object();
    j["peerId"] = row.peer_id;
    j["displayName"] = row.display_name;
    j["addedAt"] = row.added_at;
    j["status"] = row.status;
    j["direction"] = row.direction;
    j["updatedAt"] = row.updated_at;
    return j;
}

Json to_json(const ContactTombstonePayload& t) {
    Json j = Json::object();
    j["peerId"] = t.peer_id;
    j["deletedAt"] = t.deleted_at;
    return j;
}

// The member names here are the ones that open_document's callers look up with member; a name
// changed on one side alone would read as empty without an error.
std::string contact_document(const std::string& direction, const std::string& display_name,
                             const std::string& peer_id, const std::string& status) {
    Json doc = Json::object();
    doc["direction"] = direction;
    doc["display_name"] = display_name;
    doc["peer_id"] = peer_id;
    doc["status"] = status;
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default handler
    // would throw, and such a name could then not be stored.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The case numbers are positions in the list of names, so the two must change together. The last
// field is read by the default branch: a seventh name added without its own case would overwrite
// direction.
Result<SyncedContactPayload> read_synced_contact(const ArgJson& v) {
    SyncedContactPayload c;
    TRY(seen, read_fields(v, "SyncedContactPayload",
                          {"peerId", "displayName", "addedAt", "updatedAt", "status", "direction"},
                          [&](size_t i, const ArgJson& f) -> std::optional<std::string> {
                              switch (i) {
                                  case 0: return take(arg::as_string(f), c.peer_id);
                                  case 1: return take(arg::as_string(f), c.display_name);
                                  case 2: return take(arg::as_i64(f), c.added_at);
                                  case 3: return take(arg::as_i64(f), c.updated_at);
                                  case 4: return take(arg::as_string(f), c.status);
                                  default: return take(arg::as_string(f), c.direction);
                              }
                          }));
    (void)seen;
    return c;
}

// The same index rule holds: 0 is the peer id, and any other index reads as deleted_at.
Result<ContactTombstonePayload> read_tombstone(const ArgJson& v) {
    ContactTombstonePayload t;
    TRY(seen, read_fields(v, "ContactTombstonePayload", {"peerId", "deletedAt"},
                          [&](size_t i, const ArgJson& f) -> std::optional<std::string> {
                              if (i == 0) return take(arg::as_string(f), t.peer_id);
                              return take(arg::as_i64(f), t.deleted_at);
                          }));
    (void)seen;
    return t;
}

// Binds the command names to the functions above. The argument readers follow each function's
// parameters in order; since peer id, name, status and direction are all strings, two readers in
// the wrong order would still compile and pass swapped values. Commands that take the identity
// state need it unlocked, while removing a contact and listing tombstones work without it.
std::vector<Command> contact_commands() {
    return {
        command("db_add_contact", Mode::Sync, add_contact, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::str("peerId"), in::str("displayName"),
                in::opt_str("status"), in::opt_str("direction")),
        command("db_get_contacts", Mode::Sync, get_contacts, in::state<DbState>("state"),
                in::state<IdentityState>("identity")),
        command("db_remove_contact", Mode::Sync, remove_contact, in::state<DbState>("state"), in::str("peerId")),
        command("db_repair_contacts", Mode::Sync, repair_contacts, in::state<DbState>("state"),
                in::state<IdentityState>("identity")),
        command("db_update_contact_status", Mode::Sync, update_contact_status, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::str("peerId"), in::str("status")),
        command("db_update_contact_display_name", Mode::Sync, update_contact_display_name,
                in::state<DbState>("state"), in::state<IdentityState>("identity"), in::str("peerId"),
                in::str("displayName")),
        command("db_merge_synced_contacts", Mode::Sync, merge_synced_contacts, in::state<DbState>("state"),
                in::state<IdentityState>("identity"),
                in::value<std::vector<SyncedContactPayload>>(
                    "contacts", [](const ArgJson& v) { return read_list(v, read_synced_contact); }),
                in::value<std::vector<ContactTombstonePayload>>(
                    "tombstones", [](const ArgJson& v) { return read_list(v, read_tombstone); })),
        command("db_get_contact_tombstones", Mode::Sync, get_contact_tombstones, in::state<DbState>("state")),
    };
}
}  // namespace db
