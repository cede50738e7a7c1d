#include "db/peer_envelopes.h"

#include "base/hex.h"
#include "db/connection.h"
#include "db/query_support.h"
#include "identity/crypto_commands.h"

#include <sodium.h>

#include <algorithm>
#include <span>

namespace db::peer_envelopes {
namespace {

using crypto::Bytes;

constexpr size_t kNonceOffset = 1;
constexpr size_t kNonceSize = 24;

// The nonce of an envelope in the PeerEnvelope form; none for any other
// (the legacy form is read, never written, so none of it is ours).
std::optional<std::span<const uint8_t>> nonce_of(const Bytes& envelope) {
    if (envelope.size() < crypto::kPeerOverhead || envelope[0] != crypto::kPeerEnvelopeVersion) return std::nullopt;
    return std::span<const uint8_t>(envelope.data() + kNonceOffset, kNonceSize);
}

// Whether the profile recorded the nonce when it sealed (as it did before
// its nonces were tagged).
Result<bool> recorded(sqlite3* db, std::span<const uint8_t> nonce) {
    auto st = sql::Stmt::prepare(db, "SELECT 1 FROM sealed_nonces WHERE nonce = ?1");
    if (!st) return fail(st.error());
    st->bind(1, nonce);
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row;
}

// The identity's nonce tag key, which every device of the identity derives
// alike, and the profile's own of before it. Made at each call (one hash
// each), so that no key is kept about between calls.
crypto::Key32 tag_key(const Identity& id) { return crypto::nonce_tag_key(id.x25519_secret); }
crypto::Key32 profile_tag_key(const DbState& db_state, const Identity& id) {
    return crypto::profile_nonce_tag_key(id.x25519_secret, db_state.db->nonce_tag_salt);
}

// Nothing of the seal touches the database: the nonce's tag alone will tell
// it as the identity's, on each of its devices.
Result<Json> encrypt_for_peer(std::shared_ptr<IdentityState> id_state, std::string remote_hex, std::string remote_peer,
                              std::string plaintext) {
    TRY(lock, identity::lock_loaded(*id_state));
    TRY(remote, identity::read_remote_key(remote_hex));
    const crypto::PeerNonce nonce = crypto::tagged_nonce(tag_key(**lock));
    TRY(envelope, identity::seal_for_peer(**lock, remote, remote_peer, plaintext, nonce));
    return Json(hex::encode(envelope));
}

Result<Json> decrypt_from_peer(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state,
                               std::string remote_hex, std::string remote_peer, std::string ciphertext_hex) {
    TRY(db_lock, lock_db(*db_state));
    TRY(lock, identity::lock_loaded(*id_state));
    TRY(remote, identity::read_remote_key(remote_hex));
    TRY(envelope, identity::read_hex(ciphertext_hex, "ciphertext"));
    if (auto nonce = nonce_of(envelope)) {
        constexpr const char* kOwn = "refused: the envelope was sealed by this identity, not by the peer";
        if (crypto::has_nonce_tag(tag_key(**lock), *nonce)) return fail(kOwn);
        if (crypto::has_nonce_tag(profile_tag_key(*db_state, **lock), *nonce)) return fail(kOwn);
        auto own = recorded((*db_lock).get(), *nonce);
        if (!own) return fail("failed to look up the envelope's nonce: " + own.error());
        if (*own) return fail(kOwn);
    }
    return identity::open_for_peer(**lock, remote, remote_peer, envelope);
}

Result<void> forget(sqlite3* db, std::string_view text, const std::vector<std::string>& peers) {
    auto done = q::execute(db, text, [&](sql::Stmt& s) { s.bind_each(1, peers); });
    if (!done) return fail("forget sealed nonces failed: " + done.error());
    return {};
}

}  // namespace

Result<crypto::NonceTagSalt> create_tables(sqlite3* db) {
    TRY(tx, q::Tx::begin(db));
    if (auto r = sql::exec(db,
                           "CREATE TABLE IF NOT EXISTS sealed_nonces (\n"
                           "  nonce BLOB NOT NULL PRIMARY KEY,\n"
                           "  peer_id TEXT NOT NULL,\n"
                           "  sealed_at INTEGER NOT NULL\n"
                           ") WITHOUT ROWID;\n"
                           "CREATE INDEX IF NOT EXISTS idx_sealed_nonces_peer ON sealed_nonces (peer_id);\n"
                           "CREATE TABLE IF NOT EXISTS nonce_tag_salt (\n"
                           "  id INTEGER NOT NULL PRIMARY KEY CHECK (id = 0),\n"
                           "  salt BLOB NOT NULL CHECK (typeof(salt) = 'blob' AND length(salt) = 16)\n"
                           ");");
        !r)
        return fail("failed to create sealed_nonces: " + r.error());
    // Made once, at the profile's first open, and synced with the commit
    // below before any seal uses it: a salt that changed would no longer
    // tell the envelopes sealed before as this profile's.
    crypto::NonceTagSalt salt;
    crypto::sodium_ready();
    randombytes_buf(salt.data(), salt.size());
    auto made = q::execute(db, "INSERT OR IGNORE INTO nonce_tag_salt (id, salt) VALUES (0, ?1)",
                           [&](sql::Stmt& st) { st.bind(1, std::span<const uint8_t>(salt)); });
    if (!made) return fail("failed to make the nonce salt: " + made.error());
    {
        auto st = sql::Stmt::prepare(db, "SELECT salt FROM nonce_tag_salt WHERE id = 0");
        if (!st) return fail("failed to read the nonce salt: " + st.error());
        auto row = st->step();
        if (!row) return fail("failed to read the nonce salt: " + row.error());
        if (!*row || st->column_type(0) != SQLITE_BLOB || st->column_view(0).size() != salt.size())
            return fail("failed to read the nonce salt: not a blob of 16 bytes");
        const std::string_view kept = st->column_view(0);
        std::copy(kept.begin(), kept.end(), salt.begin());
    }
    if (auto r = tx.commit(); !r) return fail("failed to create sealed_nonces: " + r.error());
    return salt;
}

Result<void> forget_conversation(sqlite3* db, const std::string& peer1, const std::string& peer2) {
    return forget(db, "DELETE FROM sealed_nonces WHERE peer_id IN (?1, ?2)", {peer1, peer2});
}

Result<void> forget_all(sqlite3* db) { return forget(db, "DELETE FROM sealed_nonces", {}); }

std::vector<Command> commands() {
    return {
        command("encrypt_for_peer", Mode::Sync, encrypt_for_peer, in::state<IdentityState>("identity"),
                in::str("remoteX25519PublicHex"), in::str("remotePeerId"), in::str("plaintext")),
        command("decrypt_from_peer", Mode::Sync, decrypt_from_peer, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::str("remoteX25519PublicHex"), in::str("remotePeerId"),
                in::str("ciphertextHex")),
    };
}

}  // namespace db::peer_envelopes
