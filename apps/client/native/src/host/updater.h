// The self-updater: reads the release manifest from the build's release
// server, keeps the newer entry for this platform, downloads its package
// beside the application directory, checks its minisign signature and
// installs it. The page never names an address: it can only ask to install
// what the last check found.
#pragma once

#include "base/result.h"
#include "command.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Fixed at build time (one source file per program: updater_settings.cpp).
struct UpdaterSettings {
    std::string server;   // https address of the release server; empty: not configured
    std::string pubkey;   // base64 of a minisign public-key file; empty: not configured
    std::string ca_file;  // tests only: certificates that replace the system trust store
};

inline constexpr const char* kManifestPath = "/releases/latest.json";
inline constexpr const char* kPlatform = "linux-x86_64";
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 256 * 1024 * 1024;

struct UpdateEntry {
    std::string version;
    std::string url;
    std::string signature;
    Json date;  // the manifest's "pub_date", or null
    Json body;  // its "notes", or null
};

// "1.2.3" with an optional pre-release and build part (and a leading "v"):
// whether `a` is newer than `b`; an error names a text that is no version.
Result<bool> is_newer_version(const std::string& a, const std::string& b);

// A release is signed with its version in the trusted comment
// ("tarnwick <version>", minisign -t), which the manifest cannot change: the
// version there must be the manifest's, word for word, and newer than
// `current`, so a validly signed older package is never installed under a
// manifest that names a newer version.
inline constexpr std::string_view kSignedVersionPrefix = "tarnwick ";
Result<void> check_signed_version(const std::string& trusted_comment, const std::string& manifest_version,
                                  const std::string& current);

// The entry of the manifest text for this platform, or none when its
// version is not newer than `current`.
Result<std::optional<UpdateEntry>> read_manifest(const std::string& text, const std::string& current);

// Where the running program lives: its directory and its file name.
struct InstallTarget {
    std::string app_dir;
    std::string executable;
};

class Updater {
public:
    Updater(UpdaterSettings settings, std::string current_version, InstallTarget target);

    // {version, currentVersion, date, body} of a newer release, or null.
    Result<Json> check();
    // Fetches and verifies the package of the entry the last check kept.
    Result<Json> download();
    // Installs the package the last download verified.
    Result<Json> install();
    Result<Json> download_and_install();

private:
    Result<void> configured() const;
    std::string user_agent() const;
    // One operation at a time: a second one is refused, never queued.
    struct Busy;

    UpdaterSettings settings_;
    std::string current_;
    InstallTarget target_;
    std::atomic<bool> busy_{false};
    std::mutex mu_;  // guards the three below
    std::optional<UpdateEntry> pending_;
    std::string downloaded_;  // the verified package, until installed
    bool installed_ = false;
};

}  // namespace host
