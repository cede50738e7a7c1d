#include "link_preview/fetch.h"
#include "link_preview_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace link_preview;
using namespace lp_test;
using ::testing::HasSubstr;

namespace {

Result<GuardedResponse> fetch(const std::string& url, std::size_t cap,
                                                  const FetchOptions& options) {
    auto u = Url::parse(url);
    if (!u) return fail(std::string("test url did not parse: ") + url);
    return fetch_guarded(*u, cap, options);
}

constexpr std::size_t kCap = 524'288;

TEST(LinkPreviewFetch, SendsOneGetWithTheUserAgentAndNoCredentials) {
    LocalHttpServer server([](const HttpRequest&) { return html("<p>hi</p>"); });
    auto r = fetch("http://someone:secret@127.0.0.1:" + std::to_string(server.port()) + "/page?q=1",
                   kCap, local_options(server.port()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "<p>hi</p>");
    EXPECT_EQ(r->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r->final_url, server.url("/page?q=1"));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/page?q=1");
    EXPECT_EQ(seen[0].header("user-agent"), "tarnwick-linkpreview/1.0");
    EXPECT_FALSE(seen[0].has_header("authorization"));
    EXPECT_FALSE(seen[0].has_header("proxy-authorization"));
}

// site.test exists only in the test resolver: the client can reach it only
// through the pinned addresses.
TEST(LinkPreviewFetch, ConnectsToTheVettedAddressesOfAName) {
    LocalHttpServer server([](const HttpRequest&) { return html("pinned"); });
    const std::string port = std::to_string(server.port());
    auto r = fetch("http://site.test:" + port + "/", kCap, local_options(server.port()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "pinned");
    EXPECT_EQ(server.seen().at(0).header("host"), "site.test:" + port);
}

TEST(LinkPreviewFetch, VetsNamesBeforeConnecting) {
    LocalHttpServer server([](const HttpRequest&) { return html("never"); });
    const std::string port = std::to_string(server.port());
    auto o = local_options(server.port());
    EXPECT_EQ(fetch("http://mixed.test:" + port + "/", kCap, o).error(), "blocked address");
    EXPECT_EQ(fetch("http://empty.test:" + port + "/", kCap, o).error(), "host did not resolve");
    EXPECT_EQ(fetch("http://nowhere.test:" + port + "/", kCap, o).error(), "dns failed: Name or service not known");
    EXPECT_EQ(server.requests(), 0);
}

// The production policy refuses this machine outright, before any connection.
TEST(LinkPreviewFetch, RealPolicyRefusesLocalAddressesWithoutConnecting) {
    LocalHttpServer server([](const HttpRequest&) { return html("never"); });
    const std::string port = std::to_string(server.port());
    FetchOptions o = default_fetch_options();
    o.policy.ports = {80, 443, server.port()};
    for (const std::string host : {"127.0.0.1", "[::1]", "[::ffff:127.0.0.1]", "[::ffff:10.0.0.1]",
                                   "[64:ff9b::c0a8:1]", "0.0.0.0", "2130706433", "0x7f.1", "198.18.0.1",
                                   "[2002:c0a8:101::]", "[2002:7f00:1::]", "169.254.169.254", "[fe80::1]"}) {
        EXPECT_EQ(fetch("http://" + host + ":" + port + "/", kCap, o).error(), "blocked address") << host;
    }
    EXPECT_EQ(fetch("http://localhost:" + port + "/", kCap, o).error(), "blocked address");
    EXPECT_EQ(server.requests(), 0);
}

TEST(LinkPreviewFetch, ChecksSchemeAndPortFirst) {
    auto o = local_options(1);  // the test resolver: no name reaches the network
    o.policy.ports = {80, 443};
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"ftp://example.test/", "unsupported scheme"},
        {"file:///etc/passwd", "unsupported scheme"},
        {"gopher://example.test/", "unsupported scheme"},
        {"http://example.test:8080/", "non-standard port"},
        {"https://example.test:8443/", "non-standard port"},
        {"http://example.test:0/", "non-standard port"},
        // Either standard port passes for either scheme.
        {"https://example.test:80/", "dns failed: Name or service not known"},
        {"http://example.test:443/", "dns failed: Name or service not known"},
        {"http://10.0.0.1:443/", "blocked address"},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(c.url, kCap, o).error(), c.error) << c.url;
}

struct RedirectCase {
    const char* path;
    // Expected final path, or the error text when `fails`.
    std::string expected;
    bool fails;
    int requests;
};

TEST(LinkPreviewFetch, FollowsRedirectsByHandAndVetsEveryHop) {
    std::string base;
    LocalHttpServer server([&base](const HttpRequest& req) -> HttpReply {
        const std::string& t = req.target;
        if (t.starts_with("/chain/")) {
            int n = std::stoi(t.substr(7));
            if (n == 0) return html("end of chain");
            return redirect(302, "/chain/" + std::to_string(n - 1));
        }
        if (t == "/a/b/c?x=0") return redirect(301, "d?x=1");
        if (t == "/a/b/d?x=1") return html("relative");
        if (t == "/a/b/slash") return redirect(303, "/top?y=2");
        if (t == "/top?y=2") return html("rooted");
        if (t == "/absolute") return redirect(307, base + "/landing");
        if (t == "/landing") return html("absolute");
        if (t == "/with-userinfo") return redirect(308, "http://u:p@" + base.substr(7) + "/landing");
        if (t == "/multiple-choices") return redirect(300, "/landing");
        if (t == "/not-modified") return redirect(304, "/landing");
        if (t == "/no-location") return status_only(302);
        if (t == "/no-location-304") return status_only(304);
        if (t == "/non-ascii-location") return redirect(302, "/caf\xc3\xa9");
        if (t == "/to-link-local") return redirect(302, "http://169.254.1.1/");
        if (t == "/to-ipv6-loopback") return redirect(302, "http://[::1]:" + base.substr(base.rfind(':') + 1) + "/");
        if (t == "/to-private-name") return redirect(302, "http://mixed.test" + base.substr(base.rfind(':')) + "/");
        if (t == "/to-ftp") return redirect(302, "ftp://127.0.0.1/file");
        if (t == "/to-mailto") return redirect(302, "mailto:someone@example.test");
        if (t == "/to-javascript") return redirect(302, "javascript:alert(1)");
        if (t == "/to-8080") return redirect(302, "http://127.0.0.1:8080/");
        if (t == "/bad-location") return redirect(302, "http://[::1/");
        if (t == "/redirect-with-body") {
            HttpReply r = redirect(302, "/landing");
            r.body = std::string(100'000, 'x');
            return r;
        }
        HttpReply r;
        r.status = 404;
        return r;
    });
    base = server.url("");
    std::string bad_location_error;
    ASSERT_FALSE(Url::parse("http://[::1/", &bad_location_error));

    const RedirectCase cases[] = {
        {"/chain/4", "/chain/0", false, 5},
        {"/chain/5", "too many redirects", true, 5},
        {"/a/b/c?x=0", "/a/b/d?x=1", false, 2},
        {"/a/b/slash", "/top?y=2", false, 2},
        {"/absolute", "/landing", false, 2},
        {"/with-userinfo", "/landing", false, 2},
        {"/multiple-choices", "/landing", false, 2},
        {"/not-modified", "/landing", false, 2},
        {"/redirect-with-body", "/landing", false, 2},
        {"/no-location", "redirect without location", true, 1},
        {"/no-location-304", "redirect without location", true, 1},
        {"/non-ascii-location", "redirect without location", true, 1},
        {"/to-link-local", "blocked address", true, 1},
        {"/to-ipv6-loopback", "blocked address", true, 1},
        {"/to-private-name", "blocked address", true, 1},
        {"/to-ftp", "unsupported scheme", true, 1},
        {"/to-mailto", "unsupported scheme", true, 1},
        {"/to-javascript", "unsupported scheme", true, 1},
        {"/to-8080", "non-standard port", true, 1},
        {"/bad-location", bad_location_error, true, 1},
    };
    auto o = local_options(server.port());
    int before = 0;
    for (const auto& c : cases) {
        auto r = fetch(server.url(c.path), kCap, o);
        if (c.fails) {
            EXPECT_FALSE(r) << c.path;
            if (!r) {
                EXPECT_EQ(r.error(), c.expected) << c.path;
            }
        } else {
            EXPECT_TRUE(r) << c.path << ": " << r.error();
            if (r) {
                EXPECT_EQ(r->final_url, server.url(c.expected)) << c.path;
            }
        }
        EXPECT_EQ(server.requests() - before, c.requests) << c.path;
        before = server.requests();
    }
    for (const auto& req : server.seen()) EXPECT_FALSE(req.has_header("authorization")) << req.target;
}

TEST(LinkPreviewFetch, OnlyTwoHundredsAreAnswers) {
    LocalHttpServer server([](const HttpRequest& req) {
        HttpReply r;
        r.status = std::stoi(req.target.substr(1));
        if (r.status != 204) r.body = "status body";
        return r;
    });
    auto o = local_options(server.port());
    EXPECT_EQ(fetch(server.url("/404"), kCap, o).error(), "http status 404");
    EXPECT_EQ(fetch(server.url("/500"), kCap, o).error(), "http status 500");
    EXPECT_EQ(fetch(server.url("/403"), kCap, o).error(), "http status 403");
    auto created = fetch(server.url("/201"), kCap, o);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->body, "status body");
    auto no_content = fetch(server.url("/204"), kCap, o);
    ASSERT_TRUE(no_content) << no_content.error();
}

TEST(LinkPreviewFetch, BodyIsCutOffAboveTheCap) {
    LocalHttpServer server([](const HttpRequest& req) {
        // /SIZE/MODE: MODE "length" sends Content-Length, "close" only closes.
        auto slash = req.target.find('/', 1);
        HttpReply r = html(std::string(std::stoul(req.target.substr(1, slash - 1)), 'a'));
        r.content_length = req.target.substr(slash + 1) == "length";
        r.piece = 16384;
        return r;
    });
    auto o = local_options(server.port());
    for (const std::string mode : {"length", "close"}) {
        auto at = fetch(server.url("/524288/" + mode), kCap, o);
        ASSERT_TRUE(at) << mode << ": " << at.error();
        EXPECT_EQ(at->body.size(), kCap) << mode;
        EXPECT_EQ(fetch(server.url("/524289/" + mode), kCap, o).error(), "response too large") << mode;
        EXPECT_EQ(fetch(server.url("/2000000/" + mode), kCap, o).error(), "response too large") << mode;
    }
    EXPECT_EQ(fetch(server.url("/11/length"), 10, o).error(), "response too large");
    auto empty = fetch(server.url("/0/length"), 0, o);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->body, "");
}

