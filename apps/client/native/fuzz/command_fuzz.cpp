// libFuzzer target for the command entry: the input is what tarnwick-cmd
// reads, one call a line as "NAME JSON", run in order against a profile of
// its own made afresh for each input (a database with the extension, no
// identity yet). Every call must come back as one value or one error text;
// a crash, a sanitizer report, a command that throws or a call that never
// answers is a finding.
//
// Left out: the calls whose effect reaches past the profile, which a fuzzer
// must not make on the machine it runs on: a fetch from the network, and a
// write or removal at a path the caller names.
#include "fuzz_support.h"

#include "headless_app.h"
#include "lib.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// At most this many calls of an input are run: past it an input only costs time.
constexpr int kMaxCalls = 16;

const std::set<std::string> kLeftOut = {"fetch_link_preview", "db_backup",          "save_file",
                                        "save_file_chunk",    "finish_received_file", "discard_received_file"};

struct Paths {
    std::string work, profile, db, template_db;
};
Paths* paths = nullptr;

// A dictionary of every command name and argument key of the table, so that
// the fuzzer finds the commands as they are now, not as a list kept beside them.
std::string write_dictionary(const std::string& dir) {
    const std::string path = dir + "/command.dict";
    std::ofstream out(path);
    std::set<std::string> keys;
    for (const Command& c : core::command_table()) {
        out << Json(std::string(c.name) + " ").dump() << "\n";
        for (const char* k : c.keys) keys.insert(k);
    }
    for (const auto& k : keys) out << Json("\"" + k + "\":").dump() << "\n";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    paths = new Paths;
    paths->work = fuzz::make_work_dir("tarnwick-fuzz-command");
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(paths->work, ec);
    });
    paths->profile = paths->work + "/profile";
    paths->db = paths->profile + "/" + core::kDatabaseFile;
    paths->template_db = paths->work + "/template.db";
    // The profile, the downloads and every folder of the user's are inside the work folder.
    ::setenv("TARNWICK_DATA_DIR", paths->profile.c_str(), 1);
    ::setenv("HOME", paths->work.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (paths->work + "/data").c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (paths->work + "/downloads").c_str(), 1);
    fs::create_directories(paths->profile);
    { fuzz::Profile made(paths->template_db); }

    // -dict=… unless the caller gave one: the arguments may be changed here.
    bool has_dict = false;
    for (int i = 1; i < *argc; ++i) has_dict |= std::strncmp((*argv)[i], "-dict=", 6) == 0;
    if (!has_dict) {
        static std::vector<char*> args((*argv), (*argv) + *argc);
        static std::string flag = "-dict=" + write_dictionary(paths->work);
        args.insert(args.begin() + 1, flag.data());
        args.push_back(nullptr);
        *argv = args.data();
        *argc += 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ec;
    fs::remove_all(paths->profile, ec);
    fs::create_directories(paths->profile);
    fuzz::copy_database(paths->template_db, paths->db);
    fuzz::Profile profile(paths->db);

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int calls = 0; !rest.empty() && calls < kMaxCalls;) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        ++calls;
        const std::string name(line.substr(0, line.find(' ')));
        if (kLeftOut.count(name)) continue;
        // The line as the runner answers it: its reading of the arguments
        // (text that is not JSON refused as it refuses it), the call, and the
        // answer's line, which must be one JSON value.
        const std::string answer = answer_line(profile.app(), profile.states(), line);
        // An exception that escaped the command is answered, but it is a fault.
        if (answer.starts_with("{\"err\":\"command " + name + " panicked")) fuzz::finding(answer);
        if (!Json::accept(answer)) fuzz::finding("an answer line that is not JSON: " + answer.substr(0, 200));
    }
    return 0;
}
