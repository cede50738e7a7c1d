// The argument rules every command shares: each type's accepted and refused
// JSON, the fixed texts, optional and record forms.
#include "command.h"
#include "headless_app.h"
#include "json_text.h"
#include "lib.h"
#include "plugin_commands.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Reads `key` from `payload` by the named type; gives the value as JSON or the error text.
Result<Json> read(const std::string& type, const Json& payload) {
    // The command name "cmd" and the key "k" are fixed, and the error texts in kCases are written
    // for them.
    Args a("cmd", payload);
    auto wrap = [](auto r) -> Result<Json> {
        if (!r) return fail(r.error());
        if constexpr (requires { r->has_value(); }) {
            if (!r->has_value()) return Json("<none>");
            return Json(**r);
        } else {
            return Json(*r);
        }
    };
    if (type == "string") return wrap(a.str("k"));
    if (type == "opt_string") return wrap(a.opt_str("k"));
    if (type == "bool") return wrap(a.boolean("k"));
    if (type == "i64") return wrap(a.i64("k"));
    if (type == "u64") return wrap(a.u64("k"));
    if (type == "i32") return wrap(a.i32("k"));
    if (type == "opt_i32") return wrap(a.opt_i32("k"));
    if (type == "strings") return wrap(a.strings("k"));
    if (type == "opt_strings") return wrap(a.opt_strings("k"));
    if (type == "bytes") return wrap(a.bytes("k"));
    // A mistyped type name in the table ends the test with an exception instead of passing as a
    // refusal.
    throw std::runtime_error("unknown type " + type);
}

// One row of the table. No JSON text begins with "!", so the mark can't be mistaken for an
// expected value.
struct Case {
    const char* type;
    const char* payload;  // JSON text of the whole argument object
    const char* expect;   // JSON text of the value, or "!" + a fragment of the error
};

// The integer rows sit on both sides of each limit. 9223372036854775808 is one past i64 but still
// an integer, so its value is refused; 18446744073709551616 is one past u64 and arrives as
// floating point, so its type is refused. 5e4 and 5.0 are refused as well, although their values
// are whole.
const Case kCases[] = {
    {"string", R"({"k":" a "})", R"(" a ")"},
    {"string", R"({"k":null})", "!invalid type: null, expected a string"},
    {"string", R"({"k":5})", "!invalid type: integer `5`, expected a string"},
    {"string", R"({})", "!command cmd missing required key k"},
    {"string", R"({"K":"x"})", "!command cmd missing required key k"},
    {"string", R"([])", "!command cmd missing required key k"},
    {"opt_string", R"({})", R"("<none>")"},
    {"opt_string", R"({"k":null})", R"("<none>")"},
    {"opt_string", R"({"k":"x"})", R"("x")"},
    {"opt_string", R"({"k":false})", "!invalid type: boolean `false`, expected a string"},
    {"bool", R"({"k":true})", "true"},
    {"bool", R"({"k":1})", "!invalid type: integer `1`, expected a boolean"},
    {"bool", R"({"k":"true"})", "!expected a boolean"},
    {"i64", R"({"k":50000})", "50000"},
    {"i64", R"({"k":-9223372036854775808})", "-9223372036854775808"},
    {"i64", R"({"k":9223372036854775807})", "9223372036854775807"},
    {"i64", R"({"k":9223372036854775808})", "!invalid value: integer `9223372036854775808`, expected i64"},
    {"i64", R"({"k":50000.5})", "!invalid type: floating point `50000.5`, expected i64"},
    {"i64", R"({"k":5e4})", "!invalid type: floating point"},
    {"i64", R"({"k":5.0})", "!invalid type: floating point"},
    {"i64", R"({"k":"5"})", "!expected i64"},
    {"u64", R"({"k":18446744073709551615})", "18446744073709551615"},
    {"u64", R"({"k":-1})", "!invalid value: integer `-1`, expected u64"},
    {"u64", R"({"k":18446744073709551616})", "!invalid type: floating point"},
    {"i32", R"({"k":2147483647})", "2147483647"},
    {"i32", R"({"k":-2147483648})", "-2147483648"},
    {"i32", R"({"k":2147483648})", "!invalid value: integer `2147483648`, expected i32"},
    {"i32", R"({"k":-2147483649})", "!invalid value: integer `-2147483649`, expected i32"},
    {"opt_i32", R"({"k":null})", R"("<none>")"},
    {"opt_i32", R"({"k":2147483648})", "!expected i32"},
    {"strings", R"({"k":[]})", "[]"},
    {"strings", R"({"k":["a","b"]})", R"(["a","b"])"},
    {"strings", R"({"k":["a",1]})", "!invalid type: integer `1`, expected a string"},
    {"strings", R"({"k":"a"})", "!expected a sequence"},
    {"opt_strings", R"({"k":null})", R"("<none>")"},
    {"bytes", R"({"k":[0,255]})", "[0,255]"},
    {"bytes", R"({"k":[256]})", "!invalid value: integer `256`, expected u8"},
    {"bytes", R"({"k":[1.5]})", "!floating point"},
    {"bytes", R"({"k":[-1]})", "!expected u8"},
};

