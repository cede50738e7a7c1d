/*
 * Gives a test a throwaway profile directory and an app in the same process. The constructor fills
 * the state registry, through the setup hook or by opening the database itself. After that, call()
 * hands one command to the dispatcher and pumps the app until the answer is in; ok() and err() add
 * a gtest expectation on top of it.
 */
#include "support.h"

#include "db/connection.h"
#include "json_text.h"
#include "lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string built_extension() {
    std::string p = std::string(TARNWICK_BIN_DIR) + "/extensions/crsqlite.so";
    if (!fs::exists(p)) throw std::runtime_error("the CRDT extension is not built: " + p);
    return p;
}

TestApp::TestApp(Extension ext) {
    ::setenv("TARNWICK_DATA_DIR", dir_.path().c_str(), 1);
    core::register_initial_states(states_);
    if (ext == Extension::Auto) {
        auto r = core::setup_hook(app_, states_);
        if (!r) throw std::runtime_error("setup hook failed: " + r.error());
        return;
    }
    std::optional<std::string> path;
    // For Extension::None the path stays empty; for Required a missing build throws here, before a
    // database is opened.
    if (ext == Extension::Required) path = built_extension();
    auto db = Database::open(db_path(), path);
    if (!db) throw std::runtime_error("open failed: " + db.error());
    auto state = std::make_shared<DbState>();
    state->db = std::move(*db);
    states_.manage(std::move(state));
}

std::string TestApp::line(const std::string& line) { return answer_line(app_, states_, line); }

Result<Json> TestApp::call(const std::string& name, const Json& args) {
    std::optional<Result<Json>> answer;
    // The callback writes to a local by reference, so this function must not return between a
    // successful dispatch and the answer.
    if (!core::dispatch(app_, states_, name, args, false, [&](Result<Json> o) { answer = std::move(o); }))
        return fail(core::not_found_text(name));
    app_.pump_until([&] { return answer.has_value(); });
    // A list written as its text already is read back as the caller reads it.
    if (*answer && json_text::is_written(**answer)) return json_text::parse_written(**answer);
    return *answer;
}

Json TestApp::ok(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args.dump() << " failed: " << (r ? "" : r.error());
    // EXPECT_TRUE records a failure without ending the test, so a failed call still has to return
    // something: a default Json.
    return r ? *r : Json();
}

std::string TestApp::err(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << args.dump() << " unexpectedly gave " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
}

}  // namespace testing_support
