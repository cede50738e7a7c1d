// Helpers for the file tests: building small trees in a temporary directory.
#pragma once

#include "files/picked.h"
#include "support.h"

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace files_test {

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void make_dir(const std::string& path) { ::mkdir(path.c_str(), 0777); }
inline void make_link(const std::string& target, const std::string& link) { (void)::symlink(target.c_str(), link.c_str()); }
inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The canonical form of a path that exists (temporary dirs may sit behind a link).
inline std::string real(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    std::string out = r ? r : "";
    std::free(r);
    return out;
}

inline PickedPaths& picked(testing_support::TestApp& app) { return *app.states().try_get<PickedPaths>(); }

// Grants a path the way a pick dialog does.
inline void grant(testing_support::TestApp& app, const std::string& path, bool is_dir) {
    auto r = picked(app).register_path(path, is_dir);
    if (!r) throw std::runtime_error(r.error());
}

}  // namespace files_test
