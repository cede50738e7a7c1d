// The application context fixed at build time: package information, the one
// window, the permissions granted to it and the updater settings. Built once
// on a thread of its own before the event loop runs.
#pragma once

#include "host/updater.h"

#include <set>
#include <string>

namespace host {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width;
    double height;
};

// What the window's configuration says of the updater: the manifest's
// address (empty without a release server) and the public key.
struct UpdaterConfig {
    std::string endpoint;
    std::string pubkey;
};

// The name, version and identifier are app_info's (generated at build time).
struct AppContext {
    WindowConfig window;
    UpdaterConfig updater;
    // Plugin commands the window may call, by their full "plugin:" name.
    std::set<std::string> window_permissions;
    size_t asset_count;
};

AppContext build_context(const UpdaterSettings& updater);

// Runs build_context on a thread with an 8 MiB stack and waits for it. A
// failure of that thread ends the process (status 101).
AppContext build_context_on_thread(const UpdaterSettings& updater);

}  // namespace host
