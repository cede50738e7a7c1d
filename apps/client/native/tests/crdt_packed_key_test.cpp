// The packed primary keys the CRDT extension merges by and the change
// apply's scope reads message ids with: one encoding per key, so that no
// two texts of a key reach one row.
#include "crdt/packed_key.h"
#include "db/sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using crdt::Value;

Value integer(int64_t n) {
    Value v;
    v.type = crdt::kInteger;
    v.i = n;
    return v;
}
Value real(double d) {
    Value v;
    v.type = crdt::kFloat;
    v.r = d;
    return v;
}
Value blob(std::string b) {
    Value v = Value::text(std::move(b));
    v.type = crdt::kBlob;
    return v;
}

bool same(const Value& a, const Value& b) {
    if (a.type != b.type) return false;
    if (a.type == crdt::kInteger) return a.i == b.i;
    if (a.type == crdt::kFloat) return std::memcmp(&a.r, &b.r, sizeof a.r) == 0;
    return a.bytes == b.bytes;
}

TEST(CrdtPackedKey, EveryKeyRoundTripsAndEveryOtherEncodingOfItIsRefused) {
    std::mt19937_64 rng(7);
    const int64_t edges[] = {0, 1, -1, 127, 128, -128, -129, 32767, 32768, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    std::vector<std::vector<Value>> keys = {{Value{}}, {Value::text("")}, {real(NAN)}, {real(-0.0)}};
    for (int64_t n : edges) keys.push_back({integer(n)});
    for (size_t len : {1u, 255u, 256u, 70000u}) keys.push_back({Value::text(std::string(len, 'x')), blob(std::string(len, '\0'))});
    for (int k = 0; k < 200; ++k) {
        std::vector<Value> key;
        for (int c = 0, n = 1 + static_cast<int>(rng() % 3); c < n; ++c) {
            switch (rng() % 4) {
                case 0: key.push_back(integer(static_cast<int64_t>(rng()) >> (rng() % 64))); break;
                case 1: key.push_back(real(static_cast<double>(rng()) / 3)); break;
                case 2: key.push_back(Value::text(std::string(rng() % 300, 'a'))); break;
                default: key.push_back(blob(std::string(rng() % 40, '\x01')));
            }
        }
        keys.push_back(key);
    }
    for (const auto& key : keys) {
        const std::string packed = crdt::pack_key(key);
        auto back = crdt::unpack_key(packed);
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(back->size(), key.size());
        for (size_t c = 0; c < key.size(); ++c) EXPECT_TRUE(same((*back)[c], key[c]));
        // Any byte more, any byte less: no key.
        EXPECT_FALSE(crdt::unpack_key(packed + '\0').has_value());
        EXPECT_FALSE(crdt::unpack_key(packed.substr(0, packed.size() - 1)).has_value());
    }
}

// The same value with a wider field than it needs names no row.
TEST(CrdtPackedKey, WiderFieldsThanNeededAreRefused) {
    const std::string id = "abc";
    EXPECT_TRUE(crdt::unpack_key(std::string("\x01\x0b\x03", 3) + id).has_value());
    for (int width = 2; width <= 8; ++width) {
        std::string text = "\x01";
        text.push_back(static_cast<char>((width << 3) | crdt::kText));
        text.append(static_cast<size_t>(width - 1), '\0');
        text.push_back(3);
        EXPECT_FALSE(crdt::unpack_key(text + id).has_value()) << "text length in " << width << " bytes";
        std::string number = "\x01";
        number.push_back(static_cast<char>((width << 3) | crdt::kInteger));
        number.append(static_cast<size_t>(width - 1), '\0');
        number.push_back(5);
        EXPECT_FALSE(crdt::unpack_key(number).has_value()) << "integer in " << width << " bytes";
    }
    EXPECT_FALSE(crdt::unpack_key(std::string("\x01\x09\xff\xff", 4)).has_value());  // -1 in two bytes
    EXPECT_FALSE(crdt::unpack_key(std::string("\x01\x0d", 2)).has_value());           // NULL with a width
    EXPECT_FALSE(crdt::unpack_key(std::string("\x01\x22\0\0\0\0", 6)).has_value());   // REAL in 4 bytes
    EXPECT_FALSE(crdt::unpack_key(std::string("\x01\x0b", 2)).has_value());
    EXPECT_FALSE(crdt::unpack_key("").has_value());
}

TEST(CrdtPackedKey, MessageIdsOfKeys) {
    using db::sync::message_id_of_pk;
    const std::string id = "01HZX3K4Q9ABCDEFGHJK000001";
    std::string hex_id;
    for (unsigned char ch : id) {
        static const char* digits = "0123456789ABCDEF";
        hex_id += digits[ch >> 4];
        hex_id += digits[ch & 15];
    }
    struct Case {
        std::string pk;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"X'010B1A" + hex_id + "'", id},
        {"X'010b03616263'", "abc"},
        {"x'010B03616263'", "abc"},  // as the extension reads it
        {"X'010B00'", ""},
        {"X'0113001A" + hex_id + "'", std::nullopt},            // a two-byte length
        {"X'011B00001A" + hex_id + "'", std::nullopt},          // a three-byte length
        {"X'01430000000000001A" + hex_id + "'", std::nullopt},  // an eight-byte length
        {"X'010B1A" + hex_id + "00'", std::nullopt},            // trailing bytes
        {"X'010B1B" + hex_id + "'", std::nullopt},              // a length past the end
        {"X'010C1A" + hex_id + "'", std::nullopt},              // a blob
        {"X'010907'", std::nullopt},                            // an integer
        {"X'020B03616263090107'", std::nullopt},                // two columns
        {"X'020B03616263'", std::nullopt},                      // two columns announced, one there
        {"X'000B03616263'", std::nullopt},
        {"X'010B'", std::nullopt},
        {"X'010B03FF'", std::nullopt},
        {"X'010B01FF'", std::nullopt},  // not UTF-8
        {"'" + id + "'", std::nullopt},  // a quoted text: the extension takes no such key
        {"'it''s'", std::nullopt},
        {"''", std::nullopt},
        {"X'010B03ZZ'", std::nullopt},
        {"X'010B0361626'", std::nullopt},
        {"X''", std::nullopt},
        {id, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(message_id_of_pk(c.pk), c.id) << c.pk;
}

}  // namespace
