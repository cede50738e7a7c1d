// The operating system's text for an errno value.
#pragma once

#include <string>

// "Text (os error N)".
std::string os_error(int err);
