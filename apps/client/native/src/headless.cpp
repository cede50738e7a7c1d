// tarnwick-cmd: the native core without a window, for tests and benchmarks.
// Runs the same start-up and setup hook, then reads one call per line from
// standard input as "NAME JSON" and writes one compact JSON line per call:
// {"ok":VALUE} or {"err":"TEXT"}. Answers come in the order of the calls.
#include "app_handle.h"
#include "files/picked.h"
#include "lib.h"
#include "panic.h"
#include "state.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class HeadlessApp : public AppHandle {
public:
    std::optional<std::string> app_data_dir() const override {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        std::string base;
        if (xdg && *xdg) base = xdg;
        else if (const char* home = std::getenv("HOME")) base = std::string(home) + "/.local/share";
        else return std::nullopt;
        return base + "/com.tarnwick.client";
    }
    std::optional<std::string> resource_dir() const override {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return exe.parent_path().string();
    }
    // No dialog without a window: a pick is answered as cancelled.
    std::optional<std::vector<std::string>> pick_files(bool) override { return std::nullopt; }
    std::optional<std::string> pick_directory() override { return std::nullopt; }

    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }

    // The runner's "main thread" is its reading loop; answers are queued for it.
    void post_to_main(std::function<void()> fn) override {
        {
            std::lock_guard lk(mu_);
            posted_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }
    // Runs posted functions until `done` holds.
    void pump_until(const std::function<bool()>& done) {
        std::unique_lock lk(mu_);
        while (!done()) {
            cv_.wait(lk, [&] { return !posted_.empty(); });
            while (!posted_.empty()) {
                auto fn = std::move(posted_.front());
                posted_.pop_front();
                lk.unlock();
                fn();
                lk.lock();
            }
        }
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
};

std::string answer_line(const Outcome& out) {
    Json j = Json::object();
    if (out) j["ok"] = *out;
    else j["err"] = out.error();
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void usage() {
    std::fprintf(stderr, "usage: tarnwick-cmd [--grant-file PATH]... [--grant-dir PATH]...\n");
}

}  // namespace

int main(int argc, char** argv) {
    panic::install_process_handlers();
    std::vector<std::pair<std::string, bool>> grants;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--grant-file" || a == "--grant-dir") && i + 1 < argc) {
            grants.emplace_back(argv[++i], a == "--grant-dir");
        } else {
            usage();
            return 2;
        }
    }

    HeadlessApp app;
    StateRegistry states;
    core::register_initial_states(states);
    if (auto r = core::setup_hook(app, states); !r) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
        return 1;
    }
    auto picked = states.try_get<PickedPaths>();
    for (const auto& [path, is_dir] : grants) {
        if (auto r = picked->register_path(path, is_dir); !r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 2;
        }
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto space = line.find(' ');
        std::string name = line.substr(0, space);
        Json payload = Json::object();
        if (space != std::string::npos) {
            payload = Json::parse(line.substr(space + 1), nullptr, false);
            if (payload.is_discarded()) {
                std::printf("%s\n", answer_line(fail("invalid JSON arguments")).c_str());
                std::fflush(stdout);
                continue;
            }
        }
        std::optional<Outcome> answer;
        if (!core::dispatch(app, states, name, payload, false, [&](Outcome out) { answer = std::move(out); }))
            answer = fail(core::not_found_text(name));
        // An asynchronous command answers from its task; wait for it here.
        app.pump_until([&] { return answer.has_value(); });
        std::printf("%s\n", answer_line(*answer).c_str());
        std::fflush(stdout);
    }
    core::on_exit(states);
    return 0;
}
