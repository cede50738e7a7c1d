/*
 * Carries one change between the columns of the SQLite feed, its JSON form and crdt::Change.
 * Outgoing rows either become a CrChange and then Json, or are written straight into a text;
 * incoming ones are read field by field from arguments, or from a plain array by a fast reader
 * that declines what it cannot take. Values travel as text with a one-letter tag for their storage
 * class, so an integer 42 and a text 42 stay apart. Both outgoing paths price a row by the same
 * sum.
 */
#include "db/change.h"

#include "base/hex.h"
#include "base/utf8.h"
#include "db/query_support.h"
#include "json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace db::sync {

const RecordShape kChangeFields("CrChange", {"table", "pk", "cid", "val", "colVersion", "dbVersion", "siteId", "cl", "seq"});

Result<crdt::Change> read_change(const Args& f) {
    crdt::Change c;
    // One buffer serves each view in turn, so a view has to be converted before the next field is
    // read.
    std::string scratch;
    TRY(table, f.take_str("table"));
    c.table = std::move(table);
    TRY(pk, f.view_str("pk", scratch));
    crdt::blob_from_hex_literal(pk, c.pk);
    TRY(cid, f.take_str("cid"));
    c.cid = std::move(cid);
    TRY(val, f.view_opt_str("val", scratch));
    c.val = value_of_tagged(val);
    TRY(col_version, f.i64("colVersion"));
    TRY(db_version, f.i64("dbVersion"));
    TRY(site, f.view_str("siteId", scratch));
    hex::decode_bytes(site, c.site);
    TRY(cl, f.i64("cl"));
    TRY(seq, f.i64("seq"));
    c.col_version = col_version;
    c.db_version = db_version;
    c.cl = cl;
    c.seq = seq;
    return c;
}

namespace {

// Reads the plain fields of a change's array, each followed by `,` or, the
// last, by `]`: false at anything else.
struct PlainFields {
    // The next unread character. After a false it may stand inside a field, so the reader cannot
    // be resumed.
    const char* p;
    const char* end;

    bool separator(char after) {
        if (p >= end || *p != after) return false;
        ++p;
        return true;
    }
    bool string(std::string_view& out, char after) {
        if (p >= end || *p != '"') return false;
        const char* start = ++p;
        const auto* quote = static_cast<const char*>(std::memchr(start, '"', static_cast<size_t>(end - start)));
        // With no backslash before it, the first quote found must be the closing one. A string
        // with escapes is declined rather than decoded, which lets `out` be a view of the source
        // text.
        if (!quote || std::memchr(start, '\\', static_cast<size_t>(quote - start))) return false;
        out = std::string_view(start, static_cast<size_t>(quote - start));
        p = quote + 1;
        return separator(after);
    }
    bool opt_string(std::optional<std::string_view>& out, char after) {
        if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
            p += 4;
            out.reset();
            return separator(after);
        }
        std::string_view s;
        if (!string(s, after)) return false;
        out = s;
        return true;
    }
    // The scan only finds how far the digits run; integer_of decides whether they form a number.
    // `out` is set only once the separator has matched too.
    bool integer(int64_t& out, char after) {
        const char* start = p;
        if (p < end && *p == '-') ++p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        auto n = json_text::integer_of(std::string_view(start, static_cast<size_t>(p - start)));
        if (!n || p >= end || *p != after) return false;
        ++p;
        out = *n;
        return true;
    }
};

}  // namespace

// Returns the characters consumed, closing bracket included, so that a caller can continue behind
// them; 0 means the text is not in the plain form. On 0 the integers of `c` may already be
// overwritten while its other fields are untouched, so `c` must not be used as a change then.
size_t read_plain_change(std::string_view text, crdt::Change& c) {
    PlainFields f{text.data(), text.data() + text.size()};
    std::string_view table, pk, cid, site;
    std::optional<std::string_view> val;
    if (!f.separator('[') || !f.string(table, ',') || !f.string(pk, ',') || !f.string(cid, ',') ||
        !f.opt_string(val, ',') || !f.integer(c.col_version, ',') || !f.integer(c.db_version, ',') ||
        !f.string(site, ',') || !f.integer(c.cl, ',') || !f.integer(c.seq, ']'))
        return 0;
    // The views point into `text`; they are copied and decoded only after the whole array has been
    // accepted.
    c.table.assign(table);
    crdt::blob_from_hex_literal(pk, c.pk);
    c.cid.assign(cid);
    c.val = value_of_tagged(val);
    hex::decode_bytes(site, c.site);
    return static_cast<size_t>(f.p - text.data());
}

