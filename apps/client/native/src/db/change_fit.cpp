#include "db/change_fit.h"

#include "base/utf8.h"
#include "store_schema.h"

#include <cstdint>

namespace db::sync {
namespace {

using store_schema::Column;
using store_schema::Kind;
using store_schema::Table;

// Every replicated column is NOT NULL: a NULL fits none, and would fail the
// write of its row (and the whole set with it) at every try.
bool fits(Kind kind, const crdt::Value& v) {
    if (v.type == crdt::kNull) return false;
    switch (kind) {
        case Kind::Text: return v.type == crdt::kText && utf8::is_valid(v.bytes);
        case Kind::Integer: return v.type == crdt::kInteger;
        case Kind::Integer32:
        case Kind::Flag: return v.type == crdt::kInteger && v.i >= INT32_MIN && v.i <= INT32_MAX;
        case Kind::SealedBlob: return v.type == crdt::kBlob || (v.type == crdt::kText && v.bytes.empty());
    }
    return false;
}

}  // namespace

std::optional<std::string_view> unfit_key_column(std::string_view table, std::string_view pk) {
    const Table* t = store_schema::replicated_table(table);
    if (!t) return std::nullopt;
    if (auto keys = crdt::unpack_key(pk)) {
        // The key's columns come first, in the key's order.
        for (size_t k = 0; k < keys->size() && k < t->count && t->columns[k].key; ++k)
            if (!fits(t->columns[k].kind, (*keys)[k])) return t->columns[k].qualified;
    }
    return std::nullopt;
}

std::optional<std::string_view> unfit_value_column(const crdt::Change& c) {
    const Table* t = store_schema::replicated_table(c.table);
    // A deletion writes no value, nor does a row's sentinel.
    if (!t || c.cl % 2 == 0 || c.cid == "-1") return std::nullopt;
    const Column* col = store_schema::column_of(*t, c.cid);
    if (!col || col->key) return std::nullopt;
    return fits(col->kind, c.val) ? std::nullopt : std::optional<std::string_view>(col->qualified);
}

std::optional<std::string_view> unfit_column(const crdt::Change& c) {
    if (auto key = unfit_key_column(c.table, c.pk)) return key;
    return unfit_value_column(c);
}

}  // namespace db::sync
