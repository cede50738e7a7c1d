/*
 * Joins strerror's text and the number, so 2 ends "(os error 2)".
 */
#include "base/os_error.h"

#include <cstring>

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
