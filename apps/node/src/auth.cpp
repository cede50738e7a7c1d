#include "auth.h"

#include <sodium.h>

#include <optional>

namespace node {

namespace {
// Strict decoding: exactly the expected number of hex digits, nothing else.
std::optional<QByteArray> decode_hex(const QString& text, int bytes) {
    const QByteArray ascii = text.toLatin1();
    if (ascii.size() != bytes * 2) return std::nullopt;
    QByteArray out(bytes, '\0');
    size_t written = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), size_t(bytes), ascii.constData(),
                       size_t(ascii.size()), nullptr, &written, &end) != 0 ||
        written != size_t(bytes) || end != ascii.constData() + ascii.size())
        return std::nullopt;
    return out;
}
}  // namespace

QByteArray random_nonce() {
    if (sodium_init() < 0) return {};
    QByteArray nonce(kNonceBytes, '\0');
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    return nonce;
}

bool verify_challenge(const QString& peer_id_hex, const QByteArray& message, const QString& signature_hex) {
    if (sodium_init() < 0) return false;
    const auto pk = decode_hex(peer_id_hex, crypto_sign_PUBLICKEYBYTES);
    const auto sig = decode_hex(signature_hex, crypto_sign_BYTES);
    if (!pk || !sig) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       size_t(message.size()),
                                       reinterpret_cast<const unsigned char*>(pk->constData())) == 0;
}

}  // namespace node