TEST(LinkPreviewFetch, ContentTypeIsTakenAsWrittenOrEmpty) {
    LocalHttpServer server([](const HttpRequest& req) {
        HttpReply r;
        r.body = "x";
        if (req.target == "/upper") r.headers = {{"content-TYPE", "TEXT/HTML; Charset=UTF-8"}};
        if (req.target == "/tab") r.headers = {{"Content-Type", "text/html;\tcharset=utf-8"}};
        if (req.target == "/non-ascii") r.headers = {{"Content-Type", "text/html; charset=\xc3\xa9"}};
        if (req.target == "/two") r.headers = {{"Content-Type", "image/png"}, {"Content-Type", "text/html"}};
        return r;
    });
    auto o = local_options(server.port());
    auto type_of = [&](const char* path) {
        auto r = fetch(server.url(path), kCap, o);
        return r ? r->content_type : "error: " + r.error();
    };
    EXPECT_EQ(type_of("/none"), "");
    EXPECT_EQ(type_of("/upper"), "TEXT/HTML; Charset=UTF-8");
    EXPECT_EQ(type_of("/tab"), "text/html;\tcharset=utf-8");
    EXPECT_EQ(type_of("/non-ascii"), "");
    EXPECT_EQ(type_of("/two"), "image/png");
}

