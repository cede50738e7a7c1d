// What the fuzz targets of the core share: a profile of their own in a
// folder of their own, made afresh for each input from a database set up
// once, and the commands called as the page calls them.
#pragma once

#include "command.h"
#include "headless_app.h"
#include "state_registry.h"

#include <memory>
#include <string>

namespace fuzz {

// A finding: says what failed and aborts, so that the fuzzer keeps the input.
[[noreturn]] void finding(const std::string& what);

// A fresh folder for this process's profiles: under /dev/shm when there is
// one (each input writes a database), else the temporary directory. The
// target removes it as its run ends; a run that ends in a finding (an abort)
// leaves it to be looked at.
std::string make_work_dir(const char* stem);

// One profile: the managed states a start registers and the database at
// `db_path` opened with the built extension.
class Profile {
public:
    explicit Profile(const std::string& db_path);
    // As a run ends: the extension finishes its work before the database closes.
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    // One call as the page makes it: the request's text read by the
    // bridge's reader (a list of records stays its text, as it does there),
    // then the dispatcher; answered before it returns.
    Result<Json> call(const std::string& name, const Json& args);
    // The same for the targets' own set-up calls, its value as the page
    // reads it (see as_read): a failure is the harness's fault, not a
    // finding, and ends the run with its text.
    Json must(const std::string& name, const Json& args = Json::object());

    HeadlessApp& app() { return app_; }
    StateRegistry& states() { return states_; }

private:
    HeadlessApp app_;
    StateRegistry states_;
};

// An answer as the page reads it: the text the bridge writes for it, parsed
// (a list written straight from the rows is a document again). A text that
// is not JSON is a finding.
Json as_read(const Json& answer);

// Copies the database file `from` over `to`, without its journal files.
void copy_database(const std::string& from, const std::string& to);

}  // namespace fuzz
