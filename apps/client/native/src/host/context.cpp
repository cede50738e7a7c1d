/*
 * Fills in the application context from build-time constants and the updater settings, either
 * directly or on a thread with a fixed stack size. The threaded form shares one ThreadResult with
 * its worker, waits for the worker to end and only then reads the context. Failure to start the
 * thread or to build the context ends the process, so a caller that gets a value back has a
 * complete one.
 */
#include "host/context.h"

#include "app_info.h"
#include "host/assets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>

namespace host {

AppContext build_context(const UpdaterSettings& updater) {
    AppContext c;
    c.window = WindowConfig{"main", "index.html", app_info::kName, 768.0, 600.0};
    // The manifest path is appended as it stands, with no separator added. An empty server leaves
    // the endpoint empty rather than a bare path.
    c.updater = UpdaterConfig{updater.server.empty() ? "" : updater.server + kManifestPath, updater.pubkey};
    c.window_permissions = {
        // core default
        "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
        "plugin:app|version", "plugin:app|name", "plugin:app|identifier",
        "plugin:window|title", "plugin:window|inner_size", "plugin:window|outer_size",
        "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|is_focused",
        "plugin:window|is_visible", "plugin:window|is_maximized", "plugin:window|is_minimized",
        // notification default
        "plugin:notification|notify", "plugin:notification|is_permission_granted",
        "plugin:notification|request_permission",
        // updater default
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install",
        // process: restart only, never exit
        "plugin:process|restart",
    };
    c.asset_count = kAssetCount;
    return c;
}

namespace {
struct ThreadResult {
    const UpdaterSettings* updater;
    AppContext context;
    bool ok = false;
};

void* context_thread(void* arg) {
    auto* result = static_cast<ThreadResult*>(arg);
    // An exception leaving a thread's start function would terminate the process, so it is caught
    // here and handed to the waiting thread as a flag.
    try {
        result->context = build_context(*result->updater);
        result->ok = true;
    } catch (...) {
        result->ok = false;
    }
    return nullptr;
}
}  // namespace

AppContext build_context_on_thread(const UpdaterSettings& updater) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    // Lives on this function's stack, which is sound only because the thread is joined before the
    // function returns.
    ThreadResult result{&updater, {}, false};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread, &result);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread functions return the error number instead of setting errno, so rc itself is
        // turned into text.
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::abort();
    }
    pthread_setname_np(thread, "tarnwick-context");
    pthread_join(thread, nullptr);
    // The join has ended the worker, so the flag and context can be read without a lock.
    if (!result.ok) {
        std::fputs("the generated application context panicked during creation\n", stderr);
        std::exit(101);
    }
    return result.context;
}

}  // namespace host
