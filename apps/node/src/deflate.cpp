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

Inflater::Inflater() : z_(std::make_unique<z_stream_s>()) {
    if (inflateInit2(z_.get(), kWindowBits) != Z_OK) std::abort();
}

Inflater::~Inflater() { inflateEnd(z_.get()); }

Inflated Inflater::message(const QByteArray& payload, qsizetype max_bytes) {
    z_stream_s& z = *z_;
    inflateReset(&z);
    const QByteArray input = payload + QByteArray(kDeflateTail, sizeof kDeflateTail);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    z.avail_in = uInt(input.size());
    Inflated result;
    QByteArray& out = result.text;
    // One byte past the limit tells a message that is too large.
    const qsizetype cap = max_bytes + 1;
    qsizetype used = 0;
    out.resize(std::min(cap, std::max<qsizetype>(4096, input.size() * 4)));
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = uInt(out.size() - used);
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        used = out.size() - qsizetype(z.avail_out);
        if (used > max_bytes) return {InflateStatus::TooLarge, {}};
        if (rc == Z_STREAM_END) {
            // A final block may end the message; nothing may follow it but
            // the tail put back above.
            if (z.avail_in > sizeof kDeflateTail) return {InflateStatus::Corrupt, {}};
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return {InflateStatus::Corrupt, {}};
        if (z.avail_in == 0 && z.avail_out > 0) break;
        if (z.avail_out == 0) {
            out.resize(std::min(cap, out.size() * 2));
        } else if (rc == Z_BUF_ERROR) {
            return {InflateStatus::Corrupt, {}};  // input left that cannot be decoded
        }
    }
    out.truncate(used);
    return result;
}

}  // namespace node
