// The baseline of bench/own-sync.sh: the rows an own device's catch-up
// brings over, copied plainly. `bench-plain-copy read DB` writes the rows of
// the four own-device tables of DB to standard output as JSON lines, a page
// of 2,000 rows a line (the feed's page size); `bench-plain-copy write DB`
// reads such lines and inserts each page into DB in one transaction, DB
// opened as the app opens it but without the CRDT extension (its own schema,
// indexes and settings; no replication). Both use the app's JSON reader and
// writer. `write` prints one line when the last page is in:
// "plain copy: ROWS rows in PAGES pages, SECONDS s", timed from when it waits
// for its first line (its own start and open left out).
#include "measure.h"

#include "base/heap.h"
#include "base/hex.h"
#include "db/connection.h"
#include "json_text.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kPageRows = 2000;
const char* const kTables[] = {"messages", "contacts", "deleted_contacts", "message_reactions"};

void die(const std::string& what) {
    std::fprintf(stderr, "bench-plain-copy: %s\n", what.c_str());
    std::exit(1);
}

Json column_json(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(s, i);
        case SQLITE_FLOAT: return sqlite3_column_double(s, i);
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                               static_cast<size_t>(sqlite3_column_bytes(s, i)));
        case SQLITE_BLOB:
            return hex::encode(static_cast<const uint8_t*>(sqlite3_column_blob(s, i)),
                               static_cast<size_t>(sqlite3_column_bytes(s, i)));
        default: return nullptr;
    }
}

void write_page(const std::string& table, const Json& columns, Json& rows) {
    Json page = record_of(3);
    append_field(page, "table", table);
    append_field(page, "columns", columns);
    append_field(page, "rows", std::move(rows));
    std::string line;
    json_text::write(page, line);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    rows = Json::array();
}

void read_rows(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    for (const char* table : kTables) {
        sqlite3_stmt* s = nullptr;
        const std::string sql = std::string("SELECT * FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        Json columns = Json::array();
        for (int i = 0; i < sqlite3_column_count(s); ++i) columns.push_back(sqlite3_column_name(s, i));
        Json rows = Json::array();
        while (sqlite3_step(s) == SQLITE_ROW) {
            Json row = Json::array();
            for (int i = 0; i < sqlite3_column_count(s); ++i) row.push_back(column_json(s, i));
            rows.push_back(std::move(row));
            if (rows.size() == kPageRows) write_page(table, columns, rows);
        }
        if (!rows.empty()) write_page(table, columns, rows);
        sqlite3_finalize(s);
    }
    std::fflush(stdout);
    sqlite3_close(db);
}

void bind_json(sqlite3_stmt* s, int i, const ArgJson& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) sqlite3_bind_int64(s, i, v.get<int64_t>());
    else if (v.is_number_float()) sqlite3_bind_double(s, i, v.get<double>());
    else if (v.is_string()) {
        const auto& t = v.get_ref<const std::string&>();
        sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else sqlite3_bind_null(s, i);
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

void write_rows(const std::string& path) {
    std::unique_ptr<Database> opened;
    {
        bench::QuietStdout quiet;  // the open's migration lines
        auto r = Database::open(path, std::nullopt);
        if (!r) die(r.error());
        opened = std::move(*r);
    }
    auto lock = opened->conn.lock();
    if (!lock) die(lock.error());
    sqlite3* db = (*lock)->get();

    const auto start = bench::Clock::now();
    size_t total = 0, pages = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto read = json_text::read(line);
        if (!read) die("a page is not JSON");
        const ArgJson& page = read->payload.value;
        const auto& columns = page["columns"];
        std::string cols, params;
        for (size_t i = 0; i < columns.size(); ++i) {
            cols += (i ? ", " : "") + columns[i].get<std::string>();
            params += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        const std::string sql =
            "INSERT OR REPLACE INTO " + page["table"].get<std::string>() + " (" + cols + ") VALUES (" + params + ")";
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        exec(db, "BEGIN");
        for (const auto& row : page["rows"]) {
            for (size_t i = 0; i < row.size(); ++i) bind_json(s, static_cast<int>(i + 1), row[i]);
            if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
            sqlite3_reset(s);
            ++total;
        }
        exec(db, "COMMIT");
        sqlite3_finalize(s);
        ++pages;
    }
    std::printf("plain copy: %zu rows in %zu pages, %.3f s\n", total, pages, bench::seconds_since(start));
}

}  // namespace

int main(int argc, char** argv) {
    heap::keep_freed_memory();
    if (argc != 3) die("usage: bench-plain-copy read|write DB");
    const std::string mode = argv[1], path = argv[2];
    if (mode == "read") read_rows(path);
    else if (mode == "write") write_rows(path);
    else die("usage: bench-plain-copy read|write DB");
    return 0;
}