TEST(ArgumentRules, EachTypeAcceptsAndRefusesAsDeclared) {
    for (const auto& c : kCases) {
        // Names the row in a failure message, since all rows run in one test.
        SCOPED_TRACE(std::string(c.type) + " " + c.payload);
        Result<Json> got = read(c.type, Json::parse(c.payload));
        std::string expect = c.expect;
        if (expect[0] == '!') {
            ASSERT_FALSE(got.has_value()) << got->dump();
            // rfind with position 0 matches only at the start, so every refusal must open with the
            // key and the command.
            EXPECT_EQ(got.error().rfind("invalid args `k` for command `cmd`: ", 0), 0u) << got.error();
            // Only a fragment is compared, so a row may leave out the parts of the text it is not
            // about.
            EXPECT_NE(got.error().find(expect.substr(1)), std::string::npos) << got.error();
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            // Both sides are compared as JSON values, so spacing in the table doesn't matter.
            EXPECT_EQ(*got, Json::parse(expect));
        }
    }
}

// The whole text is compared here, where the table checks a prefix and a fragment. The command and
// the key each appear twice, because the inner message is nested unchanged.
TEST(ArgumentRules, MissingKeyTextIsNestedInTheInvalidArgsText) {
    Args a("db_get_messages_since", Json::object());
    auto r = a.str("lastId");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `lastId` for command `db_get_messages_since`: command db_get_messages_since missing "
              "required key lastId");
}

TEST(ArgumentRules, BytesPayloadRefusesEveryArgument) {
    // The third argument marks the call as one with a bytes payload. Even an optional argument is
    // then an error and not an absent value.
    Args a("p2p_send", Json(), true);
    auto r = a.opt_str("peerId");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `peerId` for command `p2p_send`: command p2p_send expected a value for key "
                         "peerId but the IPC call used a bytes payload");
}

struct Pair {
    std::string a;
    int64_t b;
};

// Reads "a" before "b" and stops at the first refusal, so [2,"x"], wrong in both fields, reports
// the integer 2.
Result<Pair> parse_pair(const Args& f) {
    TRY(a, f.str("a"));
    TRY(b, f.i64("b"));
    return Pair{a, b};
}

