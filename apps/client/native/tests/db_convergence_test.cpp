// Convergence of three to five own devices on the real schema with the real
// extension: seeded random histories of messages, edits, delivery marks,
// deletions, reactions and contacts (added, renamed, given a status,
// removed), exchanged the way change sync does it, with pages applied whole,
// cut where a version ends (a link that drops mid-way), or twice (an answer
// that came again). Peers act under ids another sender holds: a peer's chat,
// deletion and reaction name the ids the user's own messages have, and a
// contact's change sync gives its own rows under them (and the user's words
// back, to a device that holds none of the conversation), edited, some at
// versions near the ceiling, which the own devices then edit as copies.
// After every exchange every list reader answers on the receiving device,
// and at the end every table is the same on every device.
#include "db_access.h"
#include "identity/state.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using testing_support::column0;
using testing_support::Extension;
using testing_support::TestApp;

namespace {

const std::vector<std::string> kTables = {"messages", "contacts", "deleted_contacts", "message_reactions"};
constexpr int kIds = 6;        // message ids a history draws from
constexpr int kPeers = 2;      // contacts a history draws from
constexpr int kSteps = 20;     // writes and exchanges of one history
constexpr int kHistories = 60;  // seeds 1 to 60

Identity identity_of(uint8_t fill) { return Identity::from_secret_bytes(testing_support::seed_of(fill)); }

std::string ulid(int n) { return "01HZX3K4Q9ABCDEFGHJK" + std::to_string(100000 + n); }

struct Device {
    std::unique_ptr<TestApp> app;
    std::string site;
};

// The history's devices, each holding the user's identity (contacts are
// sealed with it), and what each has seen of each other's feed.
struct History {
    std::vector<Device> devices;
    std::map<std::pair<int, int>, int64_t> seen;
    std::string local;
    std::vector<std::string> peers;
    // The first peer's own database: what its change sync gives the devices.
    std::unique_ptr<TestApp> contact;
    std::string sealed;  // a body sealed with the pair's key, as the user's messages to it are
    std::map<int, int64_t> contact_seen;
};

// The highest version a change may carry.
constexpr int64_t kTopVersion = (int64_t{1} << 53) - 1;

// Every list reader of the interface on `app`: each must answer. Gives the
// first refusal, if any.
std::optional<std::string> unreadable(TestApp& app, const History& h) {
    std::vector<std::pair<std::string, Json>> calls = {
        {"db_get_all_messages", Json::object()},
        {"db_get_messages_since", {{"lastId", ""}}},
        {"db_get_peer_ids_with_messages", Json::object()},
        {"db_get_all_reactions", Json::object()},
        {"db_get_contacts", Json::object()},
        {"db_get_contact_tombstones", Json::object()},
        {"db_get_deleted_messages", Json::object()},
        {"db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}, {"tables", kTables}}},
    };
    Json ids = Json::array();
    for (int n = 0; n < kIds; ++n) ids.push_back(ulid(n));
    calls.push_back({"db_get_messages_by_ids", {{"ids", ids}}});
    for (const auto& peer : h.peers) {
        calls.push_back({"db_get_messages", {{"peerId1", h.local}, {"peerId2", peer}}});
        calls.push_back({"db_get_conversation_changes_since",
                         {{"peerSiteId", ""}, {"sinceVersion", 0}, {"localPeerId", h.local}, {"conversationPeerId", peer}}});
    }
    for (const auto& [name, args] : calls) {
        auto r = app.call(name, args);
        if (!r) return name + ": " + r.error();
    }
    return std::nullopt;
}

enum class Page { Whole, CutAtAVersion, Twice };

// One exchange from `f` to `t` as change sync makes it: pages from what `t`
// has seen of `f`, each applied whole, or cut after one of its versions (the
// link then drops: no more pages), or applied twice.
void exchange(History& h, int f, int t, Page mode, std::mt19937& rng) {
    TestApp& from = *h.devices[f].app;
    TestApp& to = *h.devices[t].app;
    int64_t& seen = h.seen[{f, t}];
    for (int guard = 0; guard < 100; ++guard) {
        Json page = from.ok("db_get_changes_since", {{"peerSiteId", h.devices[t].site}, {"sinceVersion", seen}, {"tables", kTables}});
        if (page.empty()) return;
        std::vector<int64_t> versions;
        for (const auto& c : page)
            if (versions.empty() || versions.back() != c["dbVersion"].get<int64_t>()) versions.push_back(c["dbVersion"]);
        if (mode == Page::CutAtAVersion) {
            const int64_t last = versions[rng() % versions.size()];
            Json part = Json::array();
            for (const auto& c : page)
                if (c["dbVersion"].get<int64_t>() <= last) part.push_back(c);
            to.ok("db_apply_changes", {{"changes", part}});
            seen = last;
            return;
        }
        to.ok("db_apply_changes", {{"changes", page}});
        if (mode == Page::Twice) to.ok("db_apply_changes", {{"changes", page}});
        seen = versions.back();
    }
}

// One write of the contact's on its own database: a message of its own to
// the user under one of the ids the user's messages have, or its edit.
void contact_write(History& h, std::mt19937& rng) {
    auto pick = [&](int m) { return static_cast<int>(rng() % static_cast<unsigned>(m)); };
    const std::string id = ulid(pick(kIds));
    const std::string n = std::to_string(pick(100));
    // An id it holds already, or one it does not: either may answer with an error.
    if (pick(4) == 0) {
        // The user's message to it, which it gives back to a device that holds none of the conversation.
        Json m = {{"id", id},           {"senderPeerId", h.local}, {"senderName", "n"}, {"recipientPeerId", h.peers[0]},
                  {"body", h.sealed}, {"timestamp", 1700000000000 + pick(1000)}, {"encrypted", true}};
        (void)h.contact->call("db_add_message", {{"message", m}});
    } else if (pick(3)) {
        Json m = {{"id", id},     {"senderPeerId", h.peers[0]}, {"senderName", "k"}, {"recipientPeerId", h.local},
                  {"body", "k" + n}, {"timestamp", 1700000000000 + pick(1000)}};
        (void)h.contact->call("db_add_message", {{"message", m}});
    } else {
        (void)h.contact->call("db_edit_message", {{"id", id}, {"newBody", "ke" + n}, {"encrypted", false}, {"editedAt", 1700000002000 + pick(1000)}});
    }
}

// The contact's change sync to device `t`: its rows of the conversation from
// what `t` has seen, applied under the conversation's scope; now and then a
// page whose versions it set near the ceiling.
void contact_exchange(History& h, int t, std::mt19937& rng) {
    TestApp& to = *h.devices[t].app;
    int64_t& seen = h.contact_seen[t];
    for (int guard = 0; guard < 100; ++guard) {
        Json page = h.contact->ok("db_get_conversation_changes_since", {{"peerSiteId", h.devices[t].site},
                                                                         {"sinceVersion", seen},
                                                                         {"localPeerId", h.peers[0]},
                                                                         {"conversationPeerId", h.local}});
        if (page.empty()) return;
        const bool high = rng() % 3 == 0;
        if (high)
            for (auto& c : page)
                if (c["cid"] != "-1") c["colVersion"] = kTopVersion - static_cast<int64_t>(rng() % 3);
        to.ok("db_apply_changes", {{"changes", page}, {"purgeScope", {{"localPeerId", h.local}, {"conversationPeerId", h.peers[0]}}}});
        seen = page.back()["dbVersion"].get<int64_t>();
        // The rows it named are edited here (the contact's live edit, or the
        // user's edit of a copy): the next version stays one a change may carry.
        if (high)
            for (int n = 0; n < kIds; ++n)
                if (rng() % 2)
                    (void)to.call("db_edit_message", {{"id", ulid(n)}, {"newBody", "he" + std::to_string(rng() % 1000)}, {"encrypted", false},
                                                      {"editedAt", 1700000003000 + n}});
    }
}

// One random write of the user's on device `d`.
void write(History& h, int d, std::mt19937& rng) {
    TestApp& app = *h.devices[d].app;
    auto pick = [&](int m) { return static_cast<int>(rng() % static_cast<unsigned>(m)); };
    const std::string id = ulid(pick(kIds));
    const std::string peer = h.peers[pick(kPeers)];
    const std::string n = std::to_string(pick(100));
    switch (pick(11)) {
        case 0:
        case 1: {
            const bool mine = pick(2);
            Json m = {{"id", id},         {"senderPeerId", mine ? h.local : peer}, {"senderName", "n"},
                      {"recipientPeerId", mine ? peer : h.local}, {"body", "b" + n}, {"timestamp", 1700000000000 + pick(1000)}};
            app.ok("db_add_message", {{"message", m}});
            break;
        }
        case 2:
            app.ok("db_edit_message", {{"id", id}, {"newBody", "e" + n}, {"encrypted", false}, {"editedAt", 1700000001000 + pick(1000)}});
            break;
        case 3: app.ok("db_mark_delivered", {{"id", id}, {"status", 1 + pick(3)}}); break;
        case 4: app.ok("db_delete_single_message", {{"id", id}}); break;
        case 5:
            app.ok(pick(2) ? "db_add_reaction" : "db_remove_reaction",
                   {{"messageId", id}, {"emoji", pick(2) ? "+1" : "ok"}, {"peerId", pick(2) ? h.local : peer}});
            break;
        case 6: app.ok("db_add_contact", {{"peerId", peer}, {"displayName", "c" + n}}); break;
        case 7:
        case 8:
            // A contact this device does not hold answers with an error; that is no fault here.
            (void)app.call(pick(2) ? "db_update_contact_display_name" : "db_update_contact_status",
                           pick(2) ? Json{{"peerId", peer}, {"displayName", "r" + n}}
                                   : Json{{"peerId", peer}, {"status", pick(2) ? "accepted" : "pending"}});
            break;
        case 9: app.ok("db_remove_contact", {{"peerId", peer}}); break;
        case 10:
            // A peer's deletion for everyone, which names its own message.
            app.ok("db_delete_single_message", {{"id", id}, {"senderPeerId", peer}});
            break;
    }
}

// Every table of `app` as text, in a fixed order.
std::string tables_of(TestApp& app) {
    std::string out;
    for (const char* sql :
         {"SELECT id || '|' || sender_peer_id || '|' || recipient_peer_id || '|' || message_type || '|' || body || '|' ||"
          " timestamp || '|' || edited || '|' || delivered || '|' || restored_from FROM messages ORDER BY id",
          "SELECT peer_id || '|' || display_name || '|' || added_at || '|' || status || '|' || hex(encrypted_data)"
          " FROM contacts ORDER BY peer_id",
          "SELECT peer_id || '|' || deleted_at FROM deleted_contacts ORDER BY peer_id",
          "SELECT message_id || '|' || peer_id || '|' || emoji FROM message_reactions ORDER BY 1"}) {
        for (const auto& row : column0(app, sql)) out += row + ";";
        out += "\n";
    }
    return out;
}

// The profiles of this test live in memory where the system has a place for
// it: a few hundred databases made and migrated on a disk take minutes.
class TempInMemory {
public:
    TempInMemory() {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~TempInMemory() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> previous_;
};

TEST(DbConvergence, OwnDevicesConvergeAndStayReadableBetweenSteps) {
    TempInMemory in_memory;
    const Identity me = identity_of(0x41);
    std::vector<std::string> peers;
    for (uint8_t fill = 0x42; fill < 0x42 + kPeers; ++fill) peers.push_back(identity_of(fill).peer_id());
    std::vector<std::string> unreadable_runs;
    int histories = 0;
    int copies = 0, own_copies = 0, near_top = 0;
    for (unsigned seed = 1; seed <= kHistories; ++seed) {
        std::mt19937 rng(seed);
        History h;
        h.local = me.peer_id();
        h.peers = peers;
        const int n = 3 + static_cast<int>(seed % 3);
        for (int i = 0; i < n; ++i) {
            Device d{std::make_unique<TestApp>(Extension::Required), ""};
            auto lock = d.app->states().try_get<IdentityState>()->inner.lock();
            ASSERT_TRUE(lock.has_value());
            **lock = identity_of(0x41);
            // No durability needed here: a commit need not wait for the disk.
            testing_support::exec_sql(*d.app, "PRAGMA synchronous = OFF");
            d.site = d.app->ok("db_get_site_id").get<std::string>();
            h.devices.push_back(std::move(d));
        }
        h.contact = std::make_unique<TestApp>(Extension::Required);
        {
            auto lock = h.contact->states().try_get<IdentityState>()->inner.lock();
            ASSERT_TRUE(lock.has_value());
            **lock = identity_of(0x42);
        }
        testing_support::exec_sql(*h.contact, "PRAGMA synchronous = OFF");
        {
            const std::string x = h.contact->ok("x25519_public_key_of_peer", {{"peerId", h.local}}).get<std::string>();
            h.sealed = h.contact->ok("encrypt_for_peer", {{"remoteX25519PublicHex", x}, {"remotePeerId", h.local}, {"plaintext", "i"}})
                           .get<std::string>();
        }
        std::optional<std::string> first_unreadable;
        for (int step = 0; step < kSteps; ++step) {
            const int d = static_cast<int>(rng() % static_cast<unsigned>(n));
            if (rng() % 5 == 0) {
                // The contact writes, then gives its rows to one own device.
                for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) contact_write(h, rng);
                contact_exchange(h, d, rng);
                if (!first_unreadable)
                    if (auto refused = unreadable(*h.devices[d].app, h))
                        first_unreadable = "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ", device " +
                                           std::to_string(d) + " (after the contact's sync): " + *refused;
                continue;
            }
            if (rng() % 2) {
                // A few writes in a row: an exchange then carries several versions.
                for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) write(h, d, rng);
                continue;
            }
            const int t = static_cast<int>((d + 1 + rng() % static_cast<unsigned>(n - 1)) % static_cast<unsigned>(n));
            const Page mode = static_cast<Page>(rng() % 3);
            exchange(h, d, t, mode, rng);
            if (first_unreadable) continue;
            if (auto refused = unreadable(*h.devices[t].app, h))
                first_unreadable = "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ", device " +
                                   std::to_string(t) + (mode == Page::CutAtAVersion ? " (a page cut at a version)" : "") +
                                   ": " + *refused;
        }
        // Then everything to everyone, three rounds: a clean-up of the last
        // apply may change rows after they were sent, and the next round carries it.
        auto pairs = testing_support::ordered_pairs(n);
        std::shuffle(pairs.begin(), pairs.end(), rng);
        for (int round = 0; round < 3; ++round)
            for (auto [f, t] : pairs) exchange(h, f, t, Page::Whole, rng);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(tables_of(*h.devices[i].app), tables_of(*h.devices[0].app)) << "seed " << seed << ", device " << i;
            if (!first_unreadable)
                if (auto refused = unreadable(*h.devices[i].app, h))
                    first_unreadable = "seed " + std::to_string(seed) + ", at the end, device " + std::to_string(i) + ": " + *refused;
        }
        // The readers of every device give the same lists (in any order: rows
        // of equal rank come in the order each device stored them).
        for (const char* reader : {"db_get_all_messages", "db_get_contacts", "db_get_all_reactions"}) {
            auto rows = [&](int i) {
                std::vector<std::string> out;
                if (auto r = h.devices[i].app->call(reader))
                    for (const auto& row : *r) out.push_back(row.dump());
                std::sort(out.begin(), out.end());
                return out;
            };
            for (int i = 1; i < n; ++i) EXPECT_EQ(rows(i), rows(0)) << "seed " << seed << ", " << reader << ", device " << i;
        }
        if (first_unreadable) unreadable_runs.push_back(*first_unreadable);
        ++histories;
        // What the peers did reached the devices: a contact's copy, the
        // user's words given back, a version near the ceiling.
        TestApp& first = *h.devices[0].app;
        copies += !column0(first, "SELECT id FROM messages WHERE restored_from <> ''").empty();
        own_copies += !column0(first, "SELECT id FROM messages WHERE restored_from <> '' AND sender_peer_id = '" + h.local + "'").empty();
        // (A contact's version v is kept as v - 2^53, so that one at the
        // ceiling stands just below 0; the own edit of it writes 2^40.)
        near_top += !column0(first, "SELECT pk FROM messages__crsql_clock WHERE col_version BETWEEN -3 AND -1"
                                    " OR col_version = " + std::to_string(int64_t{1} << 40))
                         .empty();
    }
    EXPECT_GT(copies, kHistories / 4);
    EXPECT_GT(own_copies, kHistories / 10);
    EXPECT_GT(near_top, kHistories / 10);
    std::string listed;
    for (size_t i = 0; i < unreadable_runs.size() && i < 5; ++i) listed += "\n  " + unreadable_runs[i];
    EXPECT_TRUE(unreadable_runs.empty()) << unreadable_runs.size() << " of " << histories
                                         << " histories left a device whose lists did not answer; the first:" << listed;
}

}  // namespace
