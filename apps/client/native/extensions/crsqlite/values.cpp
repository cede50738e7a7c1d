/*
 * Moves SQLite values in and out of the extension's own Value, orders two of them, and quotes
 * names and text for SQL built at run time. value_of copies a sqlite3_value into a Value that owns
 * its bytes; bind_value and result_value hand one back to a statement or as a function's result.
 * The statements built in record.cpp take their quoting and clock table names from here.
 */
#include "crsqlite.h"

#include <cstring>

namespace crsql {

// The switches below test Value::type against SQLite's codes while other code tests it against
// crdt's, with no mapping between them.
static_assert(crdt::kInteger == SQLITE_INTEGER && crdt::kFloat == SQLITE_FLOAT && crdt::kText == SQLITE_TEXT &&
              crdt::kBlob == SQLITE_BLOB && crdt::kNull == SQLITE_NULL);

Value value_of(sqlite3_value* v) {
    Value out;
    out.type = sqlite3_value_type(v);
    switch (out.type) {
        case SQLITE_INTEGER: out.i = sqlite3_value_int64(v); break;
        case SQLITE_FLOAT: out.r = sqlite3_value_double(v); break;
        case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_value_text(v);
            // The length is asked for after the text: sqlite3_value_text may convert to UTF-8, and
            // the count must be of the converted form.
            out.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)));
            break;
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_value_blob(v);
            int n = sqlite3_value_bytes(v);
            // SQLite gives a null pointer for an empty blob; the bytes then stay empty and the
            // type still tells it from NULL.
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
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value may die while still bound, as
        // the key parts in backfill do.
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
// Integers and floats share a rank, so 2 and 2.5 are compared as numbers.
int rank(int type) {
    switch (type) {
        case SQLITE_NULL: return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return 1;
        case SQLITE_TEXT: return 2;
        default: return 3;
    }
}
// Two equal infinities subtract to NaN, which fails both tests and gives 0, equal.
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
    // With a common prefix the shorter one comes first: ab before abc.
    return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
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

// The suffix goes on before the quoting, so the whole is one identifier; callers put the schema in
// front.
std::string clock_table(std::string_view table) { return quote_ident(std::string(table) + "__crsql_clock"); }

bool TableInfo::has_column(std::string_view c) const {
    for (const auto& n : cols)
        if (n == c) return true;
    return false;
}

}  // namespace crsql