TEST(ArgumentRules, RecordsComeAsObjectOrArrayOfFields) {
    // The order of the names matters: in the array form the first element is "a" and the second
    // "b".
    const RecordShape fields("Pair", {"a", "b"});
    struct RecordCase {
        const char* payload;
        const char* expect;  // "a/b" or "!" + error fragment
    };
    const RecordCase cases[] = {
        {R"({"r":{"a":"x","b":2,"extra":1}})", "x/2"},
        {R"({"r":["x",2]})", "x/2"},
        {R"({"r":["x"]})", "!: invalid length 1, expected struct Pair with 2 elements"},
        {R"({"r":["x",2,3]})", "!: invalid length 3, expected struct Pair with 2 elements"},
        {R"({"r":[2,"x"]})", "!invalid type: integer `2`, expected a string"},
        {R"({"r":{"a":"x","b":2.5}})", "!invalid type: floating point `2.5`, expected i64"},
        {R"({"r":"x"})", "!: invalid type: string \"x\", expected struct Pair"},
        {R"({"r":null})", "!: invalid type: null, expected struct Pair"},
        // A field given twice is refused; a repeated key the record does not
        // have, or one at the top of the arguments, keeps its last value.
        {R"({"r":{"a":"x","b":1,"a":"y"}})", "!: duplicate field `a`"},
        {R"({"r":{"a":"x","b":1,"c":0,"c":1}})", "x/1"},
        {R"({"r":{"a":"x","b":1},"r":{"a":"z","b":3}})", "z/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Goes through json_text::read because the duplicate-field cases need a reader that notes
        // repeated fields.
        auto read = json_text::read(c.payload);
        ASSERT_TRUE(read);
        Args a("cmd", std::move(read->payload));
        auto r = a.record<Pair>("r", fields, parse_pair);
        std::string expect = c.expect;
        if (expect[0] == '!') {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(expect.substr(1)), std::string::npos) << r.error();
            // The prefix names the argument "r" even when the fault lies in a field inside the
            // record.
            EXPECT_EQ(r.error().rfind("invalid args `r` for command `cmd`: ", 0), 0u) << r.error();
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->a + "/" + std::to_string(r->b), expect);
        }
    }
    // The optional form takes null as absent, where the plain form above refuses it.
    Args none("cmd", Json::parse(R"({"r":null})"));
    auto opt = none.opt_record<Pair>("r", fields, parse_pair);
    ASSERT_TRUE(opt);
    EXPECT_FALSE(opt->has_value());
    // One list may mix the two forms, an object and an array of fields.
    Args list("cmd", Json::parse(R"({"r":[{"a":"x","b":1},["y",2]]})"));
    auto many = list.records<Pair>("r", fields, parse_pair);
    ASSERT_TRUE(many) << many.error();
    ASSERT_EQ(many->size(), 2u);
    EXPECT_EQ((*many)[1].a, "y");
    // In a list, the element whose field repeats is the one refused.
    auto twice = json_text::read(R"({"r":[{"a":"x","b":1},{"a":"y","b":2,"b":3}]})");
    ASSERT_TRUE(twice);
    Args repeated("cmd", std::move(twice->payload));
    EXPECT_EQ(repeated.records<Pair>("r", fields, parse_pair).error(), "invalid args `r` for command `cmd`: duplicate field `b`");
}

// A record of every field kind the fast readings of a record's text know
// (a string, an integer, an optional string) and one they leave to the
// document (a boolean), and a record that holds one.
struct Quad {
    std::string a;
    int64_t b;
    std::optional<std::string> c;
    bool d;
};
// Gives the positions for the array form: ["x",1,"c",true] fills a, b, c and d in turn.
const RecordShape kQuadFields("Quad", {"a", "b", "c", "d"});
// The take_ readings move the text out of the arguments, so each field is read just once.
Result<Quad> parse_quad(const Args& f) {
    TRY(a, f.take_str("a"));
    TRY(b, f.i64("b"));
    TRY(c, f.take_opt_str("c"));
    TRY(d, f.boolean("d"));
    return Quad{a, b, c, d};
}
struct Outer {
    Pair inner;
    int64_t n;
};
const RecordShape kOuterFields("Outer", {"inner", "n"});
// The inner record is read through the same Args interface as the outer one, so it too may be an
// object or an array.
Result<Outer> parse_outer(const Args& f) {
    TRY(inner, f.record<Pair>("inner", RecordShape("Pair", {"a", "b"}), parse_pair));
    TRY(n, f.i64("n"));
    return Outer{inner, n};
}

