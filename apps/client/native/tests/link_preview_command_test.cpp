#include "lib.h"
#include "link_preview/preview.h"
#include "link_preview_server.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <thread>

using namespace link_preview;
using namespace lp_test;

namespace {

std::string b64(const std::string& s) {
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(LinkPreviewCommand, BuildsThePreviewFromTheFinalPage) {
    LocalHttpServer server([](const HttpRequest& req) -> HttpReply {
        if (req.target == "/start") return redirect(302, "/articles/one");
        if (req.target == "/articles/one")
            return html(R"(<html><head><title>Ignored</title>
                <meta property="og:title" content="  A &amp; B  ">
                <meta name="description" content="About &quot;it&quot;">
                <meta property="og:image" content="img/pic.png">
                <meta property="og:site_name" content="Site">)");
        if (req.target == "/articles/img/pic.png") {
            HttpReply r;
            r.headers = {{"Content-Type", "image/png; name=a"}};
            r.body = kPng;
            return r;
        }
        return status_only(404);
    });
    auto p = fetch_preview(server.url("/start"), local_options(server.port()));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(to_json(*p).dump(), Json({{"url", server.url("/articles/one")},
                                        {"title", "A & B"},
                                        {"description", "About \"it\""},
                                        {"imageDataUrl", "data:image/png;base64," + b64(kPng)},
                                        {"siteName", "Site"}})
                                      .dump());
    for (const auto& req : server.seen()) EXPECT_EQ(req.header("user-agent"), "tarnwick-linkpreview/1.0");
}

TEST(LinkPreviewCommand, AbsentFieldsAreNull) {
    LocalHttpServer server([](const HttpRequest&) { return html("<p>nothing here</p>"); });
    auto p = fetch_preview(server.url("/"), local_options(server.port()));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(to_json(*p).dump(),
              R"({"url":")" + server.url("/") +
                  R"(","title":null,"description":null,"imageDataUrl":null,"siteName":null})");
}

struct ImageCase {
    std::string content_type;  // empty: no Content-Type header
    std::size_t size;
    // The data URL's media type, or empty for no image.
    std::string mime;
};

// Only raster images come back, and only within their size cap.
TEST(LinkPreviewCommand, InlinesRasterImagesOnly) {
    const ImageCase cases[] = {
        {"image/png", 100, "image/png"},
        {"image/png; name=a", 100, "image/png"},
        {"IMAGE/JPEG", 100, "image/jpeg"},
        {" image/webp ;q=1", 100, "image/webp"},
        {"image/gif", 100, "image/gif"},
        {"image/avif", 100, "image/avif"},
        {"image/bmp", 100, "image/bmp"},
        {"image/x-icon", 100, "image/x-icon"},
        {"image/png", PREVIEW_IMAGE_LIMIT, "image/png"},
        {"image/png", PREVIEW_IMAGE_LIMIT + 1, ""},
        {"image/svg+xml", 100, ""},
        {"image/", 100, ""},
        {"image/png\"x", 100, ""},
        {"text/html", 100, ""},
        {"", 100, ""},
    };
    std::size_t current = 0;
    LocalHttpServer server([&](const HttpRequest& req) -> HttpReply {
        const auto& c = cases[std::stoul(req.target.substr(1))];
        HttpReply r;
        if (!c.content_type.empty()) r.headers = {{"Content-Type", c.content_type}};
        r.body = std::string(c.size, 'i');
        r.piece = 65536;
        return r;
    });
    auto o = local_options(server.port());
    for (; current < std::size(cases); ++current) {
        const auto& c = cases[current];
        auto got = fetch_image_data_url(server.url("/" + std::to_string(current)), o);
        if (c.mime.empty()) {
            EXPECT_FALSE(got) << c.content_type << " " << c.size;
        } else {
            ASSERT_TRUE(got) << c.content_type << " " << c.size;
            EXPECT_EQ(*got, "data:" + c.mime + ";base64," + b64(std::string(c.size, 'i')));
        }
    }
}

TEST(LinkPreviewCommand, ImageFailuresOnlyMeanNoImage) {
    LocalHttpServer server([](const HttpRequest& req) -> HttpReply {
        if (req.target == "/missing.png") return status_only(404);
        if (req.target == "/page") {
            return html(R"(<meta property="og:title" content="Still here">)"
                        R"(<meta property="og:image" content="/missing.png">)");
        }
        return status_only(404);
    });
    auto o = local_options(server.port());
    auto p = fetch_preview(server.url("/page"), o);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->title, "Still here");
    EXPECT_FALSE(p->image_data_url);
    for (const char* url : {"ftp://127.0.0.1/a.png", "http://10.0.0.1/a.png", "http://[::1]/a.png", "not a url",
                            "data:image/png;base64,AAAA"})
        EXPECT_FALSE(fetch_image_data_url(url, o)) << url;
}

