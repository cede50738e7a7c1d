// The profile directory and the start-up copy of a profile kept under an
// earlier application identifier.
#pragma once

#include <expected>
#include <string>

class AppHandle;

namespace storage {
inline constexpr const char* kIdentifier = "com.tarnwick.client";

std::string data_dir(const AppHandle& app);
void migrate_legacy_bundle_data_dir(const AppHandle& app);
std::expected<void, std::string> copy_dir_recursive(const std::string& source, const std::string& target);
// Creates the directory and its missing parents; the profile directory
// itself is made private to the user (mode 0700) when it is new.
std::expected<void, std::string> create_private_dir(const std::string& path);
}  // namespace storage
