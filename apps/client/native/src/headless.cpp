// tarnwick-cmd: the native core without a window, for tests and benchmarks.
// Runs the same start-up and setup hook, then reads one call per line from
// standard input as "NAME JSON" and writes one compact JSON line per call:
// {"ok":VALUE} or {"err":"TEXT"}. Answers come in the order of the calls.
//
// `tarnwick-cmd --list-commands` prints instead one JSON object: every
// command name, then every "plugin:" command the host answers itself, each
// with the array of the argument keys it reads, in the order it reads them.
#include "base/heap.h"
#include "base/panic.h"
#include "files/picked.h"
#include "headless_app.h"
#include "json_text.h"
#include "lib.h"
#include "plugin_commands.h"
#include "state_registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void usage() {
    std::fprintf(stderr, "usage: tarnwick-cmd [--grant-file PATH]... [--grant-dir PATH]...\n"
                         "       tarnwick-cmd --list-commands\n");
}

// The declared argument keys of both tables, straight from their entries.
Json command_listing() {
    Json out = Json::object();
    for (const auto* table : {&core::command_table(), &core::plugin_table()})
        for (const Command& c : *table) out[c.name] = c.keys;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    panic::install_process_handlers();
    heap::keep_freed_memory();
    if (argc == 2 && std::string(argv[1]) == "--list-commands") {
        std::printf("%s\n", command_listing().dump().c_str());
        return 0;
    }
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

    char* buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    // One buffer for every answer, as the request lines share theirs.
    std::string answer;
    while ((got = ::getline(&buf, &cap, stdin)) >= 0) {
        std::string_view line(buf, static_cast<size_t>(got));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (line.empty()) continue;
        answer_line(app, states, line, answer);
        answer += '\n';
        write_line(answer);
    }
    std::free(buf);
    core::on_exit(states);
    return 0;
}
