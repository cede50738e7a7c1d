#include "json_text.h"

#include "base/json_string.h"
#include "base/utf8.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

namespace json_text {
namespace {

using json_string::plain_run;

// The binary subtypes that mark a written answer ("J") and a list of records
// left as its text ("L").
constexpr std::uint64_t kWrittenSubtype = 0x4a;
constexpr std::uint64_t kListSubtype = 0x4c;

ArgJson list_text_value(const char* start, const char* end) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(start);
    return ArgJson::binary(ArgJson::binary_t::container_type(bytes, bytes + (end - start)), kListSubtype);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hex4(const char*& p, const char* end, uint32_t& out) {
    if (end - p < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
        int d = hex_digit(p[k]);
        if (d < 0) return false;
        out = out << 4 | static_cast<uint32_t>(d);
    }
    p += 4;
    return true;
}

// A string at the opening quote `p`, into `out` (null: checked and dropped);
// `p` ends after the closing quote.
bool read_string(const char*& p, const char* end, std::string* out) {
    ++p;
    for (;;) {
        const size_t run = plain_run(p, static_cast<size_t>(end - p));
        if (out) out->append(p, run);
        p += run;
        if (p >= end) return false;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::string_view rest(p, static_cast<size_t>(end - p));
            const size_t n = utf8::sequence_length(rest, 0);
            if (n == 0) return false;
            if (out) out->append(p, n);
            p += n;
            continue;
        }
        // A backslash.
        if (++p >= end) return false;
        char e = *p++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!hex4(p, end, cp)) return false;
                // A surrogate without its other half, as a page writes a
                // text cut inside a pair ("\ud83d" alone), names no
                // character: it reads as U+FFFD, and what follows it is read
                // on its own.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                } else if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const char* q = p;
                    uint32_t low;
                    if (end - q >= 6 && q[0] == '\\' && q[1] == 'u' && (q += 2, hex4(q, end, low)) && low >= 0xDC00 &&
                        low <= 0xDFFF) {
                        p = q;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        cp = 0xFFFD;
                    }
                }
                if (out) utf8::append(*out, static_cast<char32_t>(cp));
                continue;
            }
            default: return false;
        }
        if (out) *out += plain;
    }
}

class Reader {
public:
    Reader(std::string_view text, int max_depth, Arguments arguments)
        : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), arguments_(arguments) {}

    std::optional<Read> run() {
        Read out;
        out.payload.value = ArgJson();
        ws();
        if (!value(&out.payload.value)) return std::nullopt;
        while (!stack_.empty()) {
            ws();
            if (!step()) return std::nullopt;
        }
        ws();
        if (p_ != end_) return std::nullopt;
        out.too_deep = too_deep_;
        out.payload.repeated_keys = std::move(repeated_);
        return out;
    }

    // The members of a top-level object read before the text stops being
    // JSON: each scalar member whole or null, a container member as far as
    // it was read.
    std::optional<ArgJson> leading() {
        ArgJson root;
        ws();
        if (!at('{') || !value(&root)) return std::nullopt;
        while (!stack_.empty()) {
            ws();
            if (!step()) break;
        }
        return root;
    }

