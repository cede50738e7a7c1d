// The registration challenge: 32 random bytes sent as 64 hexadecimal digits,
// answered with the Ed25519 signature of those bytes by the key whose public
// half is the registered peer id.
#pragma once

#include <QByteArray>
#include <QString>

namespace node {

inline constexpr int kNonceBytes = 32;

// Fresh random bytes from libsodium (through the crypto layer). Returns an empty array when libsodium
// cannot start, so the caller never challenges with a predictable nonce.
QByteArray random_nonce();

// True when signature_hex (128 hex digits) is a valid Ed25519 signature of
// message by the public key peer_id_hex (64 hex digits).
bool verify_challenge(const QString& peer_id_hex, const QByteArray& message, const QString& signature_hex);

}  // namespace node
