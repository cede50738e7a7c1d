/*
 * Makes the nonce for a registration challenge and checks the signature that comes back. No state
 * is kept between the two calls, so the caller must hold on to the nonce it sent.
 */
#include "auth.h"

#include "base/hex.h"
#include "crypto/ed25519.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace node {

namespace {
// Strict decoding: exactly the expected number of hex digits, nothing else.
std::optional<std::vector<uint8_t>> decode_hex(const QString& text, size_t bytes) {
    const QByteArray ascii = text.toLatin1();
    // Latin-1 has one byte per character, so 32 bytes need a size of 64. verify_strict gets bare
    // pointers without lengths and relies on this check.
    if (size_t(ascii.size()) != bytes * 2) return std::nullopt;
    auto out = hex::decode(std::string_view(ascii.constData(), size_t(ascii.size())));
    if (!out) return std::nullopt;
    return std::move(*out);
}
}  // namespace

QByteArray random_nonce() {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) return {};
    QByteArray nonce(kNonceBytes, '\0');
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    return nonce;
}

bool verify_challenge(const QString& peer_id_hex, const QByteArray& message, const QString& signature_hex) {
    const auto pk = decode_hex(peer_id_hex, 32);
    const auto sig = decode_hex(signature_hex, 64);
    if (!pk || !sig) return false;
    return ed25519::verify_strict(pk->data(), reinterpret_cast<const uint8_t*>(message.constData()),
                                  size_t(message.size()), sig->data());
}

}  // namespace node
