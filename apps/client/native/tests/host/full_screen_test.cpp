// Full screen: the application's page and the frame sources of its content
// policy may ask for it; no other document.
#include "host/full_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string shell(const std::string& policy) {
    return "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"" + policy +
           "\" /><title>t</title></head></html>";
}

using Sources = std::vector<std::string>;

TEST(FullScreen, TakesTheOriginsAmongThePolicysFrameSources) {
    const std::vector<std::pair<std::string, Sources>> cases = {
        {shell("default-src 'self'; frame-src https://www.youtube-nocookie.com; media-src 'self'"),
         {"https://www.youtube-nocookie.com"}},
        // The last directive, keywords and wildcards beside the origins, a port, upper case.
        {shell("default-src 'self'; frame-src 'self' https://A.example:8443 *.example.org https: https://b.example/path"),
         {"https://a.example:8443"}},
        {shell("default-src 'self'; img-src 'self' https://img.example"), {}},
        {"", {}},
    };
    for (const auto& [html, expected] : cases) EXPECT_EQ(host::policy_frame_sources(html), expected) << html;
}

TEST(FullScreen, AllowsThePageAndTheFramedPlayerOnly) {
    const Sources sources = {"https://www.youtube-nocookie.com"};
    const std::vector<std::pair<const char*, bool>> cases = {
        {"tarnwick://localhost", true},
        {"tarnwick://localhost/", true},
        {"https://www.youtube-nocookie.com/", true},
        {"https://www.youtube-nocookie.com", true},
        // Another host, another scheme or port of the same host, another app-like origin.
        {"https://www.youtube.com/", false},
        {"http://www.youtube-nocookie.com/", false},
        {"https://www.youtube-nocookie.com:8443/", false},
        {"https://evil.example/", false},
        {"tarnwick://elsewhere/", false},
        {"", false},
    };
    for (const auto& [origin, allowed] : cases)
        EXPECT_EQ(host::full_screen_allowed(QUrl(QString::fromUtf8(origin)), sources), allowed) << origin;
    EXPECT_FALSE(host::full_screen_allowed(QUrl("https://www.youtube-nocookie.com/"), {}));
}

}  // namespace
