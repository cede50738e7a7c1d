// The cost of one message's commit on disk: a row inserted in its own
// transaction into a WAL database with synchronous FULL, as the app stores
// each message. Built twice (bench/CMakeLists.txt): against the app's
// SQLite, which syncs with fdatasync, and against the same source built to
// sync with fsync. Prints the median microseconds per commit.
// BENCH_DB_COMMITS sets the number of commits (default 400).
#include "measure.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const char* label = argc > 1 ? argv[1] : "commit";
    const char* n_env = std::getenv("BENCH_DB_COMMITS");
    const int commits = n_env ? std::max(10, std::atoi(n_env)) : 400;
    // Beside the build, on the disk the profiles live on, not on a tmpfs.
    const fs::path dir = fs::current_path() / ("bench-db-commit-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "commit.db").string();

    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                     "CREATE TABLE messages (id TEXT PRIMARY KEY, body TEXT NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (id, body) VALUES (?1, ?2)", -1, &insert, nullptr);

    std::vector<double> micros;
    micros.reserve(commits);
    for (int i = 0; i < commits; ++i) {
        const std::string id = "01J" + std::to_string(1000000 + i);
        const auto t0 = bench::Clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "the quick brown fox jumps over the lazy dog", -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        micros.push_back(bench::seconds_since(t0) * 1e6);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    fs::remove_all(dir);
    std::printf("%s %.0f\n", label, bench::median(micros));
    return 0;
}
