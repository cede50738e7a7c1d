#include "db/change.h"

#include "base/hex.h"
#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace db::sync {

const RecordShape kChangeFields("CrChange", {"table", "pk", "cid", "val", "colVersion", "dbVersion", "siteId", "cl", "seq"});

Result<CrChange> parse_change(const Args& f) {
    TRY(table, f.take_str("table"));
    TRY(pk, f.take_str("pk"));
    TRY(cid, f.take_str("cid"));
    TRY(val, f.take_opt_str("val"));
    TRY(col_version, f.i64("colVersion"));
    TRY(db_version, f.i64("dbVersion"));
    TRY(site, f.take_str("siteId"));
    TRY(cl, f.i64("cl"));
    TRY(seq, f.i64("seq"));
    return CrChange{std::move(table), std::move(pk), std::move(cid), std::move(val), col_version, db_version,
                    std::move(site), cl, seq};
}

Json to_json(CrChange c) {
    Json j = record_of(9);
    append_field(j, "table", std::move(c.table));
    append_field(j, "pk", std::move(c.pk));
    append_field(j, "cid", std::move(c.cid));
    append_field(j, "val", c.val ? Json(std::move(*c.val)) : Json(nullptr));
    append_field(j, "colVersion", c.col_version);
    append_field(j, "dbVersion", c.db_version);
    append_field(j, "siteId", std::move(c.site_id));
    append_field(j, "cl", c.cl);
    append_field(j, "seq", c.seq);
    return j;
}

std::optional<std::string> tagged_value(const sql::Stmt& s, int i) {
    auto tagged = [](const char* tag, std::string_view body) {
        std::string out;
        out.reserve(2 + body.size());
        out.append(tag, 2).append(body);
        return out;
    };
    switch (s.column_type(i)) {
        case SQLITE_NULL: return std::nullopt;
        case SQLITE_INTEGER: return "i:" + std::to_string(s.column_int(i));
        case SQLITE_FLOAT: return "r:" + real_text(s.column_double(i));
        case SQLITE_TEXT: {
            const std::string_view text = s.column_view(i);
            return utf8::is_valid(text) ? tagged("t:", text) : "t:" + utf8::lossy(text);
        }
        default: {
            auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s.raw(), i));
            return "b:" + hex::encode(p, static_cast<size_t>(sqlite3_column_bytes(s.raw(), i)));
        }
    }
}

crdt::Value value_of_tagged(const std::optional<std::string>& val) {
    crdt::Value out;
    if (!val) return out;
    const std::string& v = *val;
    if (v.size() >= 2 && v[1] == ':') {
        const std::string_view rest = std::string_view(v).substr(2);
        switch (v[0]) {
            case 'i': {
                // An optional sign, then digits only, within 64 bits.
                std::string_view body = rest;
                bool negative = false;
                if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
                    negative = body[0] == '-';
                    body.remove_prefix(1);
                }
                if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    break;
                const std::string text = (negative ? "-" : "") + std::string(body);
                int64_t n;
                auto r = std::from_chars(text.data(), text.data() + text.size(), n);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                    out.type = crdt::kInteger;
                    out.i = n;
                    return out;
                }
                break;
            }
            case 'r': {
                // Decimal forms and inf/infinity/nan only: no hexadecimal
                // floats, no white space.
                std::string text(rest);
                bool plain = !text.empty() && text.find_first_of("xX \t\n\r\f\v") == std::string::npos;
                if (plain) {
                    char* end = nullptr;
                    double d = std::strtod(text.c_str(), &end);
                    if (end == text.c_str() + text.size()) {
                        if (!std::isnan(d)) {
                            out.type = crdt::kFloat;
                            out.r = d;
                        }
                        return out;
                    }
                }
                break;
            }
            case 't': return crdt::Value::text(std::string(rest));
            case 'b':
                if (auto bytes = hex::decode(rest)) {
                    out.type = crdt::kBlob;
                    out.bytes.assign(bytes->begin(), bytes->end());
                    return out;
                }
                break;
            default: break;
        }
    }
    return crdt::Value::text(v);
}

std::string real_text(double v) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::isnan(v)) return "NaN";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace db::sync
