// The shared shape of every native command: how a call arrives, how its
// arguments are read and type-checked, and how it is answered.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AppHandle;

using Json = nlohmann::ordered_json;

// Either the command's JSON value or its error text.
using Outcome = std::expected<Json, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Propagates the error of an expected-like value out of the enclosing function,
// otherwise binds its value.
#define TRY_CAT_(a, b) a##b
#define TRY_CAT(a, b) TRY_CAT_(a, b)
#define TRY(var, expr)                                              \
    auto TRY_CAT(try_tmp_, __LINE__) = (expr);                      \
    if (!TRY_CAT(try_tmp_, __LINE__)) return std::unexpected(std::move(TRY_CAT(try_tmp_, __LINE__).error())); \
    auto var = std::move(*TRY_CAT(try_tmp_, __LINE__))
#define TRY_VOID(expr)                                              \
    do {                                                            \
        auto try_v_ = (expr);                                       \
        if (!try_v_) return std::unexpected(std::move(try_v_.error())); \
    } while (0)

// Value-level readers: each checks one JSON value against one argument type
// and on refusal gives the reason (what was found, what was expected).
namespace arg {
template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> as_string(const Json& v);
Read<bool> as_bool(const Json& v);
Read<int64_t> as_i64(const Json& v);
Read<uint64_t> as_u64(const Json& v);
Read<int32_t> as_i32(const Json& v);
Read<std::vector<std::string>> as_strings(const Json& v);
Read<std::vector<uint8_t>> as_bytes(const Json& v);

// Describes a JSON value the way the refusal reasons name it.
std::string describe(const Json& v);
}  // namespace arg

// The argument object of one call, read key by key in the command's order.
// A record argument is read through a nested Args over its fields.
class Args {
public:
    Args(std::string command, Json payload, bool bytes_payload = false);

    template <class T, class Reader>
    arg::Read<T> required(const char* key, Reader read) const {
        if (bytes_payload_) return fail(invalid(key, bytes_reason(key)));
        const Json* v = find(key);
        if (!v) return fail(missing(key));
        auto r = read(*v);
        if (!r) return fail(invalid(key, r.error()));
        return r;
    }
    template <class T, class Reader>
    arg::Read<std::optional<T>> optional(const char* key, Reader read) const {
        if (bytes_payload_) return fail(invalid(key, bytes_reason(key)));
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = read(*v);
        if (!r) return fail(invalid(key, r.error()));
        return std::optional<T>(std::move(*r));
    }

    arg::Read<std::string> str(const char* key) const { return required<std::string>(key, arg::as_string); }
    arg::Read<std::optional<std::string>> opt_str(const char* key) const { return optional<std::string>(key, arg::as_string); }
    arg::Read<bool> boolean(const char* key) const { return required<bool>(key, arg::as_bool); }
    arg::Read<int64_t> i64(const char* key) const { return required<int64_t>(key, arg::as_i64); }
    arg::Read<std::optional<int64_t>> opt_i64(const char* key) const { return optional<int64_t>(key, arg::as_i64); }
    arg::Read<uint64_t> u64(const char* key) const { return required<uint64_t>(key, arg::as_u64); }
    arg::Read<int32_t> i32(const char* key) const { return required<int32_t>(key, arg::as_i32); }
    arg::Read<std::optional<int32_t>> opt_i32(const char* key) const { return optional<int32_t>(key, arg::as_i32); }
    arg::Read<std::vector<std::string>> strings(const char* key) const {
        return required<std::vector<std::string>>(key, arg::as_strings);
    }
    arg::Read<std::optional<std::vector<std::string>>> opt_strings(const char* key) const {
        return optional<std::vector<std::string>>(key, arg::as_strings);
    }
    arg::Read<std::vector<uint8_t>> bytes(const char* key) const { return required<std::vector<uint8_t>>(key, arg::as_bytes); }

    // A record: a JSON object with the given fields, or an array of them in
    // declaration order. `parse` builds the record from an object view.
    template <class T>
    using RecordParser = std::function<arg::Read<T>(const Args& fields)>;

    template <class T>
    arg::Read<T> record(const char* key, const std::vector<const char*>& fields, RecordParser<T> parse) const {
        return required<T>(key, [&](const Json& v) { return read_record<T>(v, fields, parse); });
    }
    template <class T>
    arg::Read<std::optional<T>> opt_record(const char* key, const std::vector<const char*>& fields,
                                           RecordParser<T> parse) const {
        return optional<T>(key, [&](const Json& v) { return read_record<T>(v, fields, parse); });
    }
    template <class T>
    arg::Read<std::vector<T>> records(const char* key, const std::vector<const char*>& fields,
                                      RecordParser<T> parse) const {
        return required<std::vector<T>>(key, [&](const Json& v) -> arg::Read<std::vector<T>> {
            if (!v.is_array()) return fail("invalid type: " + arg::describe(v) + ", expected a sequence");
            std::vector<T> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                auto r = read_record<T>(e, fields, parse);
                if (!r) return fail(r.error());
                out.push_back(std::move(*r));
            }
            return out;
        });
    }

    const std::string& command() const { return command_; }

private:
    // Field-level view used inside a record: errors are bare reasons.
    struct FieldMode {};
    Args(std::string command, Json payload, FieldMode);

    template <class T>
    static arg::Read<T> read_record(const Json& v, const std::vector<const char*>& fields,
                                    const RecordParser<T>& parse) {
        auto obj = record_object(v, fields);
        if (!obj) return fail(obj.error());
        Args inner(std::string(), std::move(*obj), FieldMode{});
        return parse(inner);
    }
    static arg::Read<Json> record_object(const Json& v, const std::vector<const char*>& fields);

    const Json* find(const char* key) const;
    std::string invalid(const char* key, const std::string& reason) const;
    std::string missing(const char* key) const;
    std::string bytes_reason(const char* key) const;

    std::string command_;
    Json payload_;
    bool bytes_payload_ = false;
    bool field_mode_ = false;
};

class StateRegistry;

// Everything a command receives: its name, its arguments, the application
// handle and the registry of managed state.
struct Ctx {
    const Args& args;
    AppHandle& app;
    StateRegistry& states;
    const std::string& name() const { return args.command(); }
};

enum class Mode { Sync, Async };

struct Command {
    const char* name;
    Mode mode;
    Outcome (*run)(Ctx&);
};
