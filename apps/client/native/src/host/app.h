// The desktop host: the event loop, the window, the web profile, the bridge
// and the asynchronous runtime, around the native core.
#pragma once

#include "app_handle.h"
#include "host/context.h"
#include "host/updater.h"
#include "state_registry.h"

namespace host {

class DesktopApp : public AppHandle {
public:
    explicit DesktopApp(AppContext context) : context_(std::move(context)) {}

    std::optional<std::string> app_data_dir() const override;
    std::optional<std::string> resource_dir() const override;
    std::optional<std::vector<std::string>> pick_files(bool multiple) override;
    std::optional<std::string> pick_directory() override;
    Result<void> notify(const std::string& title, const std::string& body) override;
    Result<void> open_folder(const std::string& dir) override;
    void spawn(std::function<void()> task) override;
    void post_to_main(std::function<void()> fn) override;

    StateRegistry& states() { return states_; }
    const AppContext& context() const { return context_; }

private:
    AppContext context_;
    StateRegistry states_;
};

// Assembles and runs the application; returns the process's exit status.
// When the page asked for a restart, runs the program again instead once
// the event loop and everything in it are gone.
int run(int argc, char** argv, const UpdaterSettings& updater);

}  // namespace host
