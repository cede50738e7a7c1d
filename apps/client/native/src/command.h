// The shared shape of every native command: how a call arrives, how its
// arguments are read and type-checked, and how a command declares what it
// takes. The declaration in a command's table entry is the only list of its
// argument keys: the dispatcher obtains exactly those, in that order, and
// `tarnwick-cmd --list-commands` prints them.
#pragma once

#include "base/result.h"
#include "state_registry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class AppHandle;

// Results keep the declaration order of their records.
using Json = nlohmann::ordered_json;
// A result record of fields known in advance, built in one pass: room for
// `fields` members, each appended without operator[]'s search of the keys
// before it (a list of 10,000 records of 13 fields spent a third of its time
// there). The caller names each key once.
inline Json record_of(size_t fields) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(fields);
    return out;
}
inline void append_field(Json& record, const char* key, Json value) {
    record.get_ref<Json::object_t&>().Container::emplace_back(key, std::move(value));
}
// Arguments are looked up by key, never listed in order: a map, so that a
// payload of many keys costs a lookup each rather than a scan.
using ArgJson = nlohmann::json;

// The argument document of one call, as read from its text.
struct Payload {
    ArgJson value = ArgJson::object();
    // JSON pointers of object keys that the text gave more than once (the
    // document keeps the last value); a record refuses a repeated field.
    std::vector<std::string> repeated_keys;
    // Why the call's arguments could not be read at all (not JSON, or
    // nested too deep), when so: every argument is then refused with it,
    // and the document holds nothing.
    std::optional<std::string> unreadable;

    Payload() = default;
    Payload(ArgJson v) : value(std::move(v)) {}
    // A document built in code (the tests, the plugin host).
    Payload(const Json& v) : value(v) {}
};
// A key as one token of those JSON pointers ("~" and "/" escaped).
std::string pointer_token(std::string_view key);

// Value-level readers: each checks one JSON value against one argument type
// and on refusal gives the reason (what was found, what was expected).
namespace arg {
Result<std::string> as_string(const ArgJson& v);
// The same check, the text moved out of the document instead of copied: for
// a command's declared inputs, each obtained once per call.
Result<std::string> take_string(ArgJson& v);
Result<bool> as_bool(const ArgJson& v);
Result<int64_t> as_i64(const ArgJson& v);
Result<uint64_t> as_u64(const ArgJson& v);
Result<int32_t> as_i32(const ArgJson& v);
Result<std::vector<std::string>> as_strings(const ArgJson& v);
Result<std::vector<uint8_t>> as_bytes(const ArgJson& v);

// Describes a JSON value the way the refusal reasons name it.
std::string describe(const ArgJson& v);
}  // namespace arg

// A record argument's form: its fields in declaration order (the order of
// the array form) and its name in the refusals ("expected struct NAME").
struct RecordShape {
    const char* name;
    std::vector<const char*> fields;
    size_t required;  // how many leading fields the array form must hold

    RecordShape(const char* name, std::vector<const char*> fields)
        : name(name), fields(std::move(fields)), required(this->fields.size()) {}
    RecordShape(const char* name, std::vector<const char*> fields, size_t required)
        : name(name), fields(std::move(fields)), required(required) {}
};

// The argument object of one call, read key by key in the command's order.
// A record argument is read through a nested Args over its fields.
class Args {
public:
    Args(std::string command, Payload payload, bool bytes_payload = false);
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    template <class T, class Reader>
    Result<T> required(const char* key, Reader read) const {
        if (auto refused = payload_refusal(key)) return fail(std::move(*refused));
        ArgJson* v = find(key);
        if (!v) return fail(missing(key));
        auto r = read(*v);
        if (!r) return fail(invalid(key, r.error()));
        return r;
    }
    template <class T, class Reader>
    Result<std::optional<T>> optional(const char* key, Reader read) const {
        if (auto refused = payload_refusal(key)) return fail(std::move(*refused));
        ArgJson* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = read(*v);
        if (!r) return fail(invalid(key, r.error()));
        return std::optional<T>(std::move(*r));
    }

