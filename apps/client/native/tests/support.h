// Shared test fixtures: a temporary directory and an in-process app whose
// commands go through the real dispatcher.
#pragma once

#include "command.h"
#include "crypto/secret.h"
#include "headless_app.h"
#include "state_registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Where the build puts the CRDT extension; the build always makes it, so a
// missing file fails the test that asks.
std::string built_extension();

// An app with its profile in a temporary directory. With `Extension::Auto`
// the real setup hook runs (which finds the built extension, if any); the
// other modes open the database directly with or without the extension.
enum class Extension { Auto, None, Required };

class TestApp {
public:
    explicit TestApp(Extension ext = Extension::None);
    // Calls one command through the dispatcher and waits for its answer.
    Result<Json> call(const std::string& name, const Json& args = Json::object());
    // The same, asserting success, returning the value.
    Json ok(const std::string& name, const Json& args = Json::object());
    // The same, asserting failure, returning the text.
    std::string err(const std::string& name, const Json& args = Json::object());
    // One call as tarnwick-cmd runs a line ("NAME JSON"): its arguments read
    // from their text, the answer as the line it writes, without its end.
    std::string line(const std::string& line);

    const TempDir& dir() const { return dir_; }
    std::string db_path() const { return dir_.file("tarnwick.db"); }
    HeadlessApp& app() { return app_; }
    StateRegistry& states() { return states_; }

private:
    TempDir dir_;
    HeadlessApp app_;
    StateRegistry states_;
};

// A seed whose 32 bytes are all `fill`.
inline crypto::Key32 seed_of(uint8_t fill) {
    crypto::Key32 k;
    k.bytes.fill(fill);
    return k;
}

// Every ordered pair (from, to) of n replicas, from != to.
inline std::vector<std::pair<int, int>> ordered_pairs(int n) {
    std::vector<std::pair<int, int>> all;
    for (int f = 0; f < n; ++f)
        for (int t = 0; t < n; ++t)
            if (f != t) all.emplace_back(f, t);
    return all;
}

}  // namespace testing_support