Json to_json(CrChange c) {
    // The count matches the fields appended below, which follow the order of kChangeFields.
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

namespace {

// Added once per row to the lengths of its texts, in write_change_row and cost_of alike; the two
// must keep agreeing.
constexpr size_t kRowOverhead = 100;

// A feed column's text, repaired into `repaired` where it is not UTF-8; the
// feed's own columns (table, key, column name, site id) are ASCII or the
// schema's own names, so a lossy read changes nothing real.
Result<std::string_view> feed_text(const sql::Stmt& s, int i, std::string& repaired) {
    if (s.column_type(i) != SQLITE_TEXT) return fail(q::wrong_class(s, i, "TEXT"));
    const std::string_view v = s.column_view(i);
    // This view lies in SQLite's own buffer and ends when the statement steps or resets. A
    // repaired text lies in `repaired` instead, which must then stay unchanged while the view is
    // in use.
    if (utf8::is_valid(v)) return v;
    repaired = utf8::lossy(v);
    return std::string_view(repaired);
}

// The key as quote() spells it (column 1) or the site id as hex() does
// (column 6), from the value the feed holds there, into `text`: a blob, as
// every row the extension writes holds, is spelled here; any other value by
// SQLite itself.
Result<std::string_view> spelled(const sql::Stmt& s, int i, std::string& text, ChangeTexts& scratch) {
    text.clear();
    // Bytes 0A FF become X'0AFF' as a key and 0AFF as a site id.
    const bool key = i == 1;
    switch (s.column_type(i)) {
        case SQLITE_BLOB: {
            if (key) text += "X'";
            hex::append_upper(text, static_cast<const uint8_t*>(sqlite3_column_blob(s.raw(), i)),
                              static_cast<size_t>(sqlite3_column_bytes(s.raw(), i)));
            if (key) text += '\'';
            return std::string_view(text);
        }
        case SQLITE_NULL:
            // Matches SQLite, where quote(NULL) is the word NULL and hex(NULL) is empty; `text` is
            // already cleared for the second case.
            if (key) text = "NULL";
            return std::string_view(text);
        default: break;
    }
    // Prepared on first need and kept for later rows. It belongs to the feed statement's
    // connection, so the scratch must not be carried over to another one.
    if (!scratch.spelling) {
        auto st = sql::Stmt::prepare(sqlite3_db_handle(s.raw()), "SELECT quote(?1), hex(?1)");
        if (!st) return fail(st.error());
        scratch.spelling.emplace(std::move(*st));
    }
    sql::Stmt& sp = *scratch.spelling;
    // SQLite refuses to bind to a statement that has been stepped and not reset, and an earlier
    // error return may have left it so.
    sp.reset();
    sqlite3_bind_value(sp.raw(), 1, sqlite3_column_value(s.raw(), i));
    TRY(row, sp.step());
    if (!row) return fail("no spelling of column " + std::to_string(i));
    std::string repaired;
    TRY(spelt, feed_text(sp, key ? 0 : 1, repaired));
    // Copied before the reset, which would invalidate the column text that `spelt` may view.
    text.assign(spelt);
    sp.reset();
    return std::string_view(text);
}

}  // namespace

// Expects key and site id as text already, unlike write_change_row, which spells them itself. Each
// view is copied into its own string before `repaired` is used for the next column.
Result<CrChange> read_change_row(const sql::Stmt& s) {
    std::string repaired;
    TRY(table, feed_text(s, 0, repaired));
    std::string table_text(table);
    TRY(pk, feed_text(s, 1, repaired));
    std::string pk_text(pk);
    TRY(cid, feed_text(s, 2, repaired));
    std::string cid_text(cid);
    TRY(col_version, q::int_col(s, 4));
    TRY(db_version, q::int_col(s, 5));
    TRY(site, feed_text(s, 6, repaired));
    std::string site_text(site);
    TRY(cl, q::int_col(s, 7));
    TRY(seq, q::int_col(s, 8));
    return CrChange{std::move(table_text), std::move(pk_text), std::move(cid_text), tagged_value(s, 3), col_version,
                    db_version, std::move(site_text), cl, seq};
}

Result<WrittenChange> write_change_row(const sql::Stmt& s, std::string& out, ChangeTexts& scratch) {
    // Each text has a buffer of its own here, because all the views must stay valid together until
    // the object is written and its cost summed.
    TRY(table, feed_text(s, 0, scratch.table));
    TRY(pk, spelled(s, 1, scratch.pk, scratch));
    TRY(cid, feed_text(s, 2, scratch.cid));
    TRY(col_version, q::int_col(s, 4));
    TRY(db_version, q::int_col(s, 5));
    TRY(site, spelled(s, 6, scratch.site, scratch));
    TRY(cl, q::int_col(s, 7));
    TRY(seq, q::int_col(s, 8));
    scratch.val.clear();
    const bool has_val = append_tagged(s, 3, scratch.val);
    // Every read that can fail lies above this point, so an error leaves `out` as it was.
    json_text::Members m{out};
    m.text("{\"table\":", table);
    m.text(",\"pk\":", pk);
    m.text(",\"cid\":", cid);
    if (has_val) m.text(",\"val\":", scratch.val);
    else out += ",\"val\":null";
    m.integer(",\"colVersion\":", col_version);
    m.integer(",\"dbVersion\":", db_version);
    m.text(",\"siteId\":", site);
    m.integer(",\"cl\":", cl);
    m.integer(",\"seq\":", seq);
    out += '}';
    // Counts the field texts themselves, not the characters appended to `out`, so the cost equals
    // what cost_of gives for the same texts.
    return WrittenChange{db_version, table.size() + pk.size() + cid.size() + (has_val ? scratch.val.size() : 0) +
                                         site.size() + kRowOverhead};
}

// With table, key and column name of 5 characters each, a value t:hi and a site id of 32, the cost
// is 51 + 100 = 151.
size_t cost_of(const CrChange& c) {
    return c.table.size() + c.pk.size() + c.cid.size() + (c.val ? c.val->size() : 0) + c.site_id.size() + kRowOverhead;
}

std::optional<std::string> tagged_value(const sql::Stmt& s, int i) {
    std::string out;
    if (!append_tagged(s, i, out)) return std::nullopt;
    return out;
}

bool append_tagged(const sql::Stmt& s, int i, std::string& out) {
    switch (s.column_type(i)) {
        // Nothing is appended for NULL; the caller writes null, which stays distinct from the
        // empty text, "t:".
        case SQLITE_NULL: return false;
        case SQLITE_INTEGER: {
            out += "i:";
            json_text::write_int(s.column_int(i), out);
            return true;
        }
        case SQLITE_FLOAT: out += "r:" + real_text(s.column_double(i)); return true;
        case SQLITE_TEXT: {
            const std::string_view text = s.column_view(i);
            out += "t:";
            if (utf8::is_valid(text)) out += text;
            else out += utf8::lossy(text);
            return true;
        }
        default: {
            auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s.raw(), i));
            out += "b:";
            out += hex::encode(p, static_cast<size_t>(sqlite3_column_bytes(s.raw(), i)));
            return true;
        }
    }
}

