#include "crsqlite.h"

#include "base/hex.h"

#include <cstring>

namespace crsql {

Value Value::of(sqlite3_value* v) {
    Value out;
    out.type = sqlite3_value_type(v);
    switch (out.type) {
        case SQLITE_INTEGER: out.i = sqlite3_value_int64(v); break;
        case SQLITE_FLOAT: out.r = sqlite3_value_double(v); break;
        case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_value_text(v);
            out.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)));
            break;
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_value_blob(v);
            int n = sqlite3_value_bytes(v);
            if (p && n > 0) out.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(n));
            break;
        }
        default: out.type = SQLITE_NULL;
    }
    return out;
}

void bind_value(sqlite3_stmt* s, int index, const Value& v) {
    switch (v.type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(s, index, v.i); break;
        case SQLITE_FLOAT: sqlite3_bind_double(s, index, v.r); break;
        case SQLITE_TEXT: sqlite3_bind_text64(s, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8); break;
        case SQLITE_BLOB: sqlite3_bind_blob64(s, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT); break;
        default: sqlite3_bind_null(s, index);
    }
}

void result_value(sqlite3_context* ctx, const Value& v) {
    switch (v.type) {
        case SQLITE_INTEGER: sqlite3_result_int64(ctx, v.i); break;
        case SQLITE_FLOAT: sqlite3_result_double(ctx, v.r); break;
        case SQLITE_TEXT: sqlite3_result_text64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8); break;
        case SQLITE_BLOB: sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT); break;
        default: sqlite3_result_null(ctx);
    }
}

namespace {
int rank(int type) {
    switch (type) {
        case SQLITE_NULL: return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return 1;
        case SQLITE_TEXT: return 2;
        default: return 3;
    }
}
int sign(long double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }
}  // namespace

int compare_values(const Value& a, const Value& b) {
    int ra = rank(a.type), rb = rank(b.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
        if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        // long double holds every 64-bit integer exactly on this platform.
        long double x = a.type == SQLITE_INTEGER ? static_cast<long double>(a.i) : a.r;
        long double y = b.type == SQLITE_INTEGER ? static_cast<long double>(b.i) : b.r;
        return sign(x - y);
    }
    size_t n = std::min(a.bytes.size(), b.bytes.size());
    int c = n ? std::memcmp(a.bytes.data(), b.bytes.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
}

namespace {
void put_be(std::string& out, uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}
int width_unsigned(uint64_t n) {
    int w = 1;
    while (w < 8 && (n >> (8 * w)) != 0) ++w;
    return w;
}
int width_signed(int64_t v) {
    for (int w = 1; w < 8; ++w) {
        int64_t lo = -(int64_t{1} << (8 * w - 1)), hi = (int64_t{1} << (8 * w - 1)) - 1;
        if (v >= lo && v <= hi) return w;
    }
    return 8;
}
}  // namespace

std::string pack_pk(const std::vector<Value>& columns) {
    std::string out;
    out.push_back(static_cast<char>(columns.size()));
    for (const auto& v : columns) {
        switch (v.type) {
            case SQLITE_INTEGER: {
                int w = width_signed(v.i);
                out.push_back(static_cast<char>((w << 3) | SQLITE_INTEGER));
                put_be(out, static_cast<uint64_t>(v.i), w);
                break;
            }
            case SQLITE_FLOAT: {
                uint64_t bits;
                std::memcpy(&bits, &v.r, 8);
                out.push_back(static_cast<char>((8 << 3) | SQLITE_FLOAT));
                put_be(out, bits, 8);
                break;
            }
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                int w = width_unsigned(v.bytes.size());
                out.push_back(static_cast<char>((w << 3) | v.type));
                put_be(out, v.bytes.size(), w);
                out += v.bytes;
                break;
            }
            default: out.push_back(static_cast<char>(SQLITE_NULL));
        }
    }
    return out;
}

std::optional<std::vector<Value>> unpack_pk(std::string_view p) {
    if (p.empty()) return std::nullopt;
    size_t count = static_cast<unsigned char>(p[0]);
    size_t at = 1;
    std::vector<Value> out;
    auto read_be = [&](int width, uint64_t& v) {
        if (width < 1 || width > 8 || at + static_cast<size_t>(width) > p.size()) return false;
        v = 0;
        for (int k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(p[at++]);
        return true;
    };
    for (size_t c = 0; c < count; ++c) {
        if (at >= p.size()) return std::nullopt;
        unsigned char tb = static_cast<unsigned char>(p[at++]);
        int type = tb & 7, width = tb >> 3;
        Value v;
        v.type = type;
        uint64_t raw = 0;
        switch (type) {
            case SQLITE_NULL:
                if (width != 0) return std::nullopt;
                break;
            case SQLITE_INTEGER:
                if (!read_be(width, raw)) return std::nullopt;
                // sign-extend from `width` bytes
                if (width < 8 && (raw >> (8 * width - 1)) & 1) raw |= ~uint64_t{0} << (8 * width);
                v.i = static_cast<int64_t>(raw);
                break;
            case SQLITE_FLOAT:
                if (width != 8 || !read_be(8, raw)) return std::nullopt;
                std::memcpy(&v.r, &raw, 8);
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB:
                if (!read_be(width, raw) || raw > p.size() - at) return std::nullopt;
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

std::optional<std::string> blob_from_hex_literal(std::string_view t) {
    if (t.size() < 3 || (t[0] != 'X' && t[0] != 'x') || t[1] != '\'' || t.back() != '\'') return std::nullopt;
    auto bytes = hex::decode(t.substr(2, t.size() - 3));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string quote_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string clock_table(std::string_view table) { return quote_ident(std::string(table) + "__crsql_clock"); }

bool TableInfo::has_column(std::string_view c) const {
    for (const auto& n : cols)
        if (n == c) return true;
    return false;
}

}  // namespace crsql
