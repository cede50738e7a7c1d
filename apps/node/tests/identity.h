// Ed25519 key pairs for the tests, from libsodium.
#pragma once

#include <QByteArray>
#include <QString>

#include <sodium.h>

struct TestIdentity {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    TestIdentity() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    QString peer_id() const { return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toHex()); }
    // What sign_key_exchange returns for a nonce: the signature of its bytes.
    QString sign(const QByteArray& message) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.constData()),
                             size_t(message.size()), sk);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(sig), sizeof sig).toHex());
    }
    QString sign_nonce(const QString& nonce_hex) const { return sign(QByteArray::fromHex(nonce_hex.toLatin1())); }
};