// Does not reject malformed input: when the tag is unknown or the rest does not fit it, the whole
// string, tag included, becomes a text. So i:12x is kept as the text i:12x. An absent value gives
// a default Value.
crdt::Value value_of_tagged(std::optional<std::string_view> val) {
    crdt::Value out;
    if (!val) return out;
    const std::string_view v = *val;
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
                // from_chars takes a minus but no plus, so only the minus is put back: +7 is
                // parsed as 7.
                const std::string text = (negative ? "-" : "") + std::string(body);
                int64_t n;
                auto r = std::from_chars(text.data(), text.data() + text.size(), n);
                // A number beyond 64 bits, such as 9223372036854775808, fails here and falls
                // through to text.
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
                // strtod by itself would skip leading white space and read hexadecimal, hence the
                // filter before it.
                bool plain = !text.empty() && text.find_first_of("xX \t\n\r\f\v") == std::string::npos;
                if (plain) {
                    char* end = nullptr;
                    double d = std::strtod(text.c_str(), &end);
                    // The whole text must be consumed; 1.5abc stops early and stays a text.
                    if (end == text.c_str() + text.size()) {
                        // NaN leaves `out` at its default, in line with SQLite, which stores NaN
                        // as NULL.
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
                if (hex::decode_bytes(rest, out.bytes)) {
                    out.type = crdt::kBlob;
                    return out;
                }
                break;
            default: break;
        }
    }
    // Built afresh from the input, so bytes left in `out` by a failed hex decode do not get
    // through.
    return crdt::Value::text(std::string(v));
}

// Writes the shortest digits that read back as the same double, without an exponent: 0.1 stays
// 0.1, and 1.0 becomes 1, which only the r: tag then marks as a float.
std::string real_text(double v) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::isnan(v)) return "NaN";
    // Fixed notation is long at the extremes, 309 digits for the largest double and somewhat more
    // for the tiniest, but stays well below 512.
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace db::sync