TEST(LinkPreviewCommand, PageMustBeHtml) {
    LocalHttpServer server([](const HttpRequest& req) {
        HttpReply r = html("<title>t</title>");
        r.headers.clear();
        std::string type = req.target.substr(1);
        for (auto& ch : type)
            if (ch == '_') ch = ' ';
        if (type != "none") r.headers = {{"Content-Type", type}};
        return r;
    });
    auto o = local_options(server.port());
    // Media types compare without regard to case.
    for (const char* ok : {"text/html", "text/html;_charset=utf-8", "application/xhtml+xml", "TEXT/HTML",
                           "Application/XHTML+XML;_charset=UTF-8"}) {
        auto p = fetch_preview(server.url(std::string("/") + ok), o);
        EXPECT_TRUE(p) << ok << ": " << (p ? "" : p.error());
        if (p) {
            EXPECT_EQ(p->title, "t");
        }
    }
    for (const char* bad : {"none", "text/plain", "application/json", "image/png"})
        EXPECT_EQ(fetch_preview(server.url(std::string("/") + bad), o).error(), "not an html page") << bad;
}

TEST(LinkPreviewCommand, InvalidUtf8PageStillParses) {
    LocalHttpServer server([](const HttpRequest&) { return html("<title>bad \xff\xfe byte</title>"); });
    auto p = fetch_preview(server.url("/"), local_options(server.port()));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->title, "bad \xef\xbf\xbd\xef\xbf\xbd byte");
}

TEST(LinkPreviewCommand, RefusesBadUrlsAndPassesFetchErrors) {
    LocalHttpServer server([](const HttpRequest&) { return status_only(404); });
    auto o = local_options(server.port());
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid url"},
        {"not a url", "invalid url"},
        {"/relative/path", "invalid url"},
        {"http://exa mple.com/", "invalid url"},
        {"ftp://example.test/", "unsupported scheme"},
        {"file:///etc/passwd", "unsupported scheme"},
        {"ws://example.test/", "unsupported scheme"},
        // Schemes without a host, which the parser does not take as a URL.
        {"javascript:alert(1)", "unsupported scheme"},
        {"JavaScript:void(0)", "unsupported scheme"},
        {"mailto:someone@example.test", "unsupported scheme"},
        {"data:text/html,<b>x</b>", "unsupported scheme"},
        {"tel:+15550100", "unsupported scheme"},
        {"about:blank", "unsupported scheme"},
        {"x-app.v2+ext:thing", "unsupported scheme"},
        // No scheme at all.
        {"1http:example.test", "invalid url"},
        {":no-scheme", "invalid url"},
        {"http:", "invalid url"},
        {"https:", "invalid url"},
        {"http://example.test:8080/", "non-standard port"},
        {"http://10.0.0.1/", "blocked address"},
        {server.url("/gone"), "http status 404"},
    };
    for (const auto& [url, error] : cases) EXPECT_EQ(fetch_preview(url, o).error(), error) << url;
}

// At most four previews are fetched at once; the others wait their turn.
TEST(LinkPreviewCommand, FourPreviewsAtOnce) {
    LocalHttpServer server([](const HttpRequest&) {
        HttpReply r = html("<title>slow</title>");
        r.delay = std::chrono::milliseconds(300);
        return r;
    });
    auto o = local_options(server.port());
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 7; ++i)
        callers.emplace_back([&] {
            if (fetch_preview(server.url("/"), o)) ++ok;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok, 7);
    EXPECT_EQ(server.requests(), 7);
    EXPECT_LE(server.max_concurrent(), 4);
    EXPECT_GE(server.max_concurrent(), 2);
}

// Through the dispatcher, with the production policy.
TEST(LinkPreviewCommand, CommandIsAsyncAndRefusesThisMachine) {
    const Command* cmd = core::find_command("fetch_link_preview");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->mode, Mode::Async);
    testing_support::TestApp app;
    EXPECT_EQ(app.err("fetch_link_preview", {{"url", "http://127.0.0.1/"}}), "blocked address");
    EXPECT_EQ(app.err("fetch_link_preview", {{"url", "http://[::1]/"}}), "blocked address");
    EXPECT_EQ(app.err("fetch_link_preview", {{"url", "http://localhost/"}}), "blocked address");
    EXPECT_EQ(app.err("fetch_link_preview", {{"url", "http://user:pw@192.168.1.1/"}}), "blocked address");
    EXPECT_EQ(app.err("fetch_link_preview", {{"url", "nope"}}), "invalid url");
    EXPECT_EQ(app.err("fetch_link_preview", Json::object()),
              "invalid args `url` for command `fetch_link_preview`: command fetch_link_preview missing required key url");
}

}  // namespace
