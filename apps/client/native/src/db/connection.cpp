#include "db/connection.h"

#include "db/history_queries.h"
#include "db/migrations.h"
#include "db/peer_envelopes.h"

Result<sql::Conn> open_raw_connection(const std::string& path) {
    auto zero = path.find('\0');
    // c_str() would end at the nul, so SQLite would open a file with a shortened name.
    if (zero != std::string::npos)
        return fail("nul byte found in provided data at position: " + std::to_string(zero));
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, so it is wrapped before rc is
    // checked.
    sql::Conn conn(raw);
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        // The low byte is the primary code: an extended 526 gives 526 & 0xff = 14,
        // SQLITE_CANTOPEN.
        if ((rc & 0xff) == SQLITE_CANTOPEN) msg += ": " + path;
        return fail(msg);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return conn;
}

Result<std::unique_ptr<Database>> Database::open(
    const std::string& path, const std::optional<std::string>& extension_path) {
    auto opened = open_raw_connection(path);
    if (!opened) return fail("failed to open database: " + opened.error());
    sql::Conn conn = std::move(*opened);
    sqlite3* db = conn.get();

    if (auto r = sql::exec(db, "PRAGMA journal_mode = WAL;"); !r)
        return fail("failed to set WAL mode: " + r.error());
    if (auto r = sql::exec(db, "PRAGMA foreign_keys = ON;"); !r)
        return fail("failed to enable foreign keys: " + r.error());

    if (extension_path) {
        // C-level loading only: the SQL function load_extension stays off.
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
        char* err = nullptr;
        int rc = sqlite3_load_extension(db, extension_path->c_str(), nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            return fail("failed to load cr-sqlite extension: " + msg);
        }
    }

    if (auto r = migrations::run(db); !r) return fail(r.error());
    db::history::create_indexes(db);
    auto salt = db::peer_envelopes::create_tables(db);
    if (!salt) return fail(salt.error());
    if (extension_path) {
        if (auto r = migrations::run_crr(db); !r) return fail(r.error());
    }
    return std::make_unique<Database>(std::move(conn), *salt);
}
