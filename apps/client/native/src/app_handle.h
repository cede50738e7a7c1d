// What commands may ask of the host framework: its directories, the native
// dialogs, desktop notifications, the file manager and the asynchronous runtime. The desktop host and the headless
// runner each provide one.
#pragma once

#include "base/result.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The name of the threads that run the asynchronous commands.
inline constexpr const char* kCommandWorker = "command-worker";

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The framework's application data directory for the identifier, if known.
    virtual std::optional<std::string> app_data_dir() const = 0;
    // The directory the application's resources are installed in, if known.
    virtual std::optional<std::string> resource_dir() const = 0;

    // Shows the native file dialog and blocks the calling worker until the
    // user answers; none when cancelled. Never called on the main thread.
    virtual std::optional<std::vector<std::string>> pick_files(bool multiple) = 0;
    virtual std::optional<std::string> pick_directory() = 0;

    // Shows a desktop notification.
    virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
    // Shows a folder (an existing one, canonical) in the desktop's file manager.
    virtual Result<void> open_folder(const std::string& dir) = 0;

    // Runs a task on the asynchronous runtime's worker pool, on a thread
    // named kCommandWorker.
    virtual void spawn(std::function<void()> task) = 0;
    // Hands a function to the main thread (the answer of an async command).
    virtual void post_to_main(std::function<void()> fn) = 0;
};
