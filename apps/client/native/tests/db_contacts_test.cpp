// Contacts through the dispatcher on a real database: the sealed row, the
// commands and their texts, the merge of an own device's list with its
// tie rules, and the lock rules.
#include "crypto/crypto.h"
#include "db/connection.h"
#include "db/contacts.h"
#include "db/query_support.h"
#include "identity/state.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>

using testing_support::Extension;
using testing_support::TestApp;

using testing_support::seed_of;

namespace {

// The database clock, set by each test.
std::atomic<int64_t> g_now_ms{0};
// Runs the contact commands on a TestApp whose clock and identity the test controls, and checks
// both their answers and the rows they leave. The fixture installs this function as the database
// clock and places an identity made from a fixed seed; tests then move time with at() and swap or
// clear the identity with hold() and lock_identity(). Commands seal name, status and direction
// under that identity, so tests open the stored blob with the same seed, and write rows the
// commands would not produce through sql() and put_sealed(). The last tests repeat the work on
// replicated tables.
db::wall_clock::TimePoint fixed_now() {
    return db::wall_clock::TimePoint(std::chrono::milliseconds(g_now_ms.load()));
}

// GoogleTest builds a new fixture for each test, so each has its own app and database. The clock
// value is global and keeps what an earlier test set, so a test that compares stamped times must
// call at() before the command that stamps them.
class Contacts : public ::testing::Test {
protected:
    // The parameter lets a derived fixture start the same app with the replication extension.
    explicit Contacts(Extension ext = Extension::None) : t(ext) {}
    void SetUp() override {
        db::wall_clock::source() = &fixed_now;
        hold(kSeed);
    }
    // The clock source is shared by the whole process. Without this, later tests in the same
    // binary would go on reading the fixed time.
    void TearDown() override { db::wall_clock::source() = &db::wall_clock::system_now; }

    // Replaces the held identity with one derived from a seed filled with this byte. The lock is
    // released on return, so the next command can take it.
    void hold(uint8_t fill) {
        auto lock = t.states().try_get<IdentityState>()->inner.lock();
        **lock = Identity::from_secret_bytes(seed_of(fill));
    }
    // Empties the held identity but leaves the state in place, which commands report as "Identity
    // not unlocked".
    void lock_identity() {
        auto lock = t.states().try_get<IdentityState>()->inner.lock();
        (*lock)->reset();
    }
    // Affects only later commands and may go backwards, as the test of a repeated removal does
    // with 7000 and then 6500.
    void at(int64_t ms) { g_now_ms = ms; }

    // Runs SQL on the app's own connection (no other lock is held here).
    void sql(const std::string& text) {
        auto lock = lock_db(*t.states().try_get<DbState>());
        // An ASSERT in a helper returns from the helper only. The failure is recorded, but the
        // calling test goes on.
        ASSERT_TRUE(lock.has_value());
        auto r = sql::exec((**lock).get(), text.c_str());
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    }
    // The stored columns of one row: display_name, status, direction,
    // typeof(encrypted_data), length(encrypted_data), is_encrypted, added_at, updated_at.
    std::string raw_row(const std::string& peer) {
        auto lock = lock_db(*t.states().try_get<DbState>());
        // In SQLite, joining with a NULL gives NULL for the whole expression, so this describes a
        // row only when none of its columns is NULL.
        auto stmt = sql::Stmt::prepare((**lock).get(),
                                       "SELECT display_name || '|' || status || '|' || direction || '|' || "
                                       "typeof(encrypted_data) || '|' || length(encrypted_data) || '|' || "
                                       "is_encrypted || '|' || added_at || '|' || updated_at FROM contacts WHERE "
                                       "peer_id = ?1");
        stmt->bind(1, std::string_view(peer));
        // A step that succeeds but yields false means there is no such row, which is kept apart
        // from a row with empty columns.
        if (!*stmt->step()) return "<none>";
        return stmt->column_text(0);
    }
    // The row must exist: the caller gets its raw blob to open with a seed of its choice.
    crypto::Bytes sealed_of(const std::string& peer) {
        auto lock = lock_db(*t.states().try_get<DbState>());
        auto stmt = sql::Stmt::prepare((**lock).get(), "SELECT encrypted_data FROM contacts WHERE peer_id = ?1");
        stmt->bind(1, std::string_view(peer));
        EXPECT_TRUE(*stmt->step());
        return stmt->column_blob(0);
    }
    // Puts a row sealed from `doc` under `fill` straight into the table.
    void put_sealed(const std::string& peer, const std::string& doc, uint8_t fill, int64_t added, int64_t updated) {
        auto sealed = crypto::encrypt_contact_data(seed_of(fill), doc);
        auto lock = lock_db(*t.states().try_get<DbState>());
        // The plain name, status and direction are left to the table's defaults. The "zero" row
        // further down shows two of them, accepted and outgoing, once its sealed flag is cleared.
        auto stmt = sql::Stmt::prepare((**lock).get(),
                                       "INSERT INTO contacts (peer_id, added_at, encrypted_data, is_encrypted, "
                                       "updated_at) VALUES (?1, ?2, ?3, 1, ?4)");
        stmt->bind(1, std::string_view(peer)).bind(2, added).bind(3, *sealed).bind(4, updated);
        ASSERT_TRUE(stmt->run().has_value());
    }

