#include "command.h"

#include <cstring>

#include <limits>

namespace arg {

std::string describe(const ArgJson& v) {
    switch (v.type()) {
        case ArgJson::value_t::null: return "null";
        case ArgJson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case ArgJson::value_t::number_integer:
        case ArgJson::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case ArgJson::value_t::number_float: return "floating point `" + v.dump() + "`";
        case ArgJson::value_t::string: return "string " + v.dump();
        case ArgJson::value_t::array: return "sequence";
        case ArgJson::value_t::object: return "map";
        default: return "value";
    }
}

namespace {
std::string wrong_type(const ArgJson& v, const char* expected) {
    return "invalid type: " + describe(v) + ", expected " + expected;
}
std::string wrong_value(const ArgJson& v, const char* expected) {
    return "invalid value: " + describe(v) + ", expected " + expected;
}

// Integers only: JSON numbers written with a fraction or an exponent arrive
// as floating point and are refused, whatever their value.
template <class T>
Result<T> as_integer(const ArgJson& v, const char* name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(wrong_value(v, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return fail(wrong_value(v, name));
            if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return fail(wrong_value(v, name));
        } else {
            if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<int64_t>(std::numeric_limits<T>::max()))
                return fail(wrong_value(v, name));
        }
        return static_cast<T>(i);
    }
    return fail(wrong_type(v, name));
}
}  // namespace

Result<std::string> as_string(const ArgJson& v) {
    if (!v.is_string()) return fail(wrong_type(v, "a string"));
    return v.get<std::string>();
}
Result<std::string> take_string(ArgJson& v) {
    if (!v.is_string()) return fail(wrong_type(v, "a string"));
    return std::move(v.get_ref<std::string&>());
}
Result<bool> as_bool(const ArgJson& v) {
    if (!v.is_boolean()) return fail(wrong_type(v, "a boolean"));
    return v.get<bool>();
}
Result<int64_t> as_i64(const ArgJson& v) { return as_integer<int64_t>(v, "i64"); }
Result<uint64_t> as_u64(const ArgJson& v) { return as_integer<uint64_t>(v, "u64"); }
Result<int32_t> as_i32(const ArgJson& v) { return as_integer<int32_t>(v, "i32"); }

Result<std::vector<std::string>> as_strings(const ArgJson& v) {
    if (!v.is_array()) return fail(wrong_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return fail(wrong_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::vector<uint8_t>> as_bytes(const ArgJson& v) {
    if (!v.is_array()) return fail(wrong_type(v, "a sequence"));
    std::vector<uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto b = as_integer<uint8_t>(e, "u8");
        if (!b) return fail(b.error());
        out.push_back(*b);
    }
    return out;
}

}  // namespace arg

Args::Args(std::string command, Payload payload, bool bytes_payload)
    : own_command_(std::move(command)),
      command_(&own_command_),
      own_doc_(std::move(payload.value)),
      doc_(&own_doc_),
      repeated_keys_(std::move(payload.repeated_keys)),
      repeated_(&repeated_keys_),
      bytes_payload_(bytes_payload) {}

Args::Args(const Args& outer, ArgJson& fields, std::string path, const RecordShape* positional)
    : command_(outer.command_),
      doc_(&fields),
      repeated_(outer.repeated_),
      path_(std::move(path)),
      field_mode_(true),
      positional_(positional) {}

std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

ArgJson* Args::find(const char* key) const {
    if (positional_ && doc_->is_array()) {
        const auto& fields = positional_->fields;
        for (size_t i = 0; i < fields.size() && i < doc_->size(); ++i)
            if (std::strcmp(fields[i], key) == 0) return &(*doc_)[i];
        return nullptr;
    }
    if (!doc_->is_object()) return nullptr;
    auto it = doc_->find(key);
    return it == doc_->end() ? nullptr : &*it;
}

std::string Args::member_path(const char* key) const { return path_ + "/" + pointer_token(key); }

std::string Args::missing(const char* key) const {
    if (field_mode_) return std::string("missing field `") + key + "`";
    return invalid(key, "command " + *command_ + " missing required key " + key);
}

std::string Args::invalid(const char* key, const std::string& reason) const {
    if (field_mode_) return reason;
    return std::string("invalid args `") + key + "` for command `" + *command_ + "`: " + reason;
}

std::string Args::bytes_reason(const char* key) const {
    return "command " + *command_ + " expected a value for key " + key + " but the IPC call used a bytes payload";
}

namespace {
std::string record_expected(const RecordShape& shape) {
    return std::string("struct ") + shape.name + " with " + std::to_string(shape.fields.size()) +
           (shape.fields.size() == 1 ? " element" : " elements");
}
}  // namespace

std::optional<std::string> Args::refuse_record_object(const ArgJson& v, const std::string& path,
                                                      const RecordShape& shape) const {
    if (!v.is_object()) return "invalid type: " + arg::describe(v) + ", expected struct " + shape.name;
    for (const auto& repeated : *repeated_)
        for (const char* f : shape.fields)
            if (repeated == path + "/" + pointer_token(f)) return std::string("duplicate field `") + f + "`";
    return std::nullopt;
}

std::optional<std::string> Args::refuse_record_array(const ArgJson& v, const RecordShape& shape) {
    if (v.size() > shape.fields.size() || v.size() < shape.required)
        return "invalid length " + std::to_string(v.size()) + ", expected " + record_expected(shape);
    return std::nullopt;
}
