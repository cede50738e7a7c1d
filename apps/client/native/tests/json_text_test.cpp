// The call path's JSON text: what it reads agrees with nlohmann's parser on
// valid documents and refuses the same invalid ones, deep documents are cut
// at the limit, repeated keys are noted; what it writes is what nlohmann's
// dump writes, with ill-formed UTF-8 repaired.
#include "json_text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const kValid[] = {
    R"({})",
    R"([])",
    R"( {"a" : [1, -2, 3.5, -0.25e-3, 1E+2, true, false, null] } )",
    R"("plain")",
    R"(0)",
    R"(-0)",
    R"(18446744073709551615)",   // the largest unsigned
    R"(18446744073709551616)",   // beyond it: floating point
    R"(-9223372036854775808)",
    R"(-9223372036854775809)",
    R"({"s":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00"})",
    "{\"utf8\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}",
    R"({"nested":{"deeper":{"list":[{"k":"v"},[],{}]}}})",
    R"({"a long string":"0123456789012345678901234567890123456789 with \"quotes\" late"})",
};

const char* const kInvalid[] = {
    "",
    "{",
    R"({"a":1,})",
    R"([1,])",
    R"({"a" 1})",
    R"({a:1})",
    R"('x')",
    R"(01)",
    R"(1.)",
    R"(.5)",
    R"(-)",
    R"(1e)",
    R"(tru)",
    R"(nul)",
    R"({} {})",
    R"("unterminated)",
    "\"tab\tinside\"",
    R"("\x")",
    R"("\u12")",
    R"("\ud800\u12")",     // a bad escape after a surrogate alone
    "\"\xff\"",            // not UTF-8
    "\"\xc3\"",
    "\"\xed\xa0\x80\"",    // an encoded surrogate
    R"(1e400)",
    "/* comment */ 1",
};

TEST(JsonTextRead, AgreesWithNlohmannOnValidDocumentsAndRefusesTheRest) {
    for (const char* text : kValid) {
        SCOPED_TRACE(text);
        auto read = json_text::read(text);
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->too_deep);
        EXPECT_EQ(read->payload.value, ArgJson::parse(text));
        // The kinds of number as nlohmann tells them apart.
        EXPECT_EQ(read->payload.value.type(), ArgJson::parse(text).type());
    }
    for (const char* text : kInvalid) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json_text::read(text));
    }
}

// An escaped surrogate without its other half (a page's text cut inside an
// emoji) is no character: it reads as U+FFFD, in a document, a list of
// records kept as its text and a decoded string alike, and what follows it
// reads on its own.
TEST(JsonTextRead, ASurrogateAloneReadsAsTheReplacementCharacter) {
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        const char* escaped;
        std::string text;
    } cases[] = {
        {R"(Bob \ud83d)", "Bob " + fffd},
        {R"(\udc00)", fffd},
        {R"(\ude00\ud83d)", fffd + fffd},              // the halves in the wrong order
        {R"(\ud800\u0041)", fffd + "A"},
        {R"(\ud800\n)", fffd + "\n"},
        {R"(\ud83d\ud83d\ude00)", fffd + "\xf0\x9f\x98\x80"},  // a lone half, then a pair
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        const std::string quoted = std::string("\"") + c.escaped + "\"";
        auto read = json_text::read("{\"s\":" + quoted + "}");
        ASSERT_TRUE(read);
        EXPECT_EQ(read->payload.value["s"], c.text);
        std::string decoded;
        json_text::decode_string(quoted, decoded);
        EXPECT_EQ(decoded, c.text);
        auto list = json_text::read("{\"r\":[[" + quoted + "]]}", json_text::kMaxDepth, json_text::Arguments::Whole);
        ASSERT_TRUE(list);
        EXPECT_TRUE(json_text::is_list_text(list->payload.value["r"]));
        // What is written again is well-formed.
        EXPECT_EQ(json_text::write(Json(c.text)), Json(c.text).dump());
    }
}

// Of a request that stops being JSON, the members written before: whole
// scalars, the member cut short null.
TEST(JsonTextRead, TheLeadingMembersOfATextThatStopsBeingJson) {
    auto cut = json_text::read_leading_members(R"({"id":7,"key":"k","cmd":"c","args":{"a":[1,)");
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["id"], 7);
    EXPECT_EQ((*cut)["key"], "k");
    EXPECT_EQ((*cut)["cmd"], "c");
    auto in_string = json_text::read_leading_members(R"({"id":8,"key":"k\x"})");
    ASSERT_TRUE(in_string);
    EXPECT_EQ((*in_string)["id"], 8);
    EXPECT_TRUE((*in_string)["key"].is_null());
    for (const char* none : {"", "[1,2", "\"x", "7", " x{"}) EXPECT_FALSE(json_text::read_leading_members(none)) << none;
}