    // A record read from its text reads a string, a null and an integer
    // straight from the field's text; anything else (a value of another
    // kind: a refusal) as every argument is read.
    Result<std::string> str(const char* key) const {
        if (auto s = text_field_string(key)) return std::move(*s);
        return required<std::string>(key, arg::as_string);
    }
    Result<std::optional<std::string>> opt_str(const char* key) const {
        if (auto s = text_field_opt_string(key)) return std::move(*s);
        return optional<std::string>(key, arg::as_string);
    }
    // The same, the text moved out of the document: for a field that its
    // record's parser reads once (a page of changes is mostly such text).
    Result<std::string> take_str(const char* key) const {
        if (auto s = text_field_string(key)) return std::move(*s);
        return required<std::string>(key, arg::take_string);
    }
    Result<std::optional<std::string>> take_opt_str(const char* key) const {
        if (auto s = text_field_opt_string(key)) return std::move(*s);
        return optional<std::string>(key, arg::take_string);
    }
    // A string read where it lies, for a field that is turned into something
    // else at once (a change's key and site id, as bytes): a view into the
    // call's text or document, or into `scratch` where it had to be decoded.
    Result<std::string_view> view_str(const char* key, std::string& scratch) const;
    Result<std::optional<std::string_view>> view_opt_str(const char* key, std::string& scratch) const;
    Result<bool> boolean(const char* key) const { return required<bool>(key, arg::as_bool); }
    Result<int64_t> i64(const char* key) const {
        if (auto i = text_field_integer(key)) return *i;
        return required<int64_t>(key, arg::as_i64);
    }
    Result<std::optional<int64_t>> opt_i64(const char* key) const { return optional<int64_t>(key, arg::as_i64); }
    Result<uint64_t> u64(const char* key) const { return required<uint64_t>(key, arg::as_u64); }
    Result<int32_t> i32(const char* key) const { return required<int32_t>(key, arg::as_i32); }
    Result<std::optional<int32_t>> opt_i32(const char* key) const { return optional<int32_t>(key, arg::as_i32); }
    Result<std::vector<std::string>> strings(const char* key) const {
        return required<std::vector<std::string>>(key, arg::as_strings);
    }
    Result<std::optional<std::vector<std::string>>> opt_strings(const char* key) const {
        return optional<std::vector<std::string>>(key, arg::as_strings);
    }
    Result<std::vector<uint8_t>> bytes(const char* key) const { return required<std::vector<uint8_t>>(key, arg::as_bytes); }

    // A record: a JSON object with the shape's fields, or an array of them
    // in declaration order. `parse` builds the record from an object view.
    template <class T>
    using RecordParser = std::function<Result<T>(const Args& fields)>;
    // A reader of a record's text in the one form a list of them mostly
    // comes in, tried first on each record of a list read from its text:
    // the length of the record it read into `out`, or 0 when the record is
    // in any other form (then `parse` reads it, refusals and all). It must
    // read only what `parse` reads to the same record.
    template <class T>
    using PlainRecord = size_t (*)(std::string_view text, T& out);

    template <class T>
    Result<T> record(const char* key, const RecordShape& shape, RecordParser<T> parse) const {
        return required<T>(key, [&](ArgJson& v) { return read_record<T>(v, member_path(key), shape, parse); });
    }
    template <class T>
    Result<std::optional<T>> opt_record(const char* key, const RecordShape& shape, RecordParser<T> parse) const {
        return optional<T>(key, [&](ArgJson& v) { return read_record<T>(v, member_path(key), shape, parse); });
    }
    // A list of records: read from its text when the call's text left it so
    // (json_text::read), else from its document; the same records and the
    // same refusals either way.
    template <class T>
    Result<std::vector<T>> records(const char* key, const RecordShape& shape, RecordParser<T> parse,
                                   PlainRecord<T> plain = nullptr) const {
        if (auto refused = payload_refusal(key)) return fail(std::move(*refused));
        ArgJson* v = find(key, true);
        if (!v) return fail(missing(key));
        std::vector<T> out;
        out.reserve(records_in_text(*v, sizeof(T)));
        auto each = [&](const Args& fields) -> Result<void> {
            auto r = parse(fields);
            if (!r) return fail(std::move(r.error()));
            out.push_back(std::move(*r));
            return {};
        };
        std::function<size_t(std::string_view)> plain_each;
        if (plain)
            plain_each = [&](std::string_view text) {
                T record;
                const size_t n = plain(text, record);
                if (n) out.push_back(std::move(record));
                return n;
            };
        if (auto r = read_records(*v, member_path(key), shape, each, plain_each); !r)
            return fail(invalid(key, r.error()));
        return out;
    }

