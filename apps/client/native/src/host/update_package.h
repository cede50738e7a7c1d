// Installing a verified update package: a .tar.gz of the application
// directory, unpacked into a fresh sibling of it and swapped in by renames.
#pragma once

#include "base/result.h"

#include <string>

namespace update_package {

// Unpacks `archive` into a new directory beside `app_dir`, refusing
// absolute paths, ".." and links that lead out, requires the file
// `executable` (a name) in it, then moves `app_dir` aside and the new
// directory into its place; a failed second rename moves the old one back.
// On any failure `app_dir` is as it was and the new directory is gone.
// Returns where the old directory now is.
Result<std::string> install(const std::string& archive, const std::string& app_dir, const std::string& executable);

}  // namespace update_package
