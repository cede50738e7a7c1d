// libFuzzer target for the change apply: readable before the apply, readable
// after. A profile with a history of its own (messages, edits, marks,
// deletions, reactions, contacts) takes a set of changes built from the
// input, from an own device or under a contact's conversation scope; then
// every list reader and the change feed's serve must still answer. The
// changes start from the real feeds of another own device and of the
// contact, each of their fields kept or changed by the input: another value
// of any type or form, column, key, version, clock, origin or table.
#include "fuzz_support.h"

#include "crypto/secret.h"
#include "identity/state.h"
#include "lib.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Upper bound on the changes in one apply; an input that runs out of bytes gives fewer.
constexpr size_t kMaxChanges = 48;
// fuzzed_change picks from this list by index, so a new order changes what a saved input means.
const std::vector<std::string> kTables = {"messages", "contacts", "deleted_contacts", "message_reactions"};

// A seed of one repeated byte gives the same identity, and so the same peer id, in every run; a
// saved input depends on that to replay.
Identity identity_of(uint8_t fill) {
    crypto::Key32 seed;
    seed.bytes.fill(fill);
    return Identity::from_secret_bytes(seed);
}

// kMe is held by two profiles in make_world, which makes them two devices of one identity.
constexpr uint8_t kMe = 0x41, kContact = 0x42;

// Replaces the identity in the profile's state under its lock. Each profile here gets its identity
// right after it is opened, before any command runs on it.
void hold(fuzz::Profile& p, uint8_t fill) {
    auto lock = p.states().try_get<IdentityState>()->inner.lock();
    if (!lock) fuzz::finding("identity lock: " + lock.error());
    **lock = identity_of(fill);
}

std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned, so that a byte above 0x7F does not become a negative index: 0xC3 gives C3.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Filled once by make_world and only read by the inputs after that. Nothing an input does may
// write here, or the next input would start from something else.
struct World {
    std::string work, template_db, db;
    std::string local, contact, third;
    std::vector<Json> changes;                       // the feeds the input's changes start from
    std::map<std::string, std::vector<std::string>> columns;  // the cids seen, by table
    std::vector<std::string> pks, sites;
    Json message_ids = Json::array();
};
// Never freed: the exit handler set in make_world still reads the work directory from it.
World* world = nullptr;

// The timestamp is the same for every message, so the history does not vary between runs and time
// alone never orders two messages.
Json message(const std::string& id, const std::string& from, const std::string& to, const std::string& body,
             bool encrypted = false, const char* type = "text") {
    return {{"id", id},          {"senderPeerId", from}, {"senderName", "n"}, {"recipientPeerId", to},
            {"body", body},      {"timestamp", 1700000000000}, {"encrypted", encrypted}, {"messageType", type}};
}

std::string sealed(fuzz::Profile& p, const std::string& peer, const std::string& text) {
    const std::string key = p.must("x25519_public_key_of_peer", {{"peerId", peer}});
    return p.must("encrypt_for_peer", {{"remoteX25519PublicHex", key}, {"remotePeerId", peer}, {"plaintext", text}});
}

// Adding 100000 keeps the number at six digits, so each id has 26 characters, the length of a
// ULID: id_of(1) ends in 100001.
std::string id_of(int n) { return "01HZX3K4Q9ABCDEFGHJK" + std::to_string(100000 + n); }

// Every change of `p`'s feed of `tables`, paged as a serve pages it.
std::vector<Json> feed_of(fuzz::Profile& p, const std::vector<std::string>& tables) {
    std::vector<Json> out;
    int64_t since = 0;
    // The guard ends the loop even if a feed keeps giving pages without moving forward.
    for (int guard = 0; guard < 100; ++guard) {
        Json page = p.must("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", since}, {"tables", tables}});
        if (page.empty()) break;
        for (auto& c : page) {
            // The highest version seen becomes the start of the next page, whatever order the
            // changes have within this one.
            since = std::max(since, c["dbVersion"].get<int64_t>());
            out.push_back(c);
        }
    }
    return out;
}

