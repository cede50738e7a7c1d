#include "db/change_fit.h"

#include "base/utf8.h"

#include <cstdint>
#include <string>
#include <vector>

namespace db::sync {
namespace {

// What a column's readers take.
enum class Kind {
    Text,        // TEXT, well-formed UTF-8
    Integer,     // INTEGER, the whole signed 64-bit range
    Integer32,   // INTEGER within a signed 32-bit integer
    SealedBlob,  // BLOB, or the empty TEXT the column defaults to (a row stored in the clear)
};

struct Column {
    std::string_view name;  // "table.column"
    Kind kind;
};

struct Table {
    std::string_view name;
    std::vector<Column> key;  // in the key's order
    std::vector<Column> columns;
};

// The replicated tables (db/crr_setup.cpp) and their columns (db/migrations.cpp).
const std::vector<Table>& tables() {
    static const std::vector<Table> t = {
        {"messages",
         {{"messages.id", Kind::Text}},
         {{"messages.sender_peer_id", Kind::Text},
          {"messages.sender_name", Kind::Text},
          {"messages.recipient_peer_id", Kind::Text},
          {"messages.body", Kind::Text},
          {"messages.timestamp", Kind::Integer},
          {"messages.encrypted", Kind::Integer32},
          {"messages.message_type", Kind::Text},
          {"messages.reply_to", Kind::Text},
          {"messages.edited", Kind::Integer32},
          {"messages.edited_at", Kind::Integer},
          {"messages.delivered", Kind::Integer32},
          {"messages.expires_at", Kind::Integer},
          {"messages.sender_device_id", Kind::Text}}},
        {"contacts",
         {{"contacts.peer_id", Kind::Text}},
         {{"contacts.display_name", Kind::Text},
          {"contacts.added_at", Kind::Integer},
          {"contacts.status", Kind::Text},
          {"contacts.direction", Kind::Text},
          {"contacts.encrypted_data", Kind::SealedBlob},
          {"contacts.is_encrypted", Kind::Integer32},
          {"contacts.updated_at", Kind::Integer}}},
        {"deleted_contacts", {{"deleted_contacts.peer_id", Kind::Text}}, {{"deleted_contacts.deleted_at", Kind::Integer}}},
        {"message_reactions",
         {{"message_reactions.message_id", Kind::Text},
          {"message_reactions.peer_id", Kind::Text},
          {"message_reactions.emoji", Kind::Text}},
         {}},
    };
    return t;
}

bool fits(Kind kind, const crdt::Value& v) {
    switch (kind) {
        case Kind::Text: return v.type == crdt::kText && utf8::is_valid(v.bytes);
        case Kind::Integer: return v.type == crdt::kInteger;
        case Kind::Integer32: return v.type == crdt::kInteger && v.i >= INT32_MIN && v.i <= INT32_MAX;
        case Kind::SealedBlob: return v.type == crdt::kBlob || (v.type == crdt::kText && v.bytes.empty());
    }
    return false;
}

std::string_view column_of(const Column& c) { return c.name.substr(c.name.find('.') + 1); }

const Table* table_of(std::string_view name) {
    for (const Table& t : tables())
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace

std::optional<std::string_view> unfit_key_column(std::string_view table, std::string_view pk) {
    const Table* t = table_of(table);
    if (!t) return std::nullopt;
    if (auto keys = crdt::unpack_key(pk)) {
        for (size_t k = 0; k < keys->size() && k < t->key.size(); ++k)
            if (!fits(t->key[k].kind, (*keys)[k])) return t->key[k].name;
    }
    return std::nullopt;
}

std::optional<std::string_view> unfit_value_column(const crdt::Change& c) {
    const Table* t = table_of(c.table);
    // A deletion writes no value, nor does a row's sentinel.
    if (!t || c.cl % 2 == 0 || c.cid == "-1" || c.val.type == crdt::kNull) return std::nullopt;
    for (const Column& col : t->columns)
        if (column_of(col) == c.cid) return fits(col.kind, c.val) ? std::nullopt : std::optional(col.name);
    return std::nullopt;
}

std::optional<std::string_view> unfit_column(const crdt::Change& c) {
    if (auto key = unfit_key_column(c.table, c.pk)) return key;
    return unfit_value_column(c);
}

}  // namespace db::sync