TEST(JsonTextRead, ContainersBeyondTheLimitAreLeftOutAndFlagged) {
    const auto at = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto inside = json_text::read(at(4), 4);
    ASSERT_TRUE(inside);
    EXPECT_FALSE(inside->too_deep);
    auto beyond = json_text::read(R"({"id":7,"args":)" + at(5) + "}", 4);
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->too_deep);
    EXPECT_EQ(beyond->payload.value["id"], 7);  // the shallow part is still there
    // Far beyond: read without recursion, and still checked for syntax.
    EXPECT_TRUE(json_text::read(at(200000))->too_deep);
    EXPECT_FALSE(json_text::read(std::string(200000, '[') + "1,]" + std::string(199999, ']')));
}

// A list of records among the arguments is kept as its text, checked as the
// document is: every text above inside a record, in either form, is taken
// or refused as it is inside the document, a taken list keeps its text as
// given, and a record nested past the limit is flagged alike.
TEST(JsonTextRead, AListOfRecordsKeptAsItsTextIsCheckedAsItsDocument) {
    std::vector<std::string> lists;
    for (const char* const* texts : {kValid, kInvalid}) {
        const size_t n = texts == kValid ? std::size(kValid) : std::size(kInvalid);
        for (size_t i = 0; i < n; ++i)
            for (const char* form : {"[[%]]", "[[1, %]]", "[{\"k\":%}]", "[ {\"j\":1 ,\"k\": % } , [2]]"}) {
                std::string list = form;
                list.replace(list.find('%'), 1, texts[i]);
                lists.push_back(list);
            }
    }
    for (const char* odd : {"[[1 2]]", "[[1}]", "[{\"a\":1]]", "[[1],]", "[[1]", "[[1]]]", "[{1:2}]", "[[],[{}],{}]",
                            "[[ ]]", "[ [1] [2] ]", "[[\"a\":1]]", "[{\"a\":1,}]", "[{\"a\"}]"})
        lists.push_back(odd);
    for (const auto& list : lists) {
        SCOPED_TRACE(list);
        const std::string call = "{\"r\":" + list + ",\"n\":1}";
        auto document = json_text::read(call);
        auto text = json_text::read(call, json_text::kMaxDepth, json_text::Arguments::Whole);
        ASSERT_EQ(text.has_value(), document.has_value());
        if (!text) continue;
        ASSERT_TRUE(json_text::is_list_text(text->payload.value["r"]));
        EXPECT_EQ(json_text::list_text(text->payload.value["r"]), list);
        EXPECT_EQ(text->payload.value["n"], 1);
    }
    const auto at = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
    for (int levels = 1; levels <= 4; ++levels) {
        SCOPED_TRACE(levels);
        const std::string call = "{\"r\":[" + at(levels) + "]}";
        auto document = json_text::read(call, 4);
        auto text = json_text::read(call, 4, json_text::Arguments::Whole);
        ASSERT_TRUE(document && text);
        EXPECT_EQ(text->too_deep, document->too_deep);
        EXPECT_EQ(text->too_deep, levels > 2);
    }
}

TEST(JsonTextRead, RepeatedKeysKeepTheLastValueAndAreNotedByPointer) {
    auto read = json_text::read(R"({"a":1,"a":2,"list":[{"x":0},{"x~/y":1,"x~/y":2}],"o":{"b":{"c":1,"c":[2]}}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->payload.value["a"], 2);
    EXPECT_EQ(read->payload.value["o"]["b"]["c"], ArgJson::array({2}));
    EXPECT_EQ(read->payload.repeated_keys, (std::vector<std::string>{"/a", "/list/1/x~0~1y", "/o/b/c"}));
}

TEST(JsonTextWrite, WritesWhatNlohmannDumpsAndRepairsIllFormedText) {
    for (const char* text : kValid) {
        SCOPED_TRACE(text);
        const Json doc = Json::parse(text);
        EXPECT_EQ(json_text::write(doc), doc.dump());
    }
    // Every control character, the two that need a backslash, DEL and a
    // long run around them.
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    const std::string padded = std::string(40, 'x') + all + std::string(40, 'y');
    EXPECT_EQ(json_text::write(Json(padded)), Json(padded).dump());
    // Keys keep their order and are escaped like values.
    const Json ordered = Json{{"z", 1}, {"a\"b", Json::array({nullptr, 1.5, -3})}};
    EXPECT_EQ(json_text::write(ordered), R"({"z":1,"a\"b":[null,1.5,-3]})");
    // Ill-formed UTF-8: each maximal ill-formed part becomes one U+FFFD.
    EXPECT_EQ(json_text::write(Json("a\xff" "b\xe2\x82")), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
}

}  // namespace
