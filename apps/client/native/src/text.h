// Small text helpers shared by the native modules.
#pragma once

#include <string>
#include <string_view>

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// The operating system's text for an errno value, as "Text (os error N)".
std::string os_error(int err);
