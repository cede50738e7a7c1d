// Which documents may take the window full screen: the application's own page
// and the frames its content policy admits (the policy frames only the video
// player). Everything else is refused.
#pragma once

#include <QUrl>

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The "scheme://host[:port]" sources of the frame-src directive of the HTML
// shell's content policy, lower-cased; other kinds of source (keywords,
// wildcards, bare schemes) are left out, so they admit nothing here.
std::vector<std::string> policy_frame_sources(std::string_view html);

// `origin` is the origin of the document asking.
bool full_screen_allowed(const QUrl& origin, const std::vector<std::string>& frame_sources);

}  // namespace host
