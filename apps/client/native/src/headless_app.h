// The application handle without a window: used by the headless runner and
// by the tests. Its "main thread" is whoever calls pump_until.
#pragma once

#include "app_handle.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

class StateRegistry;

class HeadlessApp : public AppHandle {
public:
    std::optional<std::string> app_data_dir() const override;
    std::optional<std::string> resource_dir() const override;
    // No dialog without a window: a pick is answered as cancelled.
    std::optional<std::vector<std::string>> pick_files(bool) override { return std::nullopt; }
    std::optional<std::string> pick_directory() override { return std::nullopt; }
    // No desktop session to show it in.
    Result<void> notify(const std::string&, const std::string&) override {
        return fail("notification service not available");
    }
    Result<void> open_folder(const std::string&) override { return fail("no desktop to open the folder on"); }
    void spawn(std::function<void()> task) override;
    void post_to_main(std::function<void()> fn) override;

    // Runs posted functions until `done` holds.
    void pump_until(const std::function<bool()>& done);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
};

// One line of the headless runner: "NAME JSON" or "NAME" alone. The
// arguments are read from their text as every call's are, the command runs
// to its answer (an asynchronous one's task waited for), and the answer is
// the line the runner writes, without its end: {"ok":VALUE} or {"err":"TEXT"}.
std::string answer_line(HeadlessApp& app, StateRegistry& states, std::string_view line);
// The same written into `out` in place of what it held: a runner that keeps
// one buffer for its answers touches no fresh memory for a large one that
// fits where the one before it was.
void answer_line(HeadlessApp& app, StateRegistry& states, std::string_view line, std::string& out);
