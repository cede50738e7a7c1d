// Fills a profile's database with many messages quickly, for the benchmarks
// that open long histories. `bench-fill-messages` opens the profile of
// TARNWICK_DATA_DIR as tarnwick-cmd does, unlocks its identity with the
// unlock_identity arguments of the first line of standard input (so that
// each row carries the user's lineage), then reads one db_add_message
// argument object a line ({"message":{...}}) and stores each through the
// command dispatcher's own db_add_message, as the app would have stored it
// (the CRDT extension loaded, the change recorded), but 10,000 to a
// transaction instead of one commit each. Prints "filled ROWS rows in
// SECONDS s" at the end.
#include "measure.h"

#include "base/heap.h"
#include "db/connection.h"
#include "headless_app.h"
#include "json_text.h"
#include "lib.h"
#include "state_registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr int kRowsPerTransaction = 10000;

void die(const std::string& what) {
    std::fprintf(stderr, "bench-fill-messages: %s\n", what.c_str());
    std::exit(1);
}

void exec(DbState& state, const char* sql) {
    auto lock = state.db->conn.lock();
    if (!lock) die(lock.error());
    char* err = nullptr;
    if (sqlite3_exec((*lock)->get(), sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : sql);
}

// One call through the dispatcher, its answer waited for.
Json call(HeadlessApp& app, StateRegistry& states, const char* name, std::string_view line) {
    auto read = json_text::read(line, json_text::kMaxDepth, json_text::Arguments::Whole);
    if (!read) die(std::string("a line for ") + name + " is not JSON");
    std::optional<Result<Json>> answer;
    core::dispatch(app, states, name, std::move(read->payload), false, [&](Result<Json> out) { answer = std::move(out); });
    app.pump_until([&] { return answer.has_value(); });
    if (!*answer) die(std::string(name) + ": " + answer->error());
    return std::move(**answer);
}

// The next line of standard input without its end, or none at the end.
std::optional<std::string_view> next_line(char*& buf, size_t& cap) {
    ssize_t got = ::getline(&buf, &cap, stdin);
    if (got <= 0) return std::nullopt;
    std::string_view line(buf, static_cast<size_t>(got));
    if (line.back() == '\n') line.remove_suffix(1);
    return line;
}

}  // namespace

int main(int argc, char**) {
    heap::keep_freed_memory();
    if (argc != 1) die("usage: TARNWICK_DATA_DIR=DIR bench-fill-messages < LINES");
    HeadlessApp app;
    StateRegistry states;
    core::register_initial_states(states);
    if (auto r = core::setup_hook(app, states); !r) die(r.error());
    auto state = states.try_get<DbState>();
    if (!state) die("no database");

    char* buf = nullptr;
    size_t cap = 0;
    auto unlock = next_line(buf, cap);
    if (!unlock) die("no unlock_identity line");
    call(app, states, "unlock_identity", *unlock);

    const auto t0 = bench::Clock::now();
    long rows = 0;
    exec(*state, "BEGIN");
    while (auto line = next_line(buf, cap)) {
        if (line->empty()) continue;
        call(app, states, "db_add_message", *line);
        if (++rows % kRowsPerTransaction == 0) {
            exec(*state, "COMMIT");
            exec(*state, "BEGIN");
        }
    }
    exec(*state, "COMMIT");
    std::free(buf);
    core::on_exit(states);
    std::printf("filled %ld rows in %.1f s\n", rows, bench::seconds_since(t0));
    return 0;
}
