/*
 * Runs commands without a window. Tasks go to detached threads, while posted functions queue under
 * a mutex until the thread inside pump_until runs them. A request line is parsed and dispatched
 * with a callback that stores the answer, and the queue is pumped until that answer exists.
 */
#include "headless_app.h"

#include "app_info.h"
#include "base/panic.h"
#include "json_text.h"
#include "lib.h"
#include "state_registry.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

std::optional<std::string> HeadlessApp::app_data_dir() const {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    // An XDG_DATA_HOME that is set but empty counts as unset.
    if (xdg && *xdg) base = xdg;
    else if (const char* home = std::getenv("HOME")) base = std::string(home) + "/.local/share";
    else return std::nullopt;
    return base + "/" + app_info::kIdentifier;
}

std::optional<std::string> HeadlessApp::resource_dir() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path().string();
}

void HeadlessApp::spawn(std::function<void()> task) {
    std::thread([task = std::move(task)] {
        panic::set_thread_name(kCommandWorker);
        task();
    }).detach();
}

void HeadlessApp::post_to_main(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        posted_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void HeadlessApp::pump_until(const std::function<bool()>& done) {
    std::unique_lock lk(mu_);
    while (!done()) {
        // The condition is tested again only after a batch of posted functions, so a change made
        // on another thread needs a post after it to end this wait. It is tested with the lock
        // held, so it must not post.
        cv_.wait(lk, [&] { return !posted_.empty(); });
        while (!posted_.empty()) {
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            // Unlocked because fn may itself post, and the mutex is not recursive.
            lk.unlock();
            fn();
            lk.lock();
        }
    }
}

std::string answer_line(HeadlessApp& app, StateRegistry& states, std::string_view line) {
    std::string out;
    answer_line(app, states, line, out);
    return out;
}

void answer_line(HeadlessApp& app, StateRegistry& states, std::string_view line, std::string& out) {
    const size_t space = line.find(' ');
    const std::string name(line.substr(0, space));
    std::optional<Result<Json>> answer;
    Payload payload;
    if (space != std::string_view::npos) {
        auto read = json_text::read(line.substr(space + 1), json_text::kMaxDepth, json_text::Arguments::Whole);
        // Unreadable arguments do not end the call here: the reason travels to dispatch inside the
        // payload.
        if (!read) payload.unreadable = json_text::kNotJson;
        else if (read->too_deep) payload.unreadable = json_text::kTooDeep;
        else payload = std::move(read->payload);
    }
    // The callback writes to a local by reference, so the pump below must see the answer before
    // this function returns.
    if (!answer && !core::dispatch(app, states, name, std::move(payload), false,
                                   [&](Result<Json> out) { answer = std::move(out); }))
        answer = fail(core::not_found_text(name));
    app.pump_until([&] { return answer.has_value(); });
    out.assign(*answer ? "{\"ok\":" : "{\"err\":");
    json_text::write(*answer ? **answer : Json(answer->error()), out);
    out += '}';
}