// What a reader gave, as comparable text.
template <class T>
std::string shown(const Result<T>& r, std::string (*show)(const T&)) {
    // Folds success and refusal into one string, so a single comparison covers both; the "!" keeps
    // an error from passing for a value.
    return r ? show(*r) : "!" + r.error();
}
// Each record ends in ";" and an absent c shows as null, so a lost or extra record changes the
// text.
std::string show_quads(const std::vector<Quad>& qs) {
    std::string out;
    for (const auto& q : qs)
        out += Json::array({q.a, q.b, q.c ? Json(*q.c) : Json(nullptr), q.d}).dump() + ";";
    return out;
}
std::string show_outers(const std::vector<Outer>& os) {
    std::string out;
    for (const auto& o : os) out += o.inner.a + "/" + std::to_string(o.inner.b) + "/" + std::to_string(o.n) + ";";
    return out;
}

// A list of records among a call's arguments is read from the call's text,
// not from a document: it gives what the document gives, record for record
// and refusal for refusal, and any other reader of it gets the document.
TEST(ArgumentRules, AListOfRecordsReadFromItsTextReadsAsItsDocument) {
    // The checks further down pick rows by index, so a row added or removed in the middle means
    // those indexes must be changed too.
    const char* payloads[] = {
        R"({"r":[["x",1,"c",true],["y",-2,null,false]]})",
        R"({"r":[{"a":"x","b":1,"d":true},{"d":false,"b":2,"a":"y","c":"z","e":[1,{"f":[2]}]}]})",
        R"({"r":[ [ "x" , 1 , null , true ] ,	{ "a" : "y" , "b" : 2 , "d" : false } ] })",
        R"({"r":[["q\"b\\s\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00 é 😀",9223372036854775807,"",true]]})",
        R"({"r":[["x",-9223372036854775808,null,true],["x",-0,null,true]]})",
        R"({"r":[["x",9223372036854775808,null,true]]})",
        R"({"r":[["x",-9223372036854775809,null,true]]})",
        R"({"r":[["x",1.0,null,true]]})",
        R"({"r":[["x",1e2,null,true]]})",
        R"({"r":[["x","1",null,true]]})",
        R"({"r":[["x",1,null,1]]})",
        R"({"r":[["x",1,5,true]]})",
        R"({"r":[["x",1,["c"],true]]})",
        R"({"r":[[{"k":"x"},1,null,true]]})",
        R"({"r":[[null,1,null,true]]})",
        R"({"r":[["x"]]})",
        R"({"r":[["x",1,null,true,5]]})",
        R"({"r":[[]]})",
        R"({"r":[["x",1,null,true],7]})",
        R"({"r":[["x",1,null,true],"s"]})",
        R"({"r":[["x",1,null,true],null]})",
        R"({"r":[{"a":"x","b":1,"d":true},[]]})",
        R"({"r":[{"a":"x","b":1,"d":true,"a":"y"}]})",
        R"({"r":[{"a":"x","b":1,"d":true,"b":2,"a":"y"}]})",
        R"({"r":[{"a":"x","b":1,"d":true,"e":1,"e":2}]})",
        R"({"r":[{"a":"x","d":true}]})",
        R"({"r":[{"a":1,"b":"x"}]})",
        R"({"r":[{"a":"x","b":1,"d":true}],"r":[["y",2,null,false]]})",
        R"({"r":[["x",1,null,true]],"s":[{"k":1},{"k":1,"k":2}]})",
        // Not lists of records: read from the document either way.
        R"({"r":[]})",
        R"({"r":[1]})",
        R"({"r":{}})",
        R"({"r":"x"})",
        R"({"s":[["x",1,null,true]]})",
    };
    for (const char* payload : payloads) {
        SCOPED_TRACE(payload);
        // The same text is read twice: by default into a document, and with Arguments::Whole in
        // the form whose records are read straight from the text.
        auto document = json_text::read(payload);
        auto text = json_text::read(payload, json_text::kMaxDepth, json_text::Arguments::Whole);
        ASSERT_TRUE(document && text);
        Args from_document("cmd", std::move(document->payload)), from_text("cmd", std::move(text->payload));
        // Compares the two readers with each other and not with a fixed answer; the checks after
        // the loop pin down the actual texts for some of the rows.
        EXPECT_EQ(shown(from_text.records<Quad>("r", kQuadFields, parse_quad), show_quads),
                  shown(from_document.records<Quad>("r", kQuadFields, parse_quad), show_quads));
    }
    // The texts, one by one: what a reader of the text decodes, refuses and
    // names is what the document's reader does.
    auto read_text = [](const char* payload) {
        // Reads a payload the text way only, so the results below can be checked against
        // written-out answers.
        auto text = json_text::read(payload, json_text::kMaxDepth, json_text::Arguments::Whole);
        return Args("cmd", std::move(text->payload)).records<Quad>("r", kQuadFields, parse_quad);
    };
    EXPECT_EQ(shown(read_text(payloads[3]), show_quads),
              Json::array({"q\"b\\s/\b\f\n\r\t\x01\u00e9\U0001F600 \u00e9 \U0001F600", INT64_MAX, "", true}).dump() + ";");
    // Row 5 is one past the largest i64: the error keeps the digits as an integer and refuses the
    // value, not the type.
    EXPECT_EQ(shown(read_text(payloads[5]), show_quads),
              "!invalid args `r` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64");
    // Row 8 has 1e2, which the error shows as the number read, 100.0, and not as it was written.
    EXPECT_EQ(shown(read_text(payloads[8]), show_quads),
              "!invalid args `r` for command `cmd`: invalid type: floating point `100.0`, expected i64");
    // Row 15 has one element where four are declared, and it is the length that gets reported, not
    // the first missing field.
    EXPECT_EQ(shown(read_text(payloads[15]), show_quads),
              "!invalid args `r` for command `cmd`: invalid length 1, expected struct Quad with 4 elements");
    // Row 18 has a good record followed by 7. One bad element refuses the whole list.
    EXPECT_EQ(shown(read_text(payloads[18]), show_quads),
              "!invalid args `r` for command `cmd`: invalid type: integer `7`, expected struct Quad");
    // Row 23 repeats both b and a. The field named is b, whose second copy comes first in the
    // text.
    EXPECT_EQ(shown(read_text(payloads[23]), show_quads), "!invalid args `r` for command `cmd`: duplicate field `b`");
    // Row 25 is an object without b, which is reported by field name where a short array is
    // reported by length.
    EXPECT_EQ(shown(read_text(payloads[25]), show_quads), "!invalid args `r` for command `cmd`: missing field `b`");

    // A record inside a record read from its text, and a list read by
    // another reader, are read from their documents, repeated fields noted.
    const char* nested[] = {
        R"({"r":[[{"a":"x","b":1},5],{"inner":["y",2],"n":6}]})",
        R"({"r":[[{"a":"x","b":1,"a":"y"},5]]})",
        R"({"r":[{"inner":{"a":"x","b":1,"b":2},"n":5}]})",
    };
    // Compares the two readers again, now with a record as a field: its object and array forms
    // first, then a repeated field inside it.
    for (const char* payload : nested) {
        SCOPED_TRACE(payload);
        auto document = json_text::read(payload);
        auto text = json_text::read(payload, json_text::kMaxDepth, json_text::Arguments::Whole);
        Args from_document("cmd", std::move(document->payload)), from_text("cmd", std::move(text->payload));
        EXPECT_EQ(shown(from_text.records<Outer>("r", kOuterFields, parse_outer), show_outers),
                  shown(from_document.records<Outer>("r", kOuterFields, parse_outer), show_outers));
    }
    // A list can also stand for one record. Here the two elements are the fields inner and n of
    // Outer, and the repeat inside inner must still be noticed.
    auto as_record = json_text::read(R"({"r":[{"a":"x","b":1,"a":"y"},5]})", json_text::kMaxDepth,
                                     json_text::Arguments::Whole);
    EXPECT_EQ(Args("cmd", std::move(as_record->payload)).record<Outer>("r", kOuterFields, parse_outer).error(),
              "invalid args `r` for command `cmd`: duplicate field `a`");
    // Reading the list as strings must refuse its first element, which is itself a list.
    auto as_strings = json_text::read(R"({"r":[["x"]]})", json_text::kMaxDepth, json_text::Arguments::Whole);
    EXPECT_EQ(Args("cmd", std::move(as_strings->payload)).strings("r").error(),
              "invalid args `r` for command `cmd`: invalid type: sequence, expected a string");
}

