#include "deflate.h"

#include <zlib.h>

#include <algorithm>

namespace node {

namespace {

// Raw deflate (no zlib header) with the largest window: the node declines an
// offer that asks it for a smaller one, and takes any a client uses.
constexpr int kWindowBits = -15;

}  // namespace

Deflater::Deflater() : z_(std::make_unique<z_stream_s>()) {
    if (deflateInit2(z_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
}

Deflater::~Deflater() { deflateEnd(z_.get()); }

QByteArray Deflater::piece(const QByteArray& text) {
    z_stream_s& z = *z_;
    deflateReset(&z);
    QByteArray out(qsizetype(deflateBound(&z, uLong(text.size()))) + 16, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // The bound leaves room for the whole text and the flush: one call does.
    deflate(&z, Z_SYNC_FLUSH);
    out.truncate(out.size() - qsizetype(z.avail_out));
    return out;
}

QByteArray stored_piece(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() + text.size() / 65535 * 5 + 10);
    // Each stored block: a header byte at a byte boundary (not final, type
    // 00), then its length and the length's complement, low byte first.
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype n = std::min<qsizetype>(65535, text.size() - at);
        out += char(0);
        out += char(n & 0xff);
        out += char(n >> 8);
        out += char(~n & 0xff);
        out += char((~n >> 8) & 0xff);
        out.append(text.constData() + at, n);
        at += n;
    }
    out += char(0);
    return out + QByteArray(kDeflateTail, sizeof kDeflateTail);
}

Inflater::Inflater() : z_(std::make_unique<z_stream_s>()) {
    if (inflateInit2(z_.get(), kWindowBits) != Z_OK) std::abort();
}

Inflater::~Inflater() { inflateEnd(z_.get()); }

Inflated Inflater::message(const QByteArray& payload, qsizetype max_bytes) {
    z_stream_s& z = *z_;
    inflateReset(&z);
    // The payload, then the tail put back.
    bool tail_given = false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.constData()));
    z.avail_in = uInt(payload.size());
    Inflated result;
    QByteArray& out = result.text;
    // One byte past the limit tells a message that is too large.
    const qsizetype cap = max_bytes + 1;
    qsizetype used = 0;
    out.resize(std::min(cap, std::max<qsizetype>(256, payload.size() * 4)));
    for (;;) {
        if (z.avail_in == 0 && !tail_given) {
            tail_given = true;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kDeflateTail));
            z.avail_in = sizeof kDeflateTail;
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = uInt(out.size() - used);
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        used = out.size() - qsizetype(z.avail_out);
        if (used > max_bytes) return {InflateStatus::TooLarge, {}};
        // A final block may end the message; nothing but the tail may follow.
        if (rc == Z_STREAM_END) {
            if (!tail_given && z.avail_in > 0) return {InflateStatus::Corrupt, {}};
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return {InflateStatus::Corrupt, {}};
        if (z.avail_out == 0) {
            out.resize(std::min(cap, out.size() * 2));
            continue;
        }
        if (z.avail_in == 0) {
            if (tail_given) break;
            continue;
        }
        return {InflateStatus::Corrupt, {}};  // input left that cannot be decoded
    }
    out.truncate(used);
    return result;
}

}  // namespace node
