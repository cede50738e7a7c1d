// Inserts 10,000 messages with db_add_message into a database with the CRDT
// extension (replicated `messages`) and into one without it, and prints the
// ratio (the write overhead of recording changes). Then exports every change
// of the replicated database page by page with db_get_changes_since and
// applies the pages to a fresh database with db_apply_changes, and prints
// changes per second and the ratio of that apply to the plain inserts.
// BENCH_CRDT_MESSAGES changes the size.
#include "db/connection.h"
#include "headless_app.h"
#include "lib.h"
#include "state_registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void die(const std::string& what) {
    std::fprintf(stderr, "bench-crdt: %s\n", what.c_str());
    std::exit(1);
}

struct Dispatcher {
    HeadlessApp app;
    StateRegistry states;

    Dispatcher(const std::string& path, const std::optional<std::string>& ext) {
        core::register_initial_states(states);
        auto db = Database::open(path, ext);
        if (!db) die(db.error());
        auto state = std::make_shared<DbState>();
        state->db = std::move(*db);
        states.manage(std::move(state));
    }
    Json call(const char* name, const Json& args) {
        std::optional<Result<Json>> answer;
        if (!core::dispatch(app, states, name, args, false, [&](Result<Json> o) { answer = std::move(o); }))
            die(std::string("no command ") + name);
        if (!*answer) die(std::string(name) + ": " + answer->error());
        return std::move(**answer);
    }
};

Json payload(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "01J%023d", i);
    const bool outgoing = i % 2 == 0;
    return Json{{"message",
                 {{"id", id},
                  {"senderPeerId", outgoing ? "aa" : "bb"},
                  {"senderName", outgoing ? "Alice" : "Bob"},
                  {"recipientPeerId", outgoing ? "bb" : "aa"},
                  {"body", "message number " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog"},
                  {"timestamp", 1'700'000'000'000LL + i}}}};
}

double inserts(Dispatcher& d, int n) {
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) d.call("db_add_message", payload(i));
    return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !fs::exists(argv[1])) die("the CRDT extension is not built (expected at the path given)");
    const std::string ext = argv[1];
    const char* size = std::getenv("BENCH_CRDT_MESSAGES");
    const int n = size ? std::max(1, std::atoi(size)) : 10000;
    const fs::path dir = fs::temp_directory_path() / ("bench-crdt-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    std::fflush(stdout);
    Dispatcher plain((dir / "plain.db").string(), std::nullopt);
    Dispatcher replicated((dir / "crr.db").string(), ext);
    Dispatcher fresh((dir / "fresh.db").string(), ext);

    const double plain_s = inserts(plain, n);
    const double crr_s = inserts(replicated, n);

    const std::string fresh_site = fresh.call("db_get_site_id", Json::object()).get<std::string>();
    int64_t since = 0;
    size_t changes = 0, pages = 0;
    double export_s = 0, apply_s = 0;
    for (;;) {
        auto t = Clock::now();
        Json page = replicated.call("db_get_changes_since", {{"peerSiteId", fresh_site}, {"sinceVersion", since}});
        export_s += seconds_since(t);
        if (page.empty()) break;
        t = Clock::now();
        fresh.call("db_apply_changes", {{"changes", page}});
        apply_s += seconds_since(t);
        for (const auto& c : page) since = std::max(since, c["dbVersion"].get<int64_t>());
        changes += page.size();
        ++pages;
    }
    Json check = fresh.call("db_get_all_messages", Json::object());
    if (static_cast<int>(check.size()) != n) die("the fresh database did not get every message");

    std::printf("crdt: %d messages\n", n);
    std::printf("  insert, plain table:      %.3f s\n", plain_s);
    std::printf("  insert, replicated table: %.3f s  (write overhead %.2fx)\n", crr_s, crr_s / plain_s);
    std::printf("  export: %zu changes in %zu pages, %.3f s (%.0f changes/s)\n", changes, pages, export_s, changes / export_s);
    std::printf("  apply:  %.3f s (%.0f changes/s; %.2fx the plain inserts)\n", apply_s, changes / apply_s, apply_s / plain_s);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