    // Comparing the dumped text also fixes the order of the rows and of the keys within each.
    std::string contacts() { return t.ok("db_get_contacts").dump(); }
    std::string tombstones() {
        // Sorted for comparison: the command names no order.
        Json list = t.ok("db_get_contact_tombstones");
        std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a["peerId"] < b["peerId"]; });
        return list.dump();
    }
    // Vectors, so that a one-element list stays a list.
    Json merge(const std::vector<Json>& contacts, const std::vector<Json>& tombs) {
        // The answer tells whether the merge changed anything, so a repeated snapshot gives false.
        return t.ok("db_merge_synced_contacts", {{"contacts", Json(contacts)}, {"tombstones", Json(tombs)}});
    }

    static constexpr uint8_t kSeed = 0x81;
    TestApp t;
};

// Builds the expected text with the program's own to_json, so key names and order are not spelled
// out a second time here.
std::string row(const std::string& peer, const std::string& name, int64_t added, const std::string& status,
                const std::string& direction, int64_t updated) {
    return db::to_json(db::ContactRow{peer, name, added, status, direction, updated}).dump();
}
// The default status and direction are those db_add_contact uses when they are not given.
Json synced(const std::string& peer, const std::string& name, int64_t added, int64_t updated,
            const std::string& status = "accepted", const std::string& direction = "outgoing") {
    return {{"peerId", peer}, {"displayName", name}, {"addedAt", added},
            {"updatedAt", updated}, {"status", status}, {"direction", direction}};
}
Json tomb(const std::string& peer, int64_t at) { return {{"peerId", peer}, {"deletedAt", at}}; }

TEST_F(Contacts, AddListUpdateRemove) {
    EXPECT_EQ(contacts(), "[]");
    at(1000);
    EXPECT_EQ(t.ok("db_add_contact", {{"peerId", "p1"}, {"displayName", "Ann \"A\""}}), nullptr);
    // Only the peer id and the times are in the clear.
    const std::string doc = R"({"direction":"outgoing","display_name":"Ann \"A\"","peer_id":"p1","status":"accepted"})";
    // The three leading bars are the empty plain columns. The sealed blob is 28 bytes longer than
    // its document: 86 bytes of JSON here make a length of 114.
    EXPECT_EQ(raw_row("p1"), "|||blob|" + std::to_string(doc.size() + 28) + "|1|1000|1000");
    // The document is compared as text, so its keys must be in alphabetical order with no spaces.
    EXPECT_EQ(*crypto::decrypt_contact_data(seed_of(kSeed), sealed_of("p1")), doc);

    at(2000);
    // An empty status is a value and is kept as it is, while a null direction counts as not given
    // and becomes "outgoing".
    t.ok("db_add_contact", {{"peerId", "p2"}, {"displayName", ""}, {"status", ""}, {"direction", nullptr}});
    EXPECT_EQ(contacts(), "[" + row("p1", "Ann \"A\"", 1000, "accepted", "outgoing", 1000) + "," +
                              row("p2", "", 2000, "", "outgoing", 2000) + "]");

    at(3000);
    // An update moves only the updated time. The added time stays, and with it the contact's place
    // in the list.
    t.ok("db_update_contact_status", {{"peerId", "p1"}, {"status", "pending"}});
    at(4000);
    t.ok("db_update_contact_display_name", {{"peerId", "p2"}, {"displayName", "Bo"}});
    EXPECT_EQ(contacts(), "[" + row("p1", "Ann \"A\"", 1000, "pending", "outgoing", 3000) + "," +
                              row("p2", "Bo", 2000, "", "outgoing", 4000) + "]");
    // Updating an unknown peer fails and creates nothing, which the raw row check below confirms.
    EXPECT_EQ(t.err("db_update_contact_status", {{"peerId", "nobody"}, {"status", "x"}}),
              "get contact failed: Query returned no rows");
    EXPECT_EQ(t.err("db_update_contact_display_name", {{"peerId", "nobody"}, {"displayName", "x"}}),
              "get contact failed: Query returned no rows");
    EXPECT_EQ(raw_row("nobody"), "<none>");

    // Re-adding replaces everything and moves the contact to the end.
    at(5000);
    // The new added time of 5000 puts p1 behind p2, which was added at 2000.
    t.ok("db_add_contact", {{"peerId", "p1"}, {"displayName", "Ann"}, {"status", "accepted"}, {"direction", "incoming"}});
    EXPECT_EQ(contacts(), "[" + row("p2", "Bo", 2000, "", "outgoing", 4000) + "," +
                              row("p1", "Ann", 5000, "accepted", "incoming", 5000) + "]");

    at(6000);
    EXPECT_EQ(t.ok("db_remove_contact", {{"peerId", "p1"}}), nullptr);
    EXPECT_EQ(raw_row("p1"), "<none>");
    at(7000);
    t.ok("db_remove_contact", {{"peerId", "p9"}});  // no row: still a tombstone
    at(6500);
    t.ok("db_remove_contact", {{"peerId", "p9"}});  // the later removal's time wins, even when earlier
    EXPECT_EQ(tombstones(), R"([{"peerId":"p1","deletedAt":6000},{"peerId":"p9","deletedAt":6500}])");

    at(8000);
    t.ok("db_add_contact", {{"peerId", "p1"}, {"displayName", "Ann"}});
    // Adding a contact by command clears that peer's tombstone and leaves the others. A merge does
    // not clear it, as the tombstone test below shows.
    EXPECT_EQ(tombstones(), R"([{"peerId":"p9","deletedAt":6500}])");
}

