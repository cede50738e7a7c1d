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
    TRY(table, f.str("table"));
    TRY(pk, f.str("pk"));
    TRY(cid, f.str("cid"));
    TRY(val, f.opt_str("val"));
    TRY(col_version, f.i64("colVersion"));
    TRY(db_version, f.i64("dbVersion"));
    TRY(site, f.str("siteId"));
    TRY(cl, f.i64("cl"));
    TRY(seq, f.i64("seq"));
    return CrChange{std::move(table), std::move(pk), std::move(cid), std::move(val), col_version, db_version,
                    std::move(site), cl, seq};
}

Json to_json(const CrChange& c) {
    Json j = Json::object();
    j["table"] = c.table;
    j["pk"] = c.pk;
    j["cid"] = c.cid;
    j["val"] = c.val ? Json(*c.val) : Json(nullptr);
    j["colVersion"] = c.col_version;
    j["dbVersion"] = c.db_version;
    j["siteId"] = c.site_id;
    j["cl"] = c.cl;
    j["seq"] = c.seq;
    return j;
}

std::optional<std::string> tagged_value(const sql::Stmt& s, int i) {
    switch (s.column_type(i)) {
        case SQLITE_NULL: return std::nullopt;
        case SQLITE_INTEGER: return "i:" + std::to_string(s.column_int(i));
        case SQLITE_FLOAT: return "r:" + real_text(s.column_double(i));
        case SQLITE_TEXT: return "t:" + utf8::lossy(s.column_text(i));
        default: return "b:" + hex::encode(s.column_blob(i));
    }
}

void bind_tagged(sql::Stmt& s, int i, const std::optional<std::string>& val) {
    if (!val) {
        s.bind(i, std::nullopt);
        return;
    }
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
                    s.bind(i, n);
                    return;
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
                        s.bind(i, d);
                        return;
                    }
                }
                break;
            }
            case 't': s.bind(i, rest); return;
            case 'b':
                if (auto bytes = hex::decode(rest)) {
                    s.bind(i, *bytes);
                    return;
                }
                break;
            default: break;
        }
    }
    s.bind(i, v);
}

std::string real_text(double v) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::isnan(v)) return "NaN";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace db::sync
