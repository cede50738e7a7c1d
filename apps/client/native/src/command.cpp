/*
 * Turns the arguments of a command call into typed values or into a text that says why not. A
 * lookup by key yields a JSON value, a reader checks it, and the outermost view wraps a refusal
 * with the key and command name. Records are read through inner views that borrow the outer view's
 * command name and give bare reasons, so the wrapping happens once. A list may still be unparsed
 * text: it is then either walked in place, record by record, or built into a document on first
 * lookup. Lookups change the document and cached fields although the methods are const.
 */
#include "command.h"

#include "json_text.h"

#include <algorithm>
#include <cstring>

#include <limits>

namespace arg {

// Scalars are shown with their value, as in "integer `5`" or "string "a""; arrays and objects by
// kind alone, whatever they hold.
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
// For a value of the right kind but out of range: 300 read as a byte gives "invalid value: integer
// `300`, expected u8", while a text there is a wrong type.
std::string wrong_value(const ArgJson& v, const char* expected) {
    return "invalid value: " + describe(v) + ", expected " + expected;
}

// Integers only: JSON numbers written with a fraction or an exponent arrive
// as floating point and are refused, whatever their value.
template <class T>
Result<T> as_integer(const ArgJson& v, const char* name) {
    // Must come before the signed test, because the library counts unsigned numbers as integers
    // too. Read as signed, a value above the int64 maximum would turn negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(wrong_value(v, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // The sign is tested before the cast below; cast first, -1 would become the largest
            // 64-bit number.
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
// The value stays a string in the document after the move, but its text is no longer to be relied
// on, so a key read this way is to be read once.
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

// One element of another type refuses the whole list, and the reason describes that element
// without its index.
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

// The view points at its own members here, which is why it cannot be copied. With unreadable
// arguments the document is reset to an empty object, and the stored reason answers the lookups.
Args::Args(std::string command, Payload payload, bool bytes_payload)
    : own_command_(std::move(command)),
      command_(&own_command_),
      own_doc_(std::move(payload.value)),
      doc_(&own_doc_),
      repeated_keys_(std::move(payload.repeated_keys)),
      repeated_(&repeated_keys_),
      bytes_payload_(bytes_payload),
      unreadable_(std::move(payload.unreadable)) {
    if (unreadable_) own_doc_ = ArgJson::object();
}

// Borrows the command name, the record and the list of repeated keys, so it must not outlive the
// outer view or the record. The bytes and unreadable marks stay unset: the outer view has already
// dealt with them.
Args::Args(const Args& outer, ArgJson& fields, std::string path, const RecordShape* positional)
    : command_(outer.command_),
      doc_(&fields),
      repeated_(outer.repeated_),
      path_(std::move(path)),
      field_mode_(true),
      positional_(positional) {}

// The path stays empty, so pointers made in this view start at the record itself. They go with a
// list of repeated keys of its own, not the call's.
Args::Args(const Args& outer, const std::string_view* field_texts, const RecordShape& shape)
    : command_(outer.command_),
      doc_(&field_doc_),
      repeated_(&field_repeated_),
      field_mode_(true),
      positional_(&shape),
      field_texts_(field_texts) {}

// Escapes in one pass, so the "~" that an escape brings in is not escaped again: "a/b~c" gives
// "a~1b~0c".
std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

namespace {
// The pointers of repeated keys found inside the value at `path`, as
// pointers into the document that holds it.
void add_repeated(std::vector<std::string>& to, const std::string& path, std::vector<std::string>& inside) {
    for (auto& pointer : inside) to.push_back(path + pointer);
}
}  // namespace

// Gives null for an absent key; a JSON null is returned as a value, and telling the two apart is
// left to the caller.
ArgJson* Args::find(const char* key, bool list_text) const {
    if (field_texts_) {
        auto text = field_text(key);
        if (!text) return nullptr;
        // A field read from its text, built for a reader of documents.
        auto read = json_text::read(*text);
        // One slot serves all fields of the record, so the pointer returned for one field is
        // overwritten by the next lookup. The repeated keys are replaced with it, since they
        // describe that field only.
        field_doc_ = std::move(read->payload.value);
        field_repeated_.clear();
        add_repeated(field_repeated_, member_path(key), read->payload.repeated_keys);
        return &field_doc_;
    }
    // An array may be shorter than the shape when trailing fields are not required; a field past
    // its end counts as absent.
    if (positional_ && doc_->is_array()) {
        const auto& fields = positional_->fields;
        for (size_t i = 0; i < fields.size() && i < doc_->size(); ++i)
            if (std::strcmp(fields[i], key) == 0) return &(*doc_)[i];
        return nullptr;
    }
    if (!doc_->is_object()) return nullptr;
    auto it = doc_->find(key);
    if (it == doc_->end()) return nullptr;
    // The built list takes the place of its text in the document, so a later lookup finds it ready
    // and its repeated keys are recorded once.
    if (!list_text && json_text::is_list_text(*it)) {
        auto read = json_text::read(json_text::list_text(*it));
        *it = std::move(read->payload.value);
        add_repeated(*repeated_, member_path(key), read->payload.repeated_keys);
    }
    return &*it;
}

// With fields a, b, c and b found last, the search starts at c, and a request for a wraps round to
// the front. The pointer comparison settles a shared literal without comparing text. An empty text
// stands for an absent field, which cannot clash with a value because no JSON value is empty;
// callers may therefore look at the first character unchecked.
std::optional<std::string_view> Args::field_text(const char* key) const {
    if (!field_texts_) return std::nullopt;
    // A parser asks for the fields in their order: the search starts after
    // the last one found.
    const auto& fields = positional_->fields;
    for (size_t k = 0; k < fields.size(); ++k) {
        const size_t i = (next_field_ + k) % fields.size();
        if (fields[i] != key && std::strcmp(fields[i], key) != 0) continue;
        next_field_ = i + 1;
        if (field_texts_[i].empty()) return std::nullopt;
        return field_texts_[i];
    }
    return std::nullopt;
}

std::optional<std::string> Args::text_field_string(const char* key) const {
    auto text = field_text(key);
    if (!text || text->front() != '"') return std::nullopt;
    std::string out;
    json_text::decode_string(*text, out);
    return out;
}

// Two levels of none: the outer one means that the text does not settle the matter and the general
// reader must, the inner one that the field is null or absent.
std::optional<std::optional<std::string>> Args::text_field_opt_string(const char* key) const {
    if (!field_texts_) return std::nullopt;
    auto text = field_text(key);
    if (!text || *text == "null") return std::optional<std::string>();
    if (text->front() != '"') return std::nullopt;
    std::string out;
    json_text::decode_string(*text, out);
    return std::optional<std::string>(std::move(out));
}

// The view is good only while the underlying text or document and `scratch` stay unchanged; using
// one scratch for two fields can overwrite the first. Bytes and unreadable payloads skip the
// lookup so that the general path gives their refusal.
Result<std::string_view> Args::view_str(const char* key, std::string& scratch) const {
    if (field_texts_) {
        if (auto text = field_text(key); text && text->front() == '"') return json_text::string_value(*text, scratch);
    } else if (!bytes_payload_ && !unreadable_) {
        if (ArgJson* v = find(key); v && v->is_string()) return std::string_view(v->get_ref<const std::string&>());
    }
    // Anything else is refused (or, from a record's text, read) as a string.
    TRY(s, str(key));
    scratch = std::move(s);
    return std::string_view(scratch);
}

Result<std::optional<std::string_view>> Args::view_opt_str(const char* key, std::string& scratch) const {
    if (field_texts_) {
        auto text = field_text(key);
        if (!text || *text == "null") return std::optional<std::string_view>();
        if (text->front() == '"') return std::optional<std::string_view>(json_text::string_value(*text, scratch));
    } else if (!bytes_payload_ && !unreadable_) {
        ArgJson* v = find(key);
        if (!v || v->is_null()) return std::optional<std::string_view>();
        if (v->is_string()) return std::optional<std::string_view>(v->get_ref<const std::string&>());
    }
    // Reached by a value that is neither null nor a string, or by a payload refused as a whole;
    // the general reader words the refusal.
    TRY(s, opt_str(key));
    if (!s) return std::optional<std::string_view>();
    scratch = std::move(*s);
    return std::optional<std::string_view>(scratch);
}

std::optional<int64_t> Args::text_field_integer(const char* key) const {
    auto text = field_text(key);
    if (!text) return std::nullopt;
    return json_text::integer_of(*text);
}

// Must build pointers just as the duplicate check compares them. For path "/list/3" and the second
// field b, the object form gives "/list/3/b" and the array form "/list/3/1". A record read from
// its text uses the index even if it was written as an object.
std::string Args::member_path(const char* key) const {
    // A record given as the array of its fields holds each at its index.
    if (positional_ && (field_texts_ || doc_->is_array()))
        for (size_t i = 0; i < positional_->fields.size(); ++i)
            if (std::strcmp(positional_->fields[i], key) == 0) return path_ + "/" + std::to_string(i);
    return path_ + "/" + pointer_token(key);
}

std::string Args::missing(const char* key) const {
    if (field_mode_) return std::string("missing field `") + key + "`";
    return invalid(key, "command " + *command_ + " missing required key " + key);
}

// A record's field passes its reason up bare; the view of the call then adds the prefix with the
// record's own key, not the field's.
std::string Args::invalid(const char* key, const std::string& reason) const {
    if (field_mode_) return reason;
    return std::string("invalid args `") + key + "` for command `" + *command_ + "`: " + reason;
}

std::string Args::bytes_reason(const char* key) const {
    return "command " + *command_ + " expected a value for key " + key + " but the IPC call used a bytes payload";
}

std::optional<std::string> Args::payload_refusal(const char* key) const {
    if (bytes_payload_) return invalid(key, bytes_reason(key));
    if (unreadable_) return invalid(key, *unreadable_);
    return std::nullopt;
}

namespace {
std::string record_expected(const RecordShape& shape) {
    return std::string("struct ") + shape.name + " with " + std::to_string(shape.fields.size()) +
           (shape.fields.size() == 1 ? " element" : " elements");
}
}  // namespace

// Only a pointer to one of the shape's own fields refuses the record. A repeated key the shape
// does not know, or one deeper inside a field's value, is let through here.
std::optional<std::string> Args::refuse_record_object(const ArgJson& v, const std::string& path,
                                                      const RecordShape& shape) const {
    if (!v.is_object()) return "invalid type: " + arg::describe(v) + ", expected struct " + shape.name;
    for (const auto& repeated : *repeated_)
        for (const char* f : shape.fields)
            if (repeated == path + "/" + pointer_token(f)) return std::string("duplicate field `") + f + "`";
    return std::nullopt;
}

// With 5 fields of which 3 are required, lengths 3 to 5 pass. Both 2 and 6 are refused, and the
// reason names 5 elements in either case.
std::optional<std::string> Args::refuse_record_array(size_t length, const RecordShape& shape) {
    if (length > shape.fields.size() || length < shape.required)
        return "invalid length " + std::to_string(length) + ", expected " + record_expected(shape);
    return std::nullopt;
}

// Stops at the first record that is refused or whose callback fails. The view given to the
// callback is a temporary and must not be kept.
Result<void> Args::read_records(ArgJson& list, const std::string& path, const RecordShape& shape,
                                const std::function<Result<void>(const Args&)>& each,
                                const std::function<size_t(std::string_view)>& plain) const {
    if (json_text::is_list_text(list)) return read_records_text(json_text::list_text(list), shape, each, plain);
    if (!list.is_array()) return fail("invalid type: " + arg::describe(list) + ", expected a sequence");
    for (size_t i = 0; i < list.size(); ++i) {
        ArgJson& v = list[i];
        const std::string at = path + "/" + std::to_string(i);
        if (v.is_array()) {
            if (auto refused = refuse_record_array(v.size(), shape)) return fail(std::move(*refused));
            TRY_VOID(each(Args(*this, v, at, &shape)));
            continue;
        }
        if (auto refused = refuse_record_object(v, at, shape)) return fail(std::move(*refused));
        TRY_VOID(each(Args(*this, v, at)));
    }
    return {};
}

// The records' separators as the compact writers put them; one inside a
// string counts too, which only reserves a little more.
size_t Args::records_in_text(const ArgJson& list, size_t record_size) {
    if (!json_text::is_list_text(list)) return 0;
    const std::string_view text = json_text::list_text(list);
    // Separators are counted, so the count starts at one for the record that has none after it:
    // `[{"a":1},{"a":2}]` holds one `},{` and gives 2.
    size_t n = 1;
    const char* const end = text.data() + text.size();
    for (const char close : {']', '}'}) {
        const char open = close == ']' ? '[' : '{';
        for (const char* at = text.data();
             (at = static_cast<const char*>(std::memchr(at, close, static_cast<size_t>(end - at)))) != nullptr;)
            if (++at + 1 < end && at[0] == ',' && at[1] == open) ++n;
    }
    // The cap keeps strings full of separators from reserving without bound: 100 bytes of text and
    // records of 40 bytes allow at most 5.
    return std::min(n, 2 * text.size() / record_size);
}

// The list's text is what json_text::read accepted: each element is found by
// its length alone, and a field's text is handed to the parser as it stands.
Result<void> Args::read_records_text(std::string_view list, const RecordShape& shape,
                                     const std::function<Result<void>(const Args&)>& each,
                                     const std::function<size_t(std::string_view)>& plain) const {
    const size_t count = shape.fields.size();
    // One buffer serves all the records, and its views point into the list's text; the callback
    // has to finish with them before the next record is read.
    std::vector<std::string_view> fields(count);
    size_t at = 0;
    auto ws = [&] {
        while (at < list.size() && (list[at] == ' ' || list[at] == '\n' || list[at] == '\r' || list[at] == '\t')) ++at;
    };
    // The value at `at`, `at` moved past it and the separator after it.
    auto next_value = [&] {
        ws();
        const std::string_view v = list.substr(at, json_text::value_length(list.substr(at)));
        at += v.size();
        ws();
        // Reading the byte after a value needs no bounds check, because in accepted text at least
        // the closing bracket of its container follows.
        if (list[at] == ',') ++at;
        return v;
    };
    // Whether the container at `at` closes here (and steps past it).
    auto closes = [&](char close) {
        ws();
        if (list[at] != close) return false;
        ++at;
        return true;
    };
    auto past_separator = [&] {
        ws();
        if (list[at] == ',') ++at;
    };
    ++at;  // the list's '['
    while (!closes(']')) {
        ws();
        // A length other than 0 means that the plain reader has taken the record itself, so the
        // general callback is not run for it. With 0 the position has not moved and the record is
        // read again from its start.
        if (plain)
            if (const size_t n = plain(list.substr(at))) {
                at += n;
                past_separator();
                continue;
            }
        // Without the reset, a field absent from this record would show the previous record's
        // text.
        std::fill(fields.begin(), fields.end(), std::string_view());
        const char open = list[at];
        if (open == '[') {
            ++at;
            size_t n = 0;
            for (; !closes(']'); ++n) {
                const std::string_view v = next_value();
                // Elements beyond the shape are dropped but still counted, so the length check
                // sees the true length.
                if (n < count) fields[n] = v;
            }
            past_separator();
            if (auto refused = refuse_record_array(n, shape)) return fail(std::move(*refused));
        } else if (open == '{') {
            ++at;
            const char* repeated = nullptr;
            while (!closes('}')) {
                const std::string_view quoted = next_value();
                std::string key;
                // Keys are compared after decoding, so one written with escapes matches its field
                // and counts towards a repeat. A key that matches no field is skipped with its
                // value.
                json_text::decode_string(quoted, key);
                if (list[at] == ':') ++at;
                const std::string_view v = next_value();
                for (size_t i = 0; i < count; ++i)
                    if (key == shape.fields[i]) {
                        // A filled slot means the field was seen before. The first repeat found is
                        // the one reported, once the whole record has been walked.
                        if (!fields[i].empty() && !repeated) repeated = shape.fields[i];
                        fields[i] = v;
                    }
            }
            past_separator();
            if (repeated) return fail(std::string("duplicate field `") + repeated + "`");
        } else {
            // Not a record: refused as its document is.
            auto read = json_text::read(next_value());
            // The reason is used unchecked: a value that opens with neither bracket is not an
            // object, and for such a value the check always gives one.
            return fail(*refuse_record_object(read->payload.value, path_, shape));
        }
        TRY_VOID(each(Args(*this, fields.data(), shape)));
    }
    return {};
}
