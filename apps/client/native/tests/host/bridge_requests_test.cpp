// What the host makes of the requests it takes from the bridge's relay: the
// pairs in their order, a chunk only where one came, and nothing of an entry
// the relay would never hand over.
#include "host/bridge_requests.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include <string>
#include <vector>

namespace {

// "text" or "text|chunk" for each request read.
std::vector<std::string> shown(const QVariant& taken) {
    std::vector<std::string> out;
    for (const auto& r : host::read_taken_requests(taken))
        out.push_back(r.text.toStdString() + (r.chunk ? "|" + r.chunk->toStdString() : ""));
    return out;
}

QVariantList pair(QVariant text, QVariant chunk) { return QVariantList{std::move(text), std::move(chunk)}; }

TEST(BridgeRequests, TakesThePairsInOrderAndLeavesOutAnyOtherShape) {
    const QVariantList taken = {
        pair(QStringLiteral("{\"id\":1,\"cmd\":\"a \\\"b\\\"\"}"), QVariant()),
        pair(QStringLiteral("{\"id\":2}"), QStringLiteral("QUJD")),
        pair(QStringLiteral("{\"id\":3}"), QStringLiteral("")),
        // Shapes the relay never hands over.
        QVariant(QStringLiteral("{\"id\":4}")),
        QVariantList{QStringLiteral("{\"id\":5}")},
        QVariantList{QStringLiteral("{\"id\":6}"), QVariant(), QVariant()},
        pair(7, QVariant()),
        pair(QStringLiteral("{\"id\":8}"), 8),
        pair(QStringLiteral("{\"id\":9}"), QVariantMap{{"k", 1}}),
        pair(QStringLiteral("{\"id\":10,\"ok\":\"caf\u00e9 \u20ac\"}"), QVariant()),
    };
    EXPECT_EQ(shown(taken), (std::vector<std::string>{"{\"id\":1,\"cmd\":\"a \\\"b\\\"\"}", "{\"id\":2}|QUJD", "{\"id\":3}|",
                                                      "{\"id\":10,\"ok\":\"caf\xc3\xa9 \xe2\x82\xac\"}"}));
}

TEST(BridgeRequests, NothingComesOfAResultThatIsNotAList) {
    for (const QVariant& taken : {QVariant(), QVariant(QStringLiteral("{\"id\":1}")), QVariant(QVariantMap{{"0", 1}}), QVariant(1)})
        EXPECT_TRUE(host::read_taken_requests(taken).empty()) << taken.typeName();
}

}  // namespace
