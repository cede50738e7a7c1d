// Installing a verified update package: a .tar.gz of the application
// directory, unpacked into a fresh sibling of it and swapped in by renames.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>

namespace update_package {

// The most a package may unpack to: four times the largest package the
// updater fetches (a bundle of libraries compresses about threefold), and
// far more files than a bundle holds.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t(1) << 30;
inline constexpr uint64_t kMaxEntries = 100000;

// Unpacks `archive` into a new directory beside `app_dir`, refusing
// absolute paths, ".." and links that lead out, requires the file
// `executable` (a name) in it, then moves `app_dir` aside and the new
// directory into its place; a failed second rename moves the old one back.
// A package over the limits above is refused. On any failure `app_dir` is
// as it was and the new directory is gone, folders the package locked
// included.
// Returns where the old directory now is.
Result<std::string> install(const std::string& archive, const std::string& app_dir, const std::string& executable);

}  // namespace update_package
