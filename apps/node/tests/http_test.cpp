/*
 * Feeds whole and broken request heads to parse_head and checks the fields it fills in or the
 * status it gives, then checks the bytes serialize makes of the health answer. No socket is
 * involved: each test hands over one buffer and reads one result.
 */
#include "http.h"

#include <gtest/gtest.h>

using namespace node;

TEST(HttpHead, TellsUpgradesFromPlainRequests) {
    HeadResult r = parse_head("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    ASSERT_EQ(r.status, HeadStatus::Complete);
    EXPECT_TRUE(r.request.upgrade_websocket);

    // The header name is in lower case and the body follows in the same buffer: names match in
    // either case, and head_bytes must stop at the blank line, before the five bytes of "hello".
    r = parse_head("POST /admin/inject?peer=ab&device=d%201 HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello");
    ASSERT_EQ(r.status, HeadStatus::Complete);
    EXPECT_FALSE(r.request.upgrade_websocket);
    EXPECT_EQ(r.request.method, "POST");
    EXPECT_EQ(r.request.path, "/admin/inject");
    EXPECT_EQ(parse_head("GET /a%20b HTTP/1.1\r\n\r\n").request.path, "/a b");
    EXPECT_EQ(r.request.query.queryItemValue("device", QUrl::FullyDecoded), "d 1");
    EXPECT_EQ(r.request.content_length, 5);
    EXPECT_EQ(r.request.head_bytes, qsizetype(QByteArray("POST /admin/inject?peer=ab&device=d%201 HTTP/1.1\r\ncontent-length: 5\r\n\r\n").size()));
}

TEST(HttpHead, IncompleteAndInvalidHeads) {
    EXPECT_EQ(parse_head("GET /health HTTP/1.1\r\nHost: x\r\n").status, HeadStatus::Incomplete);
    // No blank line has come, yet one byte over the limit is Invalid, not Incomplete, so a caller
    // need not wait for more.
    EXPECT_EQ(parse_head(QByteArray(kMaxHeadBytes + 1, 'a')).status, HeadStatus::Invalid);
    const std::vector<QByteArray> invalid = {
        "hello\r\n\r\n",
        "GET /health SMTP\r\n\r\n",
        "GET health HTTP/1.1\r\n\r\n",
        "GET /health#top HTTP/1.1\r\n\r\n",
        "GET /health HTTP/1.1\r\nno colon here\r\n\r\n",
        "POST /admin/close HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST /admin/close HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
        "POST /admin/close HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
    };
    // The head is printed on failure, as the rows share one line.
    for (const QByteArray& head : invalid) EXPECT_EQ(parse_head(head).status, HeadStatus::Invalid) << head.toStdString();
}

TEST(HttpResponse, HealthIsReadableByTheAppPage) {
    const QByteArray text = serialize(health_response(3));
    EXPECT_TRUE(text.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(text.contains("\r\nAccess-Control-Allow-Origin: *\r\n"));
    EXPECT_TRUE(text.contains("\r\nContent-Type: application/json\r\n"));
    EXPECT_TRUE(text.endsWith("\r\n\r\n{\"nodes\":1,\"peers\":3}"));
}