// Every list reader and the serve to an own device and to the contact: each
// must answer, whatever the database holds.
void check_readers(fuzz::Profile& p, const char* when) {
    const World& w = *world;
    auto answers = [&](const std::string& name, const Json& args) {
        auto r = p.call(name, args);
        // The command, its arguments and the stage go into the finding, since the same readers run
        // both before and after an apply.
        if (!r) fuzz::finding(name + " " + args.dump() + " " + when + ": " + r.error());
        return fuzz::as_read(*r);
    };
    answers("db_get_all_messages", Json::object());
    // The local id is among the peers too, for the conversation of notes to oneself.
    for (const auto& peer : {w.contact, w.third, w.local}) {
        answers("db_get_messages", {{"peerId1", w.local}, {"peerId2", peer}});
        answers("db_get_message_ids", {{"peerId1", w.local}, {"peerId2", peer}});
        answers("db_get_missing_messages", {{"peerId1", w.local}, {"peerId2", peer}, {"knownIds", Json::array()}});
    }
    answers("db_get_messages_since", {{"lastId", ""}});
    answers("db_get_messages_since", {{"lastId", w.message_ids[0]}});
    // Before the apply this profile has deleted message 3 and has never seen 6 to 9, so the ids
    // asked for cover rows held, deleted and unknown.
    answers("db_get_messages_by_ids", {{"ids", w.message_ids}});
    answers("db_get_peer_ids_with_messages", Json::object());
    answers("db_get_all_reactions", Json::object());
    answers("db_get_contacts", Json::object());
    answers("db_get_contact_tombstones", Json::object());
    answers("db_get_deleted_message_ids", Json::object());
    answers("db_get_data_stats", Json::object());
    // The feed is read once for all the tables and once for messages alone, the same two lists
    // make_world reads its feeds with.
    for (const auto& tables : {kTables, std::vector<std::string>{"messages"}}) {
        int64_t since = 0;
        for (int guard = 0; guard < 100; ++guard) {
            Json page = answers("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", since}, {"tables", tables}});
            if (page.empty()) break;
            for (const auto& c : page) since = std::max(since, c["dbVersion"].get<int64_t>());
        }
    }
}

