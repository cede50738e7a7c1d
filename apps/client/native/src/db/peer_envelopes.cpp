#include "db/peer_envelopes.h"

#include "base/hex.h"
#include "db/connection.h"
#include "db/query_support.h"
#include "identity/crypto_commands.h"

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

Result<bool> issued(sqlite3* db, std::span<const uint8_t> nonce) {
    auto st = sql::Stmt::prepare(db, "SELECT 1 FROM sealed_nonces WHERE nonce = ?1");
    if (!st) return fail(st.error());
    st->bind(1, nonce);
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row;
}

// Records a nonce this profile issued, without a disk sync of its own: the
// next synced commit (in a chat, the store of the message it sealed, which
// follows at once) takes it to the disk. The record is in the write-ahead log
// before the envelope is answered, so a killed process keeps it; only a power
// loss before that commit can lose it.
Result<void> keep_nonce(sqlite3* db, std::span<const uint8_t> nonce, const std::string& peer) {
    TRY(unsynced, q::UnsyncedCommits::begin(db));
    auto kept = q::execute(db, "INSERT OR IGNORE INTO sealed_nonces (nonce, peer_id, sealed_at) VALUES (?1, ?2, ?3)",
                           [&](sql::Stmt& s) {
                               s.bind(1, nonce);
                               s.bind(2, peer);
                               s.bind(3, wall_clock::now_seconds());
                           });
    if (!kept) return fail(kept.error());
    return {};
}

Result<Json> encrypt_for_peer(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state,
                              std::string remote_hex, std::string remote_peer, std::string plaintext) {
    TRY(db_lock, lock_db(*db_state));
    TRY(lock, identity::lock_loaded(*id_state));
    TRY(remote, identity::read_remote_key(remote_hex));
    TRY(envelope, identity::seal_for_peer(**lock, remote, remote_peer, plaintext));
    // An envelope whose nonce is not kept could come back as the peer's: it
    // is not handed out.
    auto kept = keep_nonce((*db_lock).get(), *nonce_of(envelope), remote_peer);
    if (!kept) return fail("failed to keep the envelope's nonce: " + kept.error());
    return Json(hex::encode(envelope));
}

Result<Json> decrypt_from_peer(std::shared_ptr<DbState> db_state, std::shared_ptr<IdentityState> id_state,
                               std::string remote_hex, std::string remote_peer, std::string ciphertext_hex) {
    TRY(db_lock, lock_db(*db_state));
    TRY(lock, identity::lock_loaded(*id_state));
    TRY(remote, identity::read_remote_key(remote_hex));
    TRY(envelope, identity::read_hex(ciphertext_hex, "ciphertext"));
    if (auto nonce = nonce_of(envelope)) {
        auto own = issued((*db_lock).get(), *nonce);
        if (!own) return fail("failed to look up the envelope's nonce: " + own.error());
        if (*own) return fail("refused: the envelope was sealed by this profile, not by the peer");
    }
    return identity::open_for_peer(**lock, remote, remote_peer, envelope);
}

Result<void> forget(sqlite3* db, std::string_view text, const std::vector<std::string>& peers) {
    auto done = q::execute(db, text, [&](sql::Stmt& s) { s.bind_each(1, peers); });
    if (!done) return fail("forget sealed nonces failed: " + done.error());
    return {};
}

}  // namespace

Result<void> create_table(sqlite3* db) {
    if (auto r = sql::exec(db,
                           "CREATE TABLE IF NOT EXISTS sealed_nonces (\n"
                           "  nonce BLOB NOT NULL PRIMARY KEY,\n"
                           "  peer_id TEXT NOT NULL,\n"
                           "  sealed_at INTEGER NOT NULL\n"
                           ") WITHOUT ROWID;\n"
                           "CREATE INDEX IF NOT EXISTS idx_sealed_nonces_peer ON sealed_nonces (peer_id);");
        !r)
        return fail("failed to create sealed_nonces: " + r.error());
    return {};
}

Result<void> forget_conversation(sqlite3* db, const std::string& peer1, const std::string& peer2) {
    return forget(db, "DELETE FROM sealed_nonces WHERE peer_id IN (?1, ?2)", {peer1, peer2});
}

Result<void> forget_all(sqlite3* db) { return forget(db, "DELETE FROM sealed_nonces", {}); }

std::vector<Command> commands() {
    return {
        command("encrypt_for_peer", Mode::Sync, encrypt_for_peer, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::str("remoteX25519PublicHex"), in::str("remotePeerId"),
                in::str("plaintext")),
        command("decrypt_from_peer", Mode::Sync, decrypt_from_peer, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::str("remoteX25519PublicHex"), in::str("remotePeerId"),
                in::str("ciphertextHex")),
    };
}

}  // namespace db::peer_envelopes