// Stands in for a manager: a state the command declares and the test can inspect afterwards.
struct Counter {
    int runs = 0;
};

// What the body saw, so the test can tell that it ran and with what.
Result<Json> count_and_echo(std::shared_ptr<Counter> counter, std::string a, std::optional<int32_t> b) {
    // Counted on entry, so a refused call that never reaches the body leaves the count alone.
    ++counter->runs;
    return Json{{"a", a}, {"b", b ? Json(*b) : Json(nullptr)}};
}

TEST(CommandDeclaration, TheDeclaredInputsAreTheOnlyOnesObtainedInTheirOrder) {
    // The state is declared first, then the two arguments, in the order of the parameters of
    // count_and_echo.
    const Command cmd = command("test_echo", Mode::Sync, count_and_echo, in::state<Counter>("counter"), in::str("a"),
                                in::opt_i32("b"));
    // The keys are the arguments only, in declaration order.
    EXPECT_EQ(cmd.keys, (std::vector<const char*>{"a", "b"}));

    HeadlessApp app;
    StateRegistry states;
    // Builds new Args for each call, so a string moved out in one call is not missing in the next.
    auto call = [&](const Json& payload) {
        Args args(cmd.name, payload);
        return cmd.run(Call{args, app, states});
    };
    // States come before arguments: with both missing, the state is named.
    EXPECT_EQ(call(Json::object()).error(),
              "state not managed for field `counter` on command `test_echo`. You must call `.manage()` before using "
              "this command");
    auto counter = std::make_shared<Counter>();
    // The registry holds the same shared pointer, so the runs counted through it show up in the
    // test's own counter.
    states.manage(counter);
    // Arguments in order: with both wrong, the first is named; the body does not run.
    EXPECT_EQ(call({{"a", 1}, {"b", "x"}}).error(),
              "invalid args `a` for command `test_echo`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(call({{"a", "x"}, {"b", "x"}}).error(),
              "invalid args `b` for command `test_echo`: invalid type: string \"x\", expected i32");
    // The refusals above happened while inputs were being obtained, before the body could start.
    EXPECT_EQ(counter->runs, 0);
    // Keys outside the declaration are never looked at.
    EXPECT_EQ(*call({{"a", "x"}, {"c", "anything"}}), (Json{{"a", "x"}, {"b", nullptr}}));
    EXPECT_EQ(*call({{"a", "x"}, {"b", 7}}), (Json{{"a", "x"}, {"b", 7}}));
    // Only the two calls whose inputs were all accepted reached the body.
    EXPECT_EQ(counter->runs, 2);
}