// A site that stops sending, or sends too slowly, ends the hop; the error is
// the HTTP client's own text.
TEST(LinkPreviewFetch, SlowResponsesEnd) {
    LocalHttpServer server([](const HttpRequest& req) {
        HttpReply r = html(std::string(8000, 'z'));
        if (req.target == "/silent") r.delay = 8s;
        if (req.target == "/stalls") r.stall = 8s;
        if (req.target == "/dribbles") r.piece = 50, r.gap = 250ms;
        return r;
    });
    auto o = local_options(server.port());
    for (const char* path : {"/silent", "/stalls", "/dribbles"}) {
        auto r = fetch(server.url(path), kCap, o);
        ASSERT_FALSE(r) << path;
        EXPECT_THAT(r.error(), HasSubstr("Operation")) << path;
    }
}

// The hop limit holds even for a steady stream above the low-speed floor.
TEST(LinkPreviewFetch, EachHopHasATimeLimit) {
    LocalHttpServer steady([](const HttpRequest&) {
        HttpReply r = html(std::string(20000, 'z'));
        r.piece = 1000;
        r.gap = 200ms;
        return r;
    });
    auto o = local_options(steady.port());
    o.timeouts.hop = std::chrono::milliseconds(1500);
    o.timeouts.low_speed_time = std::chrono::seconds(5);
    auto r = fetch(steady.url("/"), kCap, o);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("timed out"));
}

TEST(LinkPreviewFetch, ConnectionFailuresPassTheClientText) {
    unsigned port;
    {
        LocalHttpServer gone([](const HttpRequest&) { return html(""); });
        port = gone.port();
    }
    auto r = fetch("http://127.0.0.1:" + std::to_string(port) + "/", kCap, local_options(port));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("connect"));
}

}  // namespace
