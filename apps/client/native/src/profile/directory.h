// The profile directory, where the database, the identity files and the
// web view's storage live; and the start-up copy of a profile kept under an
// earlier application identifier.
#pragma once

#include "base/result.h"

#include <string>

class AppHandle;

namespace profile {

// "TARNWICK_DATA_DIR" when set (and UTF-8; empty means "."), else the
// framework's application data directory, else ".".
std::string data_dir(const AppHandle& app);
// Copies a legacy profile ("com.tarnwick.app", "com.tarnwick.desktop") into
// the default directory when that one holds no profile yet.
void migrate_legacy_bundle_data_dir(const AppHandle& app);
Result<void> copy_dir_recursive(const std::string& source, const std::string& target);
// Creates the directory and its missing parents; the profile directory
// itself is private to the user (mode 0700): made so when it is new, and
// tightened to it when it exists, is the user's own and is not a shared
// (sticky) directory.
Result<void> create_private_dir(const std::string& path);

}  // namespace profile