// A removed contact keeps nothing of the user's folders: its grants end in
// the removal's own transaction, which a failure undoes whole.
TEST_F(Contacts, RemovalEndsThePeersFolderGrantsInOneTransaction) {
    at(100);
    t.ok("db_add_contact", {{"peerId", "a"}, {"displayName", "A"}});
    t.ok("db_add_contact", {{"peerId", "b"}, {"displayName", "B"}});
    for (const char* share : {"s1", "s2"})
        for (const char* peer : {"a", "b"}) t.ok("db_grant_share_access", {{"shareId", share}, {"peerId", peer}});
    // Sorted here, so the test does not depend on the order in which the command lists grants.
    auto grantees = [&] {
        std::vector<std::string> out;
        for (const auto& g : t.ok("db_get_share_grants"))
            out.push_back(g["shareId"].get<std::string>() + ":" + g["peerId"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    };
    t.ok("db_remove_contact", {{"peerId", "a"}});
    EXPECT_EQ(grantees(), (std::vector<std::string>{"s1:b", "s2:b"}));
    // Without a contact row too, as a removal of what is left.
    t.ok("db_grant_share_access", {{"shareId", "s1"}, {"peerId", "a"}});
    t.ok("db_remove_contact", {{"peerId", "a"}});
    EXPECT_EQ(grantees(), (std::vector<std::string>{"s1:b", "s2:b"}));

    // Peer b still has two grants, so its removal runs into the trigger after the transaction has
    // begun.
    sql("CREATE TRIGGER held BEFORE DELETE ON share_grants BEGIN SELECT RAISE(ABORT, 'held'); END");
    EXPECT_EQ(t.err("db_remove_contact", {{"peerId", "b"}}), "revoke share grants failed: held");
    EXPECT_NE(raw_row("b"), "<none>");
    // Only the tombstone from a's removal is there. The one for b was undone together with the
    // deletion of its row.
    EXPECT_EQ(tombstones(), R"([{"peerId":"a","deletedAt":100}])");
    EXPECT_EQ(grantees(), (std::vector<std::string>{"s1:b", "s2:b"}));
}

TEST_F(Contacts, IdentityIsNeededExceptForRemoval) {
    at(10);
    // Added while the identity is still held, so there is a sealed row for the commands to fail
    // on.
    t.ok("db_add_contact", {{"peerId", "p"}, {"displayName", "P"}});
    lock_identity();
    const std::string locked = "Identity not unlocked";
    EXPECT_EQ(t.err("db_add_contact", {{"peerId", "q"}, {"displayName", "Q"}}), locked);
    EXPECT_EQ(t.err("db_get_contacts"), locked);
    EXPECT_EQ(t.err("db_update_contact_status", {{"peerId", "p"}, {"status", "s"}}), locked);
    EXPECT_EQ(t.err("db_update_contact_display_name", {{"peerId", "p"}, {"displayName", "n"}}), locked);
    EXPECT_EQ(t.err("db_repair_contacts"), locked);
    // There are no contacts to seal in this call, yet it is refused: the identity is checked
    // before the tombstones are written.
    EXPECT_EQ(t.err("db_merge_synced_contacts", {{"contacts", Json::array()}, {"tombstones", Json::array({tomb("z", 5)})}}),
              locked);
    EXPECT_EQ(t.ok("db_get_contact_tombstones"), Json::array()) << "not even the tombstones were merged";
    EXPECT_EQ(raw_row("q"), "<none>");
    // Removal neither opens nor seals a document, so it works with the identity locked.
    EXPECT_EQ(t.ok("db_remove_contact", {{"peerId", "p"}}), nullptr);
}

TEST_F(Contacts, PoisonedLocks) {
    t.states().try_get<IdentityState>()->inner.poison_for_test();
    EXPECT_EQ(t.err("db_get_contacts"), "identity lock failed: poisoned lock: another task failed inside");
    // Removal does not take the identity lock at all, so the poison there does not reach it.
    EXPECT_EQ(t.ok("db_remove_contact", {{"peerId", "p"}}), nullptr);
    t.states().try_get<DbState>()->db->conn.poison_for_test();
    // Both locks are poisoned now, and the database one is reported. The database lock is
    // therefore taken first, an order that anything else holding both has to follow.
    EXPECT_EQ(t.err("db_get_contacts"), "database lock failed: poisoned lock: another task failed inside");
    EXPECT_EQ(t.err("db_remove_contact", {{"peerId", "p"}}),
              "database lock failed: poisoned lock: another task failed inside");
    EXPECT_EQ(t.err("db_get_contact_tombstones"), "database lock failed: poisoned lock: another task failed inside");
}

TEST_F(Contacts, StoredRowsOfEveryShape) {
    // A legacy row reads from its plain columns; its first update seals it
    // and leaves the plain direction column as it was.
    sql("INSERT INTO contacts (peer_id, display_name, added_at, status, direction, is_encrypted) "
        "VALUES ('legacy', 'Leg', 1, 'pending', 'incoming', 0)");
    // Sealed under this identity but holding documents of other shapes.
    put_sealed("array", "[]", kSeed, 2, 2);
    // Null or a value of another type reads as an empty string. The peer id inside the document is
    // ignored in favour of the row's own.
    put_sealed("partial", R"({"display_name":"Pa","status":null,"direction":1,"peer_id":"other"})", kSeed, 3, 3);
    // Sealed under another identity, and not JSON at all.
    put_sealed("foreign", R"({"direction":"x","display_name":"F","peer_id":"foreign","status":"y"})", 0x99, 4, 40);
    put_sealed("garbled", "not json", kSeed, 5, 5);
    // is_encrypted 2 counts as sealed; 0 reads the plain columns even beside a valid BLOB.
    put_sealed("two", R"({"direction":"d","display_name":"Two","peer_id":"two","status":"s"})", kSeed, 6, 6);
    sql("UPDATE contacts SET is_encrypted = 2 WHERE peer_id = 'two'");
    put_sealed("zero", R"({"direction":"d","display_name":"Sealed","peer_id":"zero","status":"s"})", kSeed, 7, 7);
    sql("UPDATE contacts SET is_encrypted = 0, display_name = 'Plain' WHERE peer_id = 'zero'");

    // Ordered by added time: 1, 2, 3, 6, 7. The rows added at 4 and 5 are the foreign and garbled
    // ones, which are skipped without failing the list.
    const std::string expected = "[" + row("legacy", "Leg", 1, "pending", "incoming", 0) + "," +
                                 row("array", "", 2, "", "", 2) + "," + row("partial", "Pa", 3, "", "", 3) + "," +
                                 row("two", "Two", 6, "s", "d", 6) + "," +
                                 row("zero", "Plain", 7, "accepted", "outgoing", 7) + "]";
    // These two notices are expected on both rounds. Rows with a wrong column type, tested further
    // down, are logged only the first time.
    for (int round = 0; round < 2; ++round) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(contacts(), expected);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[db] skipping undecryptable contact foreign: decrypt failed: aead error\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("[db] skipping contact garbled with invalid JSON: "), std::string::npos) << err;
    }

    at(100);
    t.ok("db_update_contact_status", {{"peerId", "legacy"}, {"status", "accepted"}});
    // The name and status have moved into the blob and their plain columns are blank. The added
    // time stays 1 and the updated time becomes 100.
    EXPECT_EQ(raw_row("legacy"), "||incoming|blob|" +
                                     std::to_string(db::contact_document("incoming", "Leg", "legacy", "accepted").size() + 28) +
                                     "|1|1|100");
    at(101);
    t.ok("db_update_contact_display_name", {{"peerId", "partial"}, {"displayName", "Pat"}});
    // The update writes a full document again: the fields that could not be read become empty
    // strings, and the peer id is now the row's, not "other".
    EXPECT_EQ(*crypto::decrypt_contact_data(seed_of(kSeed), sealed_of("partial")),
              R"({"direction":"","display_name":"Pat","peer_id":"partial","status":""})");
    // An update has to open the old document to keep the fields it does not change, so an
    // unreadable row makes it fail and is not overwritten.
    EXPECT_EQ(t.err("db_update_contact_status", {{"peerId", "foreign"}, {"status", "s"}}),
              "get contact failed: Failed to decrypt contact: decrypt failed: aead error");
    // A reverse search limited to position 0 is a test for a prefix. The end of the message comes
    // from the JSON parser and is left open.
    EXPECT_EQ(t.err("db_update_contact_status", {{"peerId", "garbled"}, {"status", "s"}}).rfind(
                  "get contact failed: Invalid contact JSON: ", 0),
              0u);

    // Repair rebuilds the unreadable rows that have a pinned key.
    sql("INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen, display_name) "
        "VALUES ('foreign', 'ab', 1, 1, 'Pinned F')");
    ::testing::internal::CaptureStderr();
    // The answer is the number of rows rebuilt: foreign has a pinned key, garbled has none.
    EXPECT_EQ(t.ok("db_repair_contacts"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[db] re-pinned unreadable contact foreign from known_keys\n");
    ::testing::internal::CaptureStderr();
    // Captured only to keep the notice about the garbled row, which is still skipped, out of the
    // test output.
    const Json after = t.ok("db_get_contacts");
    ::testing::internal::GetCapturedStderr();
    bool found = false;
    for (const auto& c : after)
        if (c["peerId"] == "foreign") {
            found = true;
            // The name comes from the pinned key and the status and direction are the defaults.
            // The row keeps its own times, 4 and 40.
            EXPECT_EQ(c.dump(), row("foreign", "Pinned F", 4, "accepted", "outgoing", 40));
        }
    EXPECT_TRUE(found);
    ::testing::internal::CaptureStderr();
    // The foreign row can be read now, so a second run has nothing left to rebuild.
    EXPECT_EQ(t.ok("db_repair_contacts"), 0) << "the garbled row has no pinned key";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

}

// A row that cannot be read is left out of the lists, logged once with its
// peer id; the rest loads, and a command on that one row fails with a text
// that names the column.
TEST_F(Contacts, AnUnreadableRowIsLeftOutAndLoggedOnce) {
    at(10);
    t.ok("db_add_contact", {{"peerId", "a"}, {"displayName", "A"}});
    t.ok("db_remove_contact", {{"peerId", "gone"}});
    // SQLite keeps a value's own type when the column cannot convert it: text stays text beside
    // blobs, a blob stays a blob, and 3.5 stays real because an integer would lose the fraction.
    sql("INSERT INTO contacts (peer_id, added_at, encrypted_data, is_encrypted) VALUES "
        "('text data', 1, 'x', 1), ('blob flag', 2, x'00', x'01'), ('real time', 3.5, x'00', 0)");
    // A peer id that is itself a blob cannot be quoted as text, so the notice names it by its hex
    // bytes.
    sql("INSERT INTO contacts (peer_id, added_at, is_encrypted) VALUES (x'ff', 4, 0)");
    sql("INSERT INTO deleted_contacts (peer_id, deleted_at) VALUES ('later', 'soon')");
    for (int round = 0; round < 2; ++round) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(contacts(), "[" + row("a", "A", 10, "accepted", "outgoing", 10) + "]");
        EXPECT_EQ(tombstones(), R"([{"peerId":"gone","deletedAt":10}])");
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The second round must be silent although the same rows are left out again.
        if (round == 1) {
            EXPECT_EQ(err, "");
            continue;
        }
        for (const char* line :
             {"[db] skipping unreadable contact \"text data\": invalid column type TEXT at index 5 (encrypted_data), "
              "expected BLOB\n",
              "[db] skipping unreadable contact \"blob flag\": invalid column type BLOB at index 6 (is_encrypted), "
              "expected INTEGER\n",
              "[db] skipping unreadable contact \"real time\": invalid column type REAL at index 2 (added_at), "
              "expected INTEGER\n",
              "[db] skipping unreadable contact BLOB x'ff': invalid column type BLOB at index 0 (peer_id), expected TEXT\n",
              "[db] skipping unreadable contact tombstone \"later\": invalid column type TEXT at index 1 (deleted_at), "
              "expected INTEGER\n"})
            EXPECT_NE(err.find(line), std::string::npos) << line << "\nin: " << err;
    }
    // The same column was index 5 in the list's notice and is index 2 here, because the read of a
    // single row selects its columns in another order.
    EXPECT_EQ(t.err("db_update_contact_status", {{"peerId", "text data"}, {"status", "s"}}),
              "get contact failed: invalid column type TEXT at index 2 (encrypted_data), expected BLOB");
    // None of these rows has a pinned key, so repair has nothing to rebuild them from.
    EXPECT_EQ(t.ok("db_repair_contacts"), 0);
}

TEST_F(Contacts, RowsOfAnotherDeviceOfTheSameIdentityOpen) {
    at(50);
    t.ok("db_add_contact", {{"peerId", "p"}, {"displayName", "Shared"}});
    const auto sealed = sealed_of("p");
    // Another device holds the same seed: it opens the same row.
    EXPECT_EQ(*crypto::decrypt_contact_data(seed_of(kSeed), sealed),
              R"({"direction":"outgoing","display_name":"Shared","peer_id":"p","status":"accepted"})");
    // Under another identity the row is still stored but cannot be opened. The list comes back
    // empty with a notice and does not fail.
    hold(0x82);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(contacts(), "[]");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[db] skipping undecryptable contact p: "), std::string::npos);
}

TEST_F(Contacts, MergeTombstoneRules) {
    EXPECT_EQ(merge({}, {}), false);
    at(100);
    t.ok("db_add_contact", {{"peerId", "a"}, {"displayName", "A"}});
    // One before the add: the contact stays, the tombstone is stored.
    EXPECT_EQ(merge({}, {tomb("a", 99)}), true);
    // The last eight characters are the added and updated times, both still 100.
    EXPECT_EQ(raw_row("a").substr(raw_row("a").size() - 8), "|100|100");
    // Equal to the add time: ties go to the tombstone.
    EXPECT_EQ(merge({}, {tomb("a", 100)}), true);
    EXPECT_EQ(raw_row("a"), "<none>");
    EXPECT_EQ(merge({}, {tomb("a", 100)}), false) << "the same snapshot again changes nothing";

    // An earlier received tombstone keeps the stored time but still deletes
    // rows it covers.
    at(500);
    // There is no row for b, so this only stores a tombstone at 500.
    t.ok("db_remove_contact", {{"peerId", "b"}});
    // Written straight into the table because db_add_contact would clear the tombstone this case
    // needs.
    put_sealed("b", db::contact_document("o", "B", "b", "s"), kSeed, 300, 300);
    // The row added at 300 is deleted, which makes the answer true, while the stored tombstone
    // keeps its later time of 500.
    EXPECT_EQ(merge({}, {tomb("b", 300)}), true);
    EXPECT_EQ(raw_row("b"), "<none>");
    EXPECT_EQ(tombstones(), R"([{"peerId":"a","deletedAt":100},{"peerId":"b","deletedAt":500}])");

    // Received contacts against stored tombstones.
    EXPECT_EQ(merge({synced("b", "B", 500, 900)}, {}), false);
    EXPECT_EQ(merge({synced("b", "B", 501, 900)}, {}), true);
    EXPECT_EQ(contacts(), "[" + row("b", "B", 501, "accepted", "outgoing", 900) + "]");
    EXPECT_EQ(tombstones(), R"([{"peerId":"a","deletedAt":100},{"peerId":"b","deletedAt":500}])")
        << "writing a contact leaves its tombstone";

    // A tombstone and a contact in one call: the tombstone goes first.
    EXPECT_EQ(merge({synced("c", "C", 700, 700)}, {tomb("c", 700)}), true);
    EXPECT_EQ(raw_row("c"), "<none>");
    // The tombstone at 700 is already known, so the change reported here is the contact added at
    // 701.
    EXPECT_EQ(merge({synced("c", "C", 701, 701)}, {tomb("c", 700)}), true);
    EXPECT_EQ(raw_row("c").substr(raw_row("c").size() - 8), "|701|701");
}

TEST_F(Contacts, MergeContactRules) {
    at(1000);
    t.ok("db_add_contact", {{"peerId", "x"}, {"displayName", "Local"}});
    // Equal updatedAt keeps the local row; one later replaces all of it.
    EXPECT_EQ(merge({synced("x", "Remote", 5, 1000, "pending", "incoming")}, {}), false);
    // Replacing covers every field, so the added time goes back from 1000 to 5.
    EXPECT_EQ(merge({synced("x", "Remote", 5, 1001, "pending", "incoming")}, {}), true);
    EXPECT_EQ(contacts(), "[" + row("x", "Remote", 5, "pending", "incoming", 1001) + "]");
    EXPECT_EQ(raw_row("x").substr(0, 8), "|||blob|");

    // updatedAt 0 is inserted when there is nothing local, and never
    // replaces a local row.
    EXPECT_EQ(merge({synced("y", "Y", 1, 0)}, {}), true);
    EXPECT_EQ(merge({synced("y", "Y2", 1, 0)}, {}), false);

    // A legacy row (updated_at 0) is replaced and becomes sealed.
    sql("INSERT INTO contacts (peer_id, display_name, added_at, status, direction, is_encrypted) "
        "VALUES ('old', 'Old', 1, 'accepted', 'outgoing', 0)");
    EXPECT_EQ(merge({synced("old", "New", 2, 1)}, {}), true);
    EXPECT_EQ(raw_row("old").substr(0, 8), "|||blob|");
    // The last six characters are the sealed flag 1, the added time 2 and the updated time 1.
    EXPECT_EQ(raw_row("old").substr(raw_row("old").size() - 6), "|1|2|1");

    // Later entries see the earlier ones of the same call; absence deletes nothing.
    EXPECT_EQ(merge({synced("z", "Z1", 1, 10), synced("z", "Z2", 1, 9)}, {}), true);
    const Json list = t.ok("db_get_contacts");
    // These are x, y, old and z: contacts that a merge does not mention stay.
    EXPECT_EQ(list.size(), 4u);
    for (const auto& c : list) {
        if (c["peerId"] == "z") {
            EXPECT_EQ(c["displayName"], "Z1");
        }
    }
}

TEST_F(Contacts, FailedMergeLeavesTheDatabaseAsItWas) {
    at(10);
    t.ok("db_add_contact", {{"peerId", "keep"}, {"displayName", "K"}});
    // Refuses one peer only, so the merge fails partway through its list and not at its start.
    sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON contacts WHEN NEW.peer_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string before = contacts() + tombstones();
    // By the time "bad" is reached, the tombstones and two contacts have been written, and the
    // tombstone at 10 has already deleted "keep" by the tie rule. All of this must be undone.
    EXPECT_EQ(t.err("db_merge_synced_contacts",
                    {{"contacts", {synced("n1", "1", 1, 1), synced("n2", "2", 1, 1), synced("bad", "3", 1, 1),
                                   synced("n4", "4", 1, 1)}},
                     {"tombstones", {tomb("keep", 10), tomb("t", 3)}}}),
              "contact merge upsert failed: refused");
    EXPECT_EQ(contacts() + tombstones(), before);
}

TEST_F(Contacts, MergeArgumentsAreReadStrictly) {
    // Returns the raw result, so a test can look at either the value or the error text.
    auto call = [&](const Json& contacts, const Json& tombs) {
        return t.call("db_merge_synced_contacts", {{"contacts", contacts}, {"tombstones", tombs}});
    };
    // Builds the array explicitly, so a single entry is still passed as a list of one.
    auto one = [](const Json& e) { return Json::array({e}); };
    const std::string prefix = "invalid args `contacts` for command `db_merge_synced_contacts`: ";
    Json no_updated = synced("p", "P", 1, 1);
    no_updated.erase("updatedAt");
    EXPECT_EQ(call(one(no_updated), Json::array()).error(), prefix + "missing field `updatedAt`");
    Json extra = synced("p", "P", -5, 1);
    extra["Extra"] = {1, 2};
    // Unknown keys are ignored, and a negative added time is a valid integer.
    EXPECT_EQ(*call(one(extra), Json::array()), true);
    Json fraction = synced("q", "Q", 1, 1);
    // A floating point number is refused even when its value is whole.
    fraction["addedAt"] = 1.0;
    EXPECT_EQ(call(one(fraction), Json::array()).error(), prefix + "invalid type: floating point `1.0`, expected i64");
    Json null_name = synced("q", "Q", 1, 1);
    null_name["displayName"] = nullptr;
    EXPECT_EQ(call(one(null_name), Json::array()).error(), prefix + "invalid type: null, expected a string");
    // The array form: exactly six values in payload order.
    EXPECT_EQ(*call(one(Json::array({"r", "R", 1, 2, "accepted", "outgoing"})), Json::array()), true);
    EXPECT_EQ(call(one(Json::array({"r", "R", 1, 2, "accepted", "outgoing", 7})), Json::array()).error(),
              prefix + "invalid length 7, expected struct SyncedContactPayload with 6 elements");
    EXPECT_EQ(call(one(Json::array({"r", "R", 1, 2, "accepted"})), Json::array()).error(),
              prefix + "invalid length 5, expected struct SyncedContactPayload with 6 elements");
    EXPECT_EQ(call(one("p"), Json::array()).error(),
              prefix + "invalid type: string \"p\", expected struct SyncedContactPayload");
    EXPECT_EQ(call(Json::object(), Json::array()).error(), prefix + "invalid type: map, expected a sequence");
    // Tombstones: an object or a pair; the peer id is examined first.
    EXPECT_EQ(*call(Json::array(), one(Json::array({"s", 4}))), true);
    // Both keys are missing here, and the error names the peer id.
    EXPECT_EQ(call(Json::array(), one(Json::object())).error(),
              "invalid args `tombstones` for command `db_merge_synced_contacts`: missing field `peerId`");
    EXPECT_EQ(call(Json::array(), one(Json{{"peerId", "s"}})).error(),
              "invalid args `tombstones` for command `db_merge_synced_contacts`: missing field `deletedAt`");
}

// The same commands with the replication extension loaded, when it is built.
class ReplicatedContacts : public Contacts {
protected:
    ReplicatedContacts() : Contacts(Extension::Required) {}
};

// A catch-up cut where a version ends: the contact's first version came, the
// document its later status change wrote has not. What has not come reads
// as absent (the list shows the contact without a name), every command works
// on the row, and it is whole once the rest arrives.
TEST_F(ReplicatedContacts, ARowThatCameInPartReadsAndTakesCommands) {
    at(100);
    t.ok("db_add_contact", {{"peerId", "p"}, {"displayName", "Pat"}, {"status", "pending"}, {"direction", "incoming"}});
    at(200);
    t.ok("db_update_contact_status", {{"peerId", "p"}, {"status", "accepted"}});
    // Asks for every change to the contacts table from version 0 on, which covers both commands
    // above.
    const Json all = t.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}, {"tables", {"contacts"}}});
    const int64_t first = all[0]["dbVersion"];
    Json head = Json::array(), rest = Json::array();
    // Splits the changes by version: those that share the first entry's version form the head, and
    // the others arrive later.
    for (const auto& c : all) (c["dbVersion"] == first ? head : rest).push_back(c);
    // With nothing held back, the rounds below would not test a partial row at all.
    ASSERT_FALSE(rest.empty());

    for (bool update_between : {false, true}) {
        SCOPED_TRACE(update_between ? "updated while in part" : "read while in part");
        TestApp other(Extension::Required);
        {
            // The second app is not the fixture's own, so it needs the same seed put in by hand to
            // open the blobs it receives.
            auto lock = other.states().try_get<IdentityState>()->inner.lock();
            **lock = Identity::from_secret_bytes(seed_of(kSeed));
        }
        other.ok("db_apply_changes", {{"changes", head}});
        // The added time of 100 has come. The name, status and direction read as empty and the
        // updated time as 0, because the values that the status change rewrote belong to the later
        // version.
        EXPECT_EQ(other.ok("db_get_contacts").dump(), "[" + row("p", "", 100, "", "", 0) + "]");
        // A row that came in part is not taken for an unreadable one, so repair changes nothing.
        EXPECT_EQ(other.ok("db_repair_contacts"), 0);
        if (update_between) {
            // The clock is shared by both apps, so this also sets the time for the second one.
            at(150);
            other.ok("db_update_contact_status", {{"peerId", "p"}, {"status", "blocked"}});
            // The update works without a document to open: it fills in the status and leaves the
            // name and direction empty.
            EXPECT_EQ(other.ok("db_get_contacts").dump(), "[" + row("p", "", 100, "blocked", "", 150) + "]");
        }
        other.ok("db_apply_changes", {{"changes", rest}});
        // Both rounds end in the sender's whole row, so the local "blocked" written at 150 gives
        // way to it.
        EXPECT_EQ(other.ok("db_get_contacts").dump(), "[" + row("p", "Pat", 100, "accepted", "incoming", 200) + "]");
    }
}

TEST_F(ReplicatedContacts, CommandsWorkOnReplicatedTables) {
    at(100);
    t.ok("db_add_contact", {{"peerId", "a"}, {"displayName", "A"}});
    at(200);
    t.ok("db_update_contact_status", {{"peerId", "a"}, {"status", "pending"}});
    EXPECT_EQ(contacts(), "[" + row("a", "A", 100, "pending", "outgoing", 200) + "]");
    // The tombstone at 150 removes a contact that was updated at 200, because it is compared with
    // the added time of 100.
    EXPECT_EQ(merge({synced("b", "B", 1, 1)}, {tomb("a", 150)}), true);
    EXPECT_EQ(contacts(), "[" + row("b", "B", 1, "accepted", "outgoing", 1) + "]");
    at(300);
    t.ok("db_remove_contact", {{"peerId", "b"}});
    EXPECT_EQ(tombstones(), R"([{"peerId":"a","deletedAt":150},{"peerId":"b","deletedAt":300}])");
}

}  // namespace