// The profile under test, another own device and the contact, each with a
// history; the feeds of the other two are what the inputs start from.
void make_world() {
    World& w = *world;
    w.local = identity_of(kMe).peer_id();
    w.contact = identity_of(kContact).peer_id();
    w.third = identity_of(0x43).peer_id();
    w.work = fuzz::make_work_dir("tarnwick-fuzz-apply");
    // atexit takes a plain function, so the lambda captures nothing and goes through the global.
    // The error_code form keeps a failed removal from throwing during exit.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(world->work, ec);
    });
    w.template_db = w.work + "/template.db";
    w.db = w.work + "/work.db";
    for (int n = 1; n <= 9; ++n) w.message_ids.push_back(id_of(n));
    {
        // The three profiles live only in this block, so that template.db is no longer in use here
        // when the inputs start to copy it.
        fuzz::Profile mine(w.template_db), other(w.work + "/other.db"), theirs(w.work + "/theirs.db");
        hold(mine, kMe);
        hold(other, kMe);
        hold(theirs, kContact);
        mine.must("db_add_contact", {{"peerId", w.contact}, {"displayName", "Pat"}});
        mine.must("db_add_contact", {{"peerId", w.third}, {"displayName", "Quinn"}, {"status", "pending"}});
        mine.must("db_add_message", {{"message", message(id_of(1), w.local, w.contact, sealed(mine, w.contact, "I can pay 10"), true)}});
        mine.must("db_add_message", {{"message", message(id_of(2), w.contact, w.local, "plain from P")}});
        mine.must("db_add_message", {{"message", message(id_of(3), w.local, w.third, "to Q")}});
        mine.must("db_add_message", {{"message", message(id_of(4), w.local, w.local, "note to self")}});
        mine.must("db_add_message", {{"message", message(id_of(5), w.contact, w.local, R"({"fileId":"f"})", false, "file-offer")}});
        mine.must("db_edit_message", {{"id", id_of(2)}, {"newBody", "edited"}, {"encrypted", false}, {"editedAt", 1700000000500}});
        mine.must("db_mark_delivered", {{"id", id_of(1)}, {"status", 2}});
        mine.must("db_add_reaction", {{"messageId", id_of(2)}, {"emoji", "+1"}, {"peerId", w.local}});
        mine.must("db_delete_single_message", {{"id", id_of(3)}});

        // The other device has what this one has, then goes on.
        for (const auto& c : feed_of(mine, kTables)) other.must("db_apply_changes", {{"changes", Json::array({c})}});
        // From here the other device adds rows of its own and also changes rows both hold: message
        // 4, the reaction on 2 and the two contacts. An input's changes thus meet both new rows
        // and older versions of the same row.
        other.must("db_add_message", {{"message", message(id_of(6), w.local, w.contact, sealed(other, w.contact, "see you"), true)}});
        other.must("db_add_message", {{"message", message(id_of(7), w.third, w.local, "from Q")}});
        other.must("db_edit_message", {{"id", id_of(4)}, {"newBody", "note, again"}, {"encrypted", false}, {"editedAt", 1700000000900}});
        other.must("db_mark_delivered_batch", {{"ids", {id_of(6), id_of(2)}}, {"status", 3}});
        other.must("db_add_reaction", {{"messageId", id_of(6)}, {"emoji", "ok"}, {"peerId", w.contact}});
        other.must("db_remove_reaction", {{"messageId", id_of(2)}, {"emoji", "+1"}, {"peerId", w.local}});
        other.must("db_update_contact_display_name", {{"peerId", w.contact}, {"displayName", "Pat B"}});
        other.must("db_update_contact_status", {{"peerId", w.third}, {"status", "accepted"}});
        // Added and removed before the feed is read, so the feed tells of the removal of a contact
        // the profile under test never had; the next removal is of one it does have.
        other.must("db_add_contact", {{"peerId", identity_of(0x44).peer_id()}, {"displayName", "Ren"}});
        other.must("db_remove_contact", {{"peerId", identity_of(0x44).peer_id()}});
        other.must("db_remove_contact", {{"peerId", w.third}});

        // The contact's side of the conversation, what it may give back included.
        theirs.must("db_add_message", {{"message", message(id_of(8), w.contact, w.local, "hi from P")}});
        // Written in the contact's database but with the local peer as its sender.
        theirs.must("db_add_message", {{"message", message(id_of(9), w.local, w.contact, sealed(theirs, w.local, "given back"), true)}});
        theirs.must("db_add_reaction", {{"messageId", id_of(8)}, {"emoji", "+1"}, {"peerId", w.contact}});

        for (auto& c : feed_of(other, kTables)) w.changes.push_back(c);
        for (auto& c : feed_of(theirs, {"messages"})) w.changes.push_back(c);
        // The site of the profile under test is in the list as well, so a change may claim to come
        // from the very database it is applied to.
        for (auto* p : {&mine, &other, &theirs}) w.sites.push_back(p->must("db_get_site_id"));
        // Run on the untouched history first: a reader that fails here fails without any fuzzed
        // change.
        check_readers(mine, "before the apply");
    }
    std::set<std::string> pks;
    for (const auto& c : w.changes) {
        auto& cols = w.columns[c["table"]];
        if (std::find(cols.begin(), cols.end(), c["cid"]) == cols.end()) cols.push_back(c["cid"]);
        // The set drops repeated keys, as a row has a change for each of several columns, and
        // sorts them, so that an index picks the same key in each run.
        pks.insert(c["pk"].get<std::string>());
    }
    w.pks.assign(pks.begin(), pks.end());
}

// A value in each of the forms a change's value can take, or the input's own text.
Json fuzzed_value(FuzzedDataProvider& in) {
    // The range runs to 8 but the cases stop at 5, so three draws in nine give raw text, which may
    // or may not carry a type prefix.
    switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0: return nullptr;
        case 1: return "i:" + std::to_string(in.ConsumeIntegral<int64_t>());
        case 2: return "r:" + std::to_string(in.ConsumeFloatingPoint<double>());
        case 3: return "t:" + in.ConsumeRandomLengthString(48);
        case 4: return "b:" + hex_of(in.ConsumeRandomLengthString(24));
        // Edge forms that random bytes would seldom hit: a prefix with nothing after it, an
        // integer just past 32 bits, a real that is not a number, hex with no hex digits.
        case 5: return in.PickValueInArray<const char*>({"", "soon", "i:", "t:", "b:", "r:", "i:4294967296", "r:nan", "b:zz"});
        default: return in.ConsumeRandomLengthString(48);
    }
}

// A key of one TEXT column: the form the extension's export writes.
std::string text_key(const std::string& id) {
    // The length takes a single byte, which is enough because the caller draws at most 40 bytes.
    // The id ab gives X'010B026162'.
    return "X'010B" + hex_of(std::string(1, static_cast<char>(id.size())) + id) + "'";
}

