/*
 * Gives each fuzz target a database-backed set of command states and carries calls through the
 * bridge's text form both ways. A request is written as JSON, read back, dispatched, and waited
 * for by pumping the app; must() also writes and parses the answer. Set-up failures exit with
 * status 1, while findings abort. The template database must be closed before it is copied, since
 * its journal files are not taken along.
 */
#include "fuzz_support.h"

#include "db/connection.h"
#include "json_text.h"
#include "lib.h"

#include <cstdio>
#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace fuzz {

void finding(const std::string& what) {
    std::fprintf(stderr, "[fuzz] finding: %s\n", what.c_str());
    std::abort();
}

std::string make_work_dir(const char* stem) {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp overwrites the six X characters in this buffer, so the returned string is the
    // folder's real name.
    std::string tmpl = (base / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

Profile::Profile(const std::string& db_path) {
    // SQLite unloads the extension with the last connection that loaded it;
    // the fuzzer still counts into its coverage then. Held here, it stays.
    static void* const kept = ::dlopen(TARNWICK_FUZZ_EXTENSION, RTLD_NOW | RTLD_NODELETE);
    if (!kept) {
        std::fprintf(stderr, "[fuzz] cannot load the extension: %s\n", ::dlerror());
        std::exit(1);
    }
    core::register_initial_states(states_);
    auto db = Database::open(db_path, std::string(TARNWICK_FUZZ_EXTENSION));
    if (!db) {
        std::fprintf(stderr, "[fuzz] cannot open %s: %s\n", db_path.c_str(), db.error().c_str());
        std::exit(1);
    }
    auto state = std::make_shared<DbState>();
    state->db = std::move(*db);
    states_.manage(std::move(state));
}

// Runs while both members still exist; their own destructors follow.
Profile::~Profile() { core::on_exit(states_); }

Result<Json> Profile::call(const std::string& name, const Json& args) {
    const std::string text = json_text::write(Json{{"id", 1}, {"cmd", name}, {"args", args}});
    auto request = core::read_bridge_request(text);
    if (!request) {
        std::fprintf(stderr, "[fuzz] the bridge does not read the request %s\n", text.c_str());
        std::exit(1);
    }
    std::optional<Result<Json>> answer;
    // The arguments passed on are those the reader produced, not the caller's object. The callback
    // writes to a local by reference, so this function must not return before it has run.
    if (!core::dispatch(app_, states_, name, std::move(request->args), false,
                        [&](Result<Json> out) { answer = std::move(out); }))
        return fail(core::not_found_text(name));
    app_.pump_until([&] { return answer.has_value(); });
    return std::move(*answer);
}

Json Profile::must(const std::string& name, const Json& args) {
    auto r = call(name, args);
    if (!r) {
        std::fprintf(stderr, "[fuzz] set-up call %s %s failed: %s\n", name.c_str(), args.dump().c_str(), r.error().c_str());
        std::exit(1);
    }
    return as_read(*r);
}

Json as_read(const Json& answer) {
    std::string text;
    json_text::write(answer, text);
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) finding("an answer that is not JSON: " + text.substr(0, 200));
    return doc;
}

void copy_database(const std::string& from, const std::string& to) {
    std::error_code ec;
    // SQLite could replay a leftover journal of the previous input into the fresh copy. A missing
    // one is no error here.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(to + suffix, ec);
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
        std::fprintf(stderr, "[fuzz] cannot copy %s: %s\n", from.c_str(), ec.message().c_str());
        std::exit(1);
    }
}

}  // namespace fuzz
