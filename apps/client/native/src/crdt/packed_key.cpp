/*
 * Turns a list of column values into one byte string and back. pack_key writes the column count,
 * then each column with the least width its number needs. unpack_key walks the same layout with a
 * single read position and asks the same width helpers whether an integer or a length could have
 * been shorter. The two directions must change together, or stored keys stop being readable.
 */
#include "crdt/packed_key.h"

#include "base/hex.h"

#include <cstring>

namespace crdt {
namespace {

void put_be(std::string& out, uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

int width_unsigned(uint64_t n) {
    // Starting at 1 gives zero a byte of its own; 255 takes one byte and 256 takes two.
    int w = 1;
    while (w < 8 && (n >> (8 * w)) != 0) ++w;
    return w;
}

int width_signed(int64_t v) {
    for (int w = 1; w < 8; ++w) {
        // The range of a two's complement number of w bytes: -128 to 127 fits one, so 128 takes
        // two, as its single byte would read back as -128.
        int64_t lo = -(int64_t{1} << (8 * w - 1)), hi = (int64_t{1} << (8 * w - 1)) - 1;
        if (v >= lo && v <= hi) return w;
    }
    return 8;
}

}  // namespace

std::string pack_key(const std::vector<Value>& columns) {
    std::string out;
    out.push_back(static_cast<char>(columns.size()));
    for (const auto& v : columns) {
        switch (v.type) {
            case kInteger: {
                int w = width_signed(v.i);
                out.push_back(static_cast<char>((w << 3) | kInteger));
                put_be(out, static_cast<uint64_t>(v.i), w);
                break;
            }
            case kFloat: {
                uint64_t bits;
                std::memcpy(&bits, &v.r, 8);
                out.push_back(static_cast<char>((8 << 3) | kFloat));
                put_be(out, bits, 8);
                break;
            }
            case kText:
            case kBlob: {
                int w = width_unsigned(v.bytes.size());
                // The text "ab" becomes 0x0B (width 1, class 3), the length 0x02, then its two
                // bytes.
                out.push_back(static_cast<char>((w << 3) | v.type));
                put_be(out, v.bytes.size(), w);
                out += v.bytes;
                break;
            }
            default: out.push_back(static_cast<char>(kNull));
        }
    }
    return out;
}

std::optional<std::vector<Value>> unpack_key(std::string_view p) {
    if (p.empty()) return std::nullopt;
    const size_t count = static_cast<unsigned char>(p[0]);
    size_t at = 1;
    std::vector<Value> out;
    // The count is a single byte, so even a forged key reserves no more than 255 values here.
    out.reserve(count);
    auto read_be = [&](int width, uint64_t& v) {
        if (width < 1 || width > 8 || at + static_cast<size_t>(width) > p.size()) return false;
        v = 0;
        for (int k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(p[at++]);
        return true;
    };
    for (size_t c = 0; c < count; ++c) {
        if (at >= p.size()) return std::nullopt;
        const unsigned char tb = static_cast<unsigned char>(p[at++]);
        const int type = tb & 7, width = tb >> 3;
        Value v;
        v.type = type;
        uint64_t raw = 0;
        switch (type) {
            case kNull:
                if (width != 0) return std::nullopt;
                break;
            case kInteger:
                if (!read_be(width, raw)) return std::nullopt;
                // sign-extend from `width` bytes
                if (width < 8 && (raw >> (8 * width - 1)) & 1) raw |= ~uint64_t{0} << (8 * width);
                v.i = static_cast<int64_t>(raw);
                // The bytes 00 05 under width 2 give 5, which fits one byte, so the key is
                // refused.
                if (width != width_signed(v.i)) return std::nullopt;
                break;
            case kFloat:
                if (width != 8 || !read_be(8, raw)) return std::nullopt;
                std::memcpy(&v.r, &raw, 8);
                break;
            case kText:
            case kBlob:
                // The length is compared with what is left after the read position, not added to
                // it, so a huge length cannot wrap around and pass.
                if (!read_be(width, raw) || width != width_unsigned(raw) || raw > p.size() - at) return std::nullopt;
                v.bytes.assign(p.substr(at, raw));
                at += raw;
                break;
            default: return std::nullopt;
        }
        out.push_back(std::move(v));
    }
    if (at != p.size()) return std::nullopt;
    return out;
}

bool blob_from_hex_literal(std::string_view t, std::string& out) {
    if (t.size() < 3 || (t[0] != 'X' && t[0] != 'x') || t[1] != '\'' || t.back() != '\'') {
        out.clear();
        return false;
    }
    // The 3 taken off are the X and both quotes: X'0aff' has 7 characters and passes on 4 digits.
    return hex::decode_bytes(t.substr(2, t.size() - 3), out);
}

std::optional<std::string> single_text_key(std::string_view packed) {
    auto columns = unpack_key(packed);
    if (!columns || columns->size() != 1 || (*columns)[0].type != kText) return std::nullopt;
    return std::move((*columns)[0].bytes);
}

}  // namespace crdt