    const std::string& command() const { return *command_; }

private:
    // Field-level view over one record of the call's document, an object
    // of its fields or (with `positional`) the array of them in the shape's
    // order: errors are bare reasons.
    Args(const Args& outer, ArgJson& fields, std::string path, const RecordShape* positional = nullptr);
    // The same over one record read from its text: the text of each of the
    // shape's fields, in the shape's order (empty: absent).
    Args(const Args& outer, const std::string_view* field_texts, const RecordShape& shape);

    // Each record of a list, to `each`; a record that cannot be read, or the
    // list itself, gives the bare reason.
    Result<void> read_records(ArgJson& list, const std::string& path, const RecordShape& shape,
                              const std::function<Result<void>(const Args&)>& each,
                              const std::function<size_t(std::string_view)>& plain) const;
    // About how many records a list left as its text holds (0 for any other
    // value), so that the list read from it is not moved as it grows: the
    // records of an apply of 10,000 changes spent a twentieth of its time
    // moving. Never more than records of `record_size` bytes in twice the
    // text's own bytes, whatever its strings hold.
    static size_t records_in_text(const ArgJson& list, size_t record_size);
    Result<void> read_records_text(std::string_view list, const RecordShape& shape,
                                   const std::function<Result<void>(const Args&)>& each,
                                   const std::function<size_t(std::string_view)>& plain) const;

    // The fast readings of a record read from its text: the value when the
    // field holds one of that kind, none otherwise (then it is read as its
    // document, refusal included).
    std::optional<std::string_view> field_text(const char* key) const;
    std::optional<std::string> text_field_string(const char* key) const;
    std::optional<std::optional<std::string>> text_field_opt_string(const char* key) const;
    std::optional<int64_t> text_field_integer(const char* key) const;

    // A record is read where it lies in the document, not copied out of it:
    // a page of 2,000 changes spent a tenth of its apply copying and freeing
    // them. Its array form is read by position.
    template <class T>
    Result<T> read_record(ArgJson& v, std::string path, const RecordShape& shape, const RecordParser<T>& parse) const {
        if (v.is_array()) {
            if (auto refused = refuse_record_array(v.size(), shape)) return fail(std::move(*refused));
            Args inner(*this, v, std::move(path), &shape);
            return parse(inner);
        }
        if (auto refused = refuse_record_object(v, path, shape)) return fail(std::move(*refused));
        Args inner(*this, v, std::move(path));
        return parse(inner);
    }
    // Why a value cannot be read as the record: an array of another length,
    // or an object that is none or repeats one of its fields.
    static std::optional<std::string> refuse_record_array(size_t length, const RecordShape& shape);
    std::optional<std::string> refuse_record_object(const ArgJson& v, const std::string& path,
                                                    const RecordShape& shape) const;

    // Readers get the value itself: a declared input may move its text out.
    // A list left as its text is built here unless `list_text` (the record
    // reader reads the text).
    ArgJson* find(const char* key, bool list_text = false) const;
    std::string member_path(const char* key) const;
    std::string invalid(const char* key, const std::string& reason) const;
    std::string missing(const char* key) const;
    std::string bytes_reason(const char* key) const;
    // The refusal of every argument of a bytes payload or of arguments that
    // could not be read; none for a readable document.
    std::optional<std::string> payload_refusal(const char* key) const;

    std::string own_command_;
    const std::string* command_;                  // the call's; an inner view uses its outer's
    ArgJson own_doc_;
    ArgJson* doc_;                                // own_doc_, or a record inside the outer's document
    std::vector<std::string> repeated_keys_;      // the call's; an inner view uses its outer's
    std::vector<std::string>* repeated_;
    std::string path_;                            // JSON pointer of this view inside the call's payload
    bool bytes_payload_ = false;
    std::optional<std::string> unreadable_;      // the call's; an inner view reads none
    bool field_mode_ = false;
    const RecordShape* positional_ = nullptr;     // the fields' order, when doc_ is a record's array form
    const std::string_view* field_texts_ = nullptr;  // a record read from its text, in positional_'s order
    mutable ArgJson field_doc_;                   // such a field, built for a reader that needs its document
    mutable std::vector<std::string> field_repeated_;  // the repeated keys inside it
    mutable size_t next_field_ = 0;               // where field_text looks first
};

// One call as the dispatcher hands it to a command's declared inputs.
struct Call {
    const Args& args;
    AppHandle& app;
    StateRegistry& states;
};