TEST(CommandDeclaration, AStringInputIsMovedOutSoEveryTableNamesEachKeyOnce) {
    // A declared string input takes its text out of the call's document (a
    // 64 KiB text is not copied): a key declared twice would read "" the
    // second time.
    const Command cmd = command("test_echo", Mode::Sync, count_and_echo, in::state<Counter>("counter"), in::str("a"),
                                in::opt_i32("b"));
    HeadlessApp app;
    StateRegistry states;
    states.manage(std::make_shared<Counter>());
    // 70000 characters is more than 64 KiB (65536 bytes), so the text is of the size the move is
    // meant for.
    const std::string long_text(70000, 'x');
    Args args(cmd.name, Json{{"a", long_text}});
    // The move must not change or cut the text on its way through the body and back.
    EXPECT_EQ((*cmd.run(Call{args, app, states}))["a"], long_text);

    // Covers both tables, so a new command that declares a key twice fails here without a test of
    // its own.
    for (const auto* table : {&core::command_table(), &core::plugin_table()}) {
        for (const Command& c : *table) {
            std::set<std::string> seen;
            // insert gives false when the key was already in the set. The set is new for each
            // command, so different commands may share key names.
            for (const char* key : c.keys)
                EXPECT_TRUE(seen.insert(key).second) << c.name << " declares " << key << " twice";
        }
    }
}

}  // namespace