Json fuzzed_change(FuzzedDataProvider& in) {
    const World& w = *world;
    // A copy, so the edits below leave the shared feed as it was.
    Json c = w.changes[in.ConsumeIntegralInRange<size_t>(0, w.changes.size() - 1)];
    // With no edits the change goes in as the real feed gave it. Several edits may hit the same
    // field, and then the last one stands.
    const int edits = in.ConsumeIntegralInRange(0, 3);
    for (int e = 0; e < edits; ++e) {
        switch (in.ConsumeIntegralInRange(0, 8)) {
            case 0: c["val"] = fuzzed_value(in); break;
            case 1: {
                const auto& cols = w.columns.at(c["table"]);
                c["cid"] = in.ConsumeBool() ? in.ConsumeRandomLengthString(16)
                                            : cols[in.ConsumeIntegralInRange<size_t>(0, cols.size() - 1)];
                break;
            }
            case 2:
                // From most to least plausible: the key of another known row, a well-formed key of
                // a new id, arbitrary bytes in the hex form, and text of no form at all.
                switch (in.ConsumeIntegralInRange(0, 3)) {
                    case 0: c["pk"] = w.pks[in.ConsumeIntegralInRange<size_t>(0, w.pks.size() - 1)]; break;
                    case 1: c["pk"] = text_key(in.ConsumeRandomLengthString(40)); break;
                    case 2: c["pk"] = "X'" + hex_of(in.ConsumeRandomLengthString(40)) + "'"; break;
                    default: c["pk"] = in.ConsumeRandomLengthString(40);
                }
                break;
            // Half the draws span all 64-bit integers, negative ones included; the others stay in
            // the range of ordinary edit counts, where they can compete with versions already
            // held.
            case 3: c["colVersion"] = in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(1, 1000); break;
            // The record code treats an odd causal length as a live row and an even one as gone,
            // so this small range covers both, and zero.
            case 4: c["cl"] = in.ConsumeIntegralInRange<int64_t>(0, 5); break;
            case 5: c["dbVersion"] = in.ConsumeIntegral<int64_t>(); break;
            case 6:
                // Either a site known from the world or up to 16 bytes of the input, which makes
                // an origin no profile here has.
                c["siteId"] = in.ConsumeBool() ? w.sites[in.ConsumeIntegralInRange<size_t>(0, w.sites.size() - 1)]
                                               : hex_of(in.ConsumeBytesAsString(16));
                break;
            // Only the table changes: the key and column stay those of the old one, so they may
            // not fit the new.
            case 7: c["table"] = kTables[in.ConsumeIntegralInRange<size_t>(0, kTables.size() - 1)]; break;
            default: c["seq"] = in.ConsumeIntegralInRange<int64_t>(0, 40);
        }
    }
    return c;
}

}  // namespace

// libFuzzer calls this once before the first input, so the costly history is built a single time
// and each input pays only for a file copy.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world = new World;
    make_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const World& w = *world;
    FuzzedDataProvider in(data, size);
    const bool from_contact = in.ConsumeBool();
    Json changes = Json::array();
    const size_t count = in.ConsumeIntegralInRange<size_t>(1, kMaxChanges);
    // The first change is built even from an empty input, where the provider returns the lowest
    // value of each range: an unedited copy of the first change in the feed. Later ones need bytes
    // left, or they would all be that same copy.
    for (size_t i = 0; i < count && (i == 0 || in.remaining_bytes() > 0); ++i) changes.push_back(fuzzed_change(in));

    // A fresh copy for each input, made before the profile opens it, so that no input sees what an
    // earlier one wrote and a finding replays from its input alone.
    fuzz::copy_database(w.template_db, w.db);
    fuzz::Profile p(w.db);
    hold(p, kMe);
    Json args = {{"changes", changes}};
    // The scope names the one conversation the contact shares with this profile; without it the
    // changes go in as those of an own device.
    if (from_contact) args["purgeScope"] = {{"localPeerId", w.local}, {"conversationPeerId", w.contact}};
    auto applied = p.call("db_apply_changes", args);
    // An apply may refuse the changes, as many of them are malformed, so an ordinary error is no
    // finding; only a panic is.
    if (!applied && applied.error().find("panicked") != std::string::npos) fuzz::finding(applied.error());
    // Runs whether the apply was taken or refused, since the readers must answer in both cases.
    check_readers(p, from_contact ? "after an apply from the contact" : "after an apply from an own device");
    return 0;
}