private:
    // One open container; `node` is null while a container is skipped.
    struct Frame {
        ArgJson* node;
        bool object;
        size_t count = 0;
        const std::string* key_in_parent = nullptr;  // when the parent is an object
        size_t index_in_parent = 0;                   // when it is an array
        bool arguments = false;                      // the call's arguments object
    };

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The next member or element of the innermost container, or its end.
    bool step() {
        Frame& f = stack_.back();
        const char close = f.object ? '}' : ']';
        if (at(close)) {
            ++p_;
            stack_.pop_back();
            return true;
        }
        if (f.count > 0) {
            if (!at(',')) return false;
            ++p_;
            ws();
        }
        ArgJson* slot = nullptr;
        if (f.object) {
            if (!at('"')) return false;
            std::string key;
            if (!string(f.node ? &key : nullptr)) return false;
            ws();
            if (!at(':')) return false;
            ++p_;
            ws();
            if (f.node) {
                auto& members = f.node->get_ref<ArgJson::object_t&>();
                auto [it, fresh] = members.try_emplace(std::move(key));
                if (!fresh) {
                    repeated_.push_back(path() + "/" + pointer_token(it->first));
                    it->second = ArgJson();
                }
                slot = &it->second;
                last_key_ = &it->first;
            }
        } else if (f.node) {
            slot = &f.node->get_ref<ArgJson::array_t&>().emplace_back();
        }
        ++f.count;
        return value(slot);
    }

    // The JSON pointer of the innermost container.
    std::string path() const {
        std::string out;
        for (size_t i = 1; i < stack_.size(); ++i) {
            out += '/';
            out += stack_[i].key_in_parent ? pointer_token(*stack_[i].key_in_parent)
                                           : std::to_string(stack_[i].index_in_parent);
        }
        return out;
    }

    // A value into `slot` (null: read and dropped). A container is opened
    // here and filled by the following steps.
    bool value(ArgJson* slot) {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{':
            case '[': {
                const bool object = *p_ == '{';
                const char* start = p_++;
                if (slot && static_cast<int>(stack_.size()) >= max_depth_) {
                    too_deep_ = true;
                    slot = nullptr;
                }
                Frame f{slot, object};
                ws();
                // A list of records among the arguments: left as its text.
                if (slot && !object && !stack_.empty() && stack_.back().arguments && (at('[') || at('{')))
                    return list(slot, start);
                if (slot) {
                    *slot = object ? ArgJson::object() : ArgJson::array();
                    if (!stack_.empty() && stack_.back().node) {
                        if (stack_.back().object) f.key_in_parent = last_key_;
                        else f.index_in_parent = stack_.back().count - 1;
                    }
                    f.arguments = object && is_arguments_position();
                }
                stack_.push_back(f);
                return true;
            }
            case '"': {
                if (!slot) return string(nullptr);
                std::string s;
                if (!string(&s)) return false;
                *slot = std::move(s);
                return true;
            }
            case 't': return literal("true", slot, ArgJson(true));
            case 'f': return literal("false", slot, ArgJson(false));
            case 'n': return literal("null", slot, ArgJson(nullptr));
            default: return number(slot);
        }
    }

    // The rest of a list of records kept as its text, from its first
    // element through its ']', into `slot`: checked as the steps check a
    // document, its containers counted against the depth limit, but without
    // a frame for each (a page of changes holds thousands of records).
    bool list(ArgJson* slot, const char* start) {
        std::string closes(1, ']');  // of the containers open inside, innermost last
        bool opened = true;          // just past an opening bracket
        while (!closes.empty()) {
            ws();
            const char close = closes.back();
            if (at(close)) {
                ++p_;
                closes.pop_back();
                opened = false;
                continue;
            }
            if (!opened) {
                if (!at(',')) return false;
                ++p_;
                ws();
            }
            opened = false;
            if (close == '}') {
                if (!at('"') || !string(nullptr)) return false;
                ws();
                if (!at(':')) return false;
                ++p_;
                ws();
            }
            if (at('[') || at('{')) {
                if (stack_.size() + closes.size() >= static_cast<size_t>(max_depth_)) too_deep_ = true;
                closes.push_back(*p_ == '[' ? ']' : '}');
                ++p_;
                opened = true;
                continue;
            }
            if (!value(nullptr)) return false;
        }
        *slot = list_text_value(start, p_);
        return true;
    }

    // Whether an object opened now is the call's arguments.
    bool is_arguments_position() const {
        switch (arguments_) {
            case Arguments::None: return false;
            case Arguments::Whole: return stack_.empty();
            case Arguments::ArgsMember:
                return stack_.size() == 1 && stack_[0].object && stack_[0].node && last_key_ && *last_key_ == "args";
        }
        return false;
    }

    bool literal(std::string_view word, ArgJson* slot, ArgJson v) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        if (slot) *slot = std::move(v);
        return true;
    }

    bool number(ArgJson* slot) {
        const char* start = p_;
        if (at('-')) ++p_;
        if (at('0')) {
            ++p_;
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        bool integral = true;
        if (at('.')) {
            integral = false;
            ++p_;
            if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (at('e') || at('E')) {
            integral = false;
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (!slot) {
            // Checked and dropped: refused where the document refuses it (a
            // number beyond a double's range); a short integer always reads.
            if (integral && p_ - start <= 18) return true;
            double d;
            auto r = std::from_chars(start, p_, d);
            return r.ec == std::errc{} && r.ptr == p_;
        }
        // As nlohmann reads numbers: unsigned when it fits, else signed,
        // else (too large, or with a fraction or an exponent) floating point.
        if (integral) {
            if (*start != '-') {
                uint64_t u;
                if (std::from_chars(start, p_, u).ec == std::errc{}) {
                    *slot = u;
                    return true;
                }
            } else {
                int64_t i;
                if (std::from_chars(start, p_, i).ec == std::errc{}) {
                    *slot = i;
                    return true;
                }
            }
        }
        double d;
        auto r = std::from_chars(start, p_, d);
        if (r.ec != std::errc{} || r.ptr != p_) return false;
        *slot = d;
        return true;
    }

    // A string at the opening quote, into `out` (null: checked and dropped).
    bool string(std::string* out) { return read_string(p_, end_, out); }

    const char* p_;
    const char* end_;
    const int max_depth_;
    const Arguments arguments_;
    bool too_deep_ = false;
    std::vector<Frame> stack_;
    const std::string* last_key_ = nullptr;
    std::vector<std::string> repeated_;
};

template <class Int>
void write_integer(Int v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::optional<Read> read(std::string_view text, int max_depth, Arguments arguments) {
    return Reader(text, max_depth, arguments).run();
}

std::optional<ArgJson> read_leading_members(std::string_view text) {
    return Reader(text, kMaxDepth + 1, Arguments::None).leading();
}

bool is_list_text(const ArgJson& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kListSubtype;
}

std::string_view list_text(const ArgJson& v) {
    const auto& bytes = v.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

size_t value_length(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // Past the string at `p`, which read() checked.
    auto skip_string = [&] {
        ++p;
        for (;;) {
            p += plain_run(p, static_cast<size_t>(end - p));
            if (*p == '"') {
                ++p;
                return;
            }
            p += *p == '\\' ? 2 : 1;
        }
    };
    switch (*p) {
        case '"': skip_string(); break;
        case '[':
        case '{':
            for (int depth = 0;;) {
                const char c = *p;
                if (c == '"') {
                    skip_string();
                    continue;
                }
                ++p;
                if (c == '[' || c == '{') ++depth;
                else if ((c == ']' || c == '}') && --depth == 0) break;
            }
            break;
        case 't':
        case 'n': p += 4; break;
        case 'f': p += 5; break;
        default:
            while (p < end && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.' ||
                               *p == 'e' || *p == 'E'))
                ++p;
    }
    return static_cast<size_t>(p - text.data());
}

void decode_string(std::string_view quoted, std::string& out) {
    const std::string_view inside = quoted.substr(1, quoted.size() - 2);
    // Without an escape the text is the string, its UTF-8 checked already.
    if (inside.find('\\') == std::string_view::npos) {
        out.append(inside);
        return;
    }
    const char* p = quoted.data();
    read_string(p, quoted.data() + quoted.size(), &out);
}

std::string_view string_value(std::string_view quoted, std::string& scratch) {
    const std::string_view inside = quoted.substr(1, quoted.size() - 2);
    if (inside.find('\\') == std::string_view::npos) return inside;
    scratch.clear();
    decode_string(quoted, scratch);
    return scratch;
}

std::optional<int64_t> integer_of(std::string_view number) {
    int64_t v;
    auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    if (r.ec != std::errc{} || r.ptr != number.data() + number.size()) return std::nullopt;
    return v;
}

void write_int(int64_t v, std::string& out) { write_integer(v, out); }

Json written(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    return Json::binary(Json::binary_t::container_type(bytes, bytes + text.size()), kWrittenSubtype);
}

bool is_written(const Json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kWrittenSubtype;
}

Json parse_written(const Json& v) {
    const auto& bytes = v.get_binary();
    return Json::parse(bytes.begin(), bytes.end());
}

void write(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: write_integer(v.get<int64_t>(), out); break;
        case Json::value_t::number_unsigned: write_integer(v.get<uint64_t>(), out); break;
        case Json::value_t::string: json_string::write(v.get_ref<const std::string&>(), out); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                write(e, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, e] : v.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                json_string::write(key, out);
                out += ':';
                write(e, out);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
            if (is_written(v)) {
                const auto& bytes = v.get_binary();
                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                break;
            }
            [[fallthrough]];
        default:
            // Floating point (and binary, which no answer holds) as nlohmann writes it.
            out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string write(const Json& v) {
    std::string out;
    write(v, out);
    return out;
}

}  // namespace json_text
