// A raw SQLite connection with the built CRDT extension loaded, for the
// extension's own tests.
#pragma once

#include "crdt/change_batch.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace crsqlite_testing {

using Rows = std::vector<std::vector<std::string>>;

class Db {
public:
    explicit Db(const std::string& path, bool with_extension = true) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        // The tests do not need durability against power loss; this keeps them fast.
        sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
        if (!with_extension) return;
        const std::string ext = testing_support::built_extension();
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
        char* err = nullptr;
        if (sqlite3_load_extension(db_, ext.c_str(), nullptr, &err) != SQLITE_OK) {
            std::string m = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("load failed: " + m);
        }
    }
    ~Db() {
        if (db_) sqlite3_close_v2(db_);
    }
    // Closes now; SQLITE_BUSY when statements are still open.
    int close() {
        int rc = sqlite3_close(db_);
        if (rc == SQLITE_OK) db_ = nullptr;
        return rc;
    }
    Db(const Db&) = delete;
    sqlite3* get() const { return db_; }

    // Runs SQL; the error text, or "" on success.
    std::string try_exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
        std::string m = err ? err : "error";
        sqlite3_free(err);
        return m;
    }
    void exec(const std::string& sql) { ASSERT_EQ(try_exec(sql), "") << sql; }

    // Every row of a query, each value as SQL quote() text.
    Rows rows(const std::string& sql) {
        Rows out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << ": " << sql;
        if (!s) return out;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const unsigned char* t = sqlite3_column_text(s, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(s);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }
    int64_t num(const std::string& sql) { return std::stoll(one(sql)); }

private:
    sqlite3* db_ = nullptr;
};

// Calls `each` with the statement on every change of `from` newer than
// `since` (and at most `until`), in feed order.
template <class Each>
void for_each_change(Db& from, int64_t since, int64_t until, Each each) {
    sqlite3_stmt* read = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(from.get(),
                                 "SELECT [table], [pk], [cid], [val], [col_version], [db_version], [site_id], [cl], [seq] "
                                 "FROM crsql_changes WHERE db_version > ?1 AND db_version <= ?2 ORDER BY db_version, seq",
                                 -1, &read, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(from.get());
    sqlite3_bind_int64(read, 1, since);
    sqlite3_bind_int64(read, 2, until);
    while (sqlite3_step(read) == SQLITE_ROW) each(read);
    sqlite3_finalize(read);
}

// Copies those changes into `to`, one insert into its feed each, in one
// transaction; returns how many were sent.
inline int send_changes(Db& from, Db& to, int64_t since = 0, int64_t until = INT64_MAX) {
    sqlite3_stmt* write = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(to.get(),
                                 "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], "
                                 "[site_id], [cl], [seq]) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                 -1, &write, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(to.get());
    to.exec("BEGIN");
    int n = 0;
    for_each_change(from, since, until, [&](sqlite3_stmt* read) {
        for (int i = 0; i < 9; ++i) sqlite3_bind_value(write, i + 1, sqlite3_column_value(read, i));
        EXPECT_EQ(sqlite3_step(write), SQLITE_DONE) << sqlite3_errmsg(to.get());
        sqlite3_reset(write);
        ++n;
    });
    to.exec("COMMIT");
    sqlite3_finalize(write);
    return n;
}

// Hands `changes` to the extension in one crsql_merge_changes call, inside
// a transaction of its own; how many went in. `from_contact`: as the change
// apply hands a contact's changes.
inline size_t merge_batch(Db& to, const std::vector<crdt::Change>& changes, std::string* error = nullptr,
                          bool from_contact = false) {
    crdt::ChangeBatch batch{changes.data(), changes.size()};
    batch.from_contact = from_contact;
    sqlite3_stmt* merge = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(to.get(), "SELECT crsql_merge_changes(?1)", -1, &merge, nullptr), SQLITE_OK)
        << sqlite3_errmsg(to.get());
    sqlite3_bind_pointer(merge, 1, &batch, crdt::kChangeBatchType, nullptr);
    to.exec("BEGIN");
    const int rc = sqlite3_step(merge);
    if (error) *error = rc == SQLITE_ROW ? "" : sqlite3_errmsg(to.get());
    if (!error) {
        EXPECT_EQ(rc, SQLITE_ROW) << sqlite3_errmsg(to.get());
    }
    sqlite3_finalize(merge);
    to.exec("COMMIT");
    return batch.done;
}

// The changes of `from`'s feed in (since, until], as the change apply hands them over.
inline std::vector<crdt::Change> changes_of(Db& from, int64_t since = 0, int64_t until = INT64_MAX) {
    std::vector<crdt::Change> changes;
    for_each_change(from, since, until, [&](sqlite3_stmt* read) {
        auto bytes = [&](int i) {
            const void* p = sqlite3_column_blob(read, i);
            return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(read, i)))
                     : std::string();
        };
        crdt::Change c;
        c.table = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
        c.pk = bytes(1);
        c.cid = reinterpret_cast<const char*>(sqlite3_column_text(read, 2));
        c.val.type = sqlite3_column_type(read, 3);
        if (c.val.type == SQLITE_INTEGER) c.val.i = sqlite3_column_int64(read, 3);
        if (c.val.type == SQLITE_FLOAT) c.val.r = sqlite3_column_double(read, 3);
        if (c.val.type == SQLITE_TEXT || c.val.type == SQLITE_BLOB) c.val.bytes = bytes(3);
        c.col_version = sqlite3_column_int64(read, 4);
        c.db_version = sqlite3_column_int64(read, 5);
        c.site = bytes(6);
        c.cl = sqlite3_column_int64(read, 7);
        c.seq = sqlite3_column_int64(read, 8);
        changes.push_back(std::move(c));
    });
    return changes;
}

// The same, handed to the extension as one batch (crsql_merge_changes), as
// the change apply hands a set; returns how many changes went in.
inline size_t send_changes_batched(Db& from, Db& to, int64_t since = 0, int64_t until = INT64_MAX) {
    return merge_batch(to, changes_of(from, since, until));
}

}  // namespace crsqlite_testing