// One thing a command takes: a managed state, the application handle, or
// an argument by key.
template <class T>
struct Input {
    const char* key;  // the argument key; none for a state or the handle
    std::function<Result<T>(const Call&)> obtain;
};

// The declarations of a command's inputs, used in the command tables.
namespace in {
template <class T>
Input<std::shared_ptr<T>> state(const char* field) {
    return {nullptr, [field](const Call& c) { return c.states.get<T>(field, c.args.command()); }};
}
inline Input<std::reference_wrapper<AppHandle>> app() {
    return {nullptr, [](const Call& c) { return Result<std::reference_wrapper<AppHandle>>(std::ref(c.app)); }};
}

// An argument read by `read` (a Json -> Result<T> function).
template <class T, class Reader>
Input<T> value(const char* key, Reader read) {
    return {key, [key, read](const Call& c) { return c.args.required<T>(key, read); }};
}
template <class T, class Reader>
Input<std::optional<T>> opt_value(const char* key, Reader read) {
    return {key, [key, read](const Call& c) { return c.args.optional<T>(key, read); }};
}

inline Input<std::string> str(const char* key) { return value<std::string>(key, arg::take_string); }
inline Input<std::optional<std::string>> opt_str(const char* key) { return opt_value<std::string>(key, arg::take_string); }
inline Input<bool> boolean(const char* key) { return value<bool>(key, arg::as_bool); }
inline Input<int64_t> i64(const char* key) { return value<int64_t>(key, arg::as_i64); }
inline Input<uint64_t> u64(const char* key) { return value<uint64_t>(key, arg::as_u64); }
inline Input<int32_t> i32(const char* key) { return value<int32_t>(key, arg::as_i32); }
inline Input<std::optional<int32_t>> opt_i32(const char* key) { return opt_value<int32_t>(key, arg::as_i32); }
inline Input<std::vector<std::string>> strings(const char* key) {
    return value<std::vector<std::string>>(key, arg::as_strings);
}
inline Input<std::optional<std::vector<std::string>>> opt_strings(const char* key) {
    return opt_value<std::vector<std::string>>(key, arg::as_strings);
}
inline Input<std::vector<uint8_t>> bytes(const char* key) { return value<std::vector<uint8_t>>(key, arg::as_bytes); }

template <class T>
Input<T> record(const char* key, const RecordShape& shape, Result<T> (*parse)(const Args&)) {
    return {key, [key, shape, parse](const Call& c) { return c.args.record<T>(key, shape, parse); }};
}
template <class T>
Input<std::optional<T>> opt_record(const char* key, const RecordShape& shape, Result<T> (*parse)(const Args&)) {
    return {key, [key, shape, parse](const Call& c) { return c.args.opt_record<T>(key, shape, parse); }};
}
template <class T>
Input<std::vector<T>> records(const char* key, const RecordShape& shape, Result<T> (*parse)(const Args&),
                              Args::PlainRecord<T> plain = nullptr) {
    return {key, [key, shape, parse, plain](const Call& c) { return c.args.records<T>(key, shape, parse, plain); }};
}
}  // namespace in

enum class Mode { Sync, Async };

struct Command {
    const char* name;
    Mode mode;
    std::vector<const char*> keys;  // the argument keys, in the order they are read
    std::function<Result<Json>(const Call&)> run;
};

// A table entry: the body is called with the declared inputs, obtained in
// the declared order (states and the handle first, then the arguments); the
// first one that cannot be obtained answers the call and the body does not run.
template <class Body, class... V>
Command command(const char* name, Mode mode, Body body, Input<V>... inputs) {
    static_assert(std::is_invocable_r_v<Result<Json>, Body&, V&&...>, "the body takes the declared inputs in order");
    std::vector<const char*> keys;
    ((inputs.key ? keys.push_back(inputs.key) : void()), ...);
    auto run = [body, declared = std::tuple<Input<V>...>(std::move(inputs)...)](const Call& call) -> Result<Json> {
        std::tuple<std::optional<V>...> got;
        std::optional<std::string> error;
        [&]<size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 if (error) return;
                 auto r = std::get<I>(declared).obtain(call);
                 if (r) std::get<I>(got).emplace(std::move(*r));
                 else error = std::move(r.error());
             }()),
             ...);
        }(std::index_sequence_for<V...>{});
        if (error) return fail(std::move(*error));
        return std::apply([&](auto&... v) -> Result<Json> { return body(std::move(*v)...); }, got);
    };
    return Command{name, mode, std::move(keys), std::move(run)};
}
