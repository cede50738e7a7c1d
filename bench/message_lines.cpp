// The smallest line server that answers a conversation read: the baseline
// that bench-db sets `db_get_messages` through tarnwick-cmd beside. It reads
// the same "db_get_messages {...}" line from standard input, runs the same
// query on the same database through the same SQLite build and writes the
// same answer line, {"ok":[...]} with the records' keys in the same order
// and the same escapes (the core's writer of JSON strings), straight from
// the statement. It checks nothing that the benchmark's rows cannot hold
// (every row is readable, the ids plain).
//
//   bench-message-lines DATABASE
#include "base/json_string.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* kSelect =
    "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, reply_to, "
    "edited, edited_at, delivered, sender_device_id, restored_from FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = "
    "?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1) ORDER BY id";

// The text of "key":"VALUE" in a flat object of plain strings.
std::string_view string_member(std::string_view json, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\":\"";
    const size_t at = json.find(quoted);
    if (at == std::string_view::npos) return {};
    const size_t from = at + quoted.size();
    const size_t to = json.find('"', from);
    return to == std::string_view::npos ? std::string_view() : json.substr(from, to - from);
}

void integer(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void column_text(std::string& out, sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    json_string::write(std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, i))), out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench-message-lines DATABASE\n");
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
        std::fprintf(stderr, "bench-message-lines: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    std::string out;
    while ((got = ::getline(&buf, &cap, stdin)) >= 0) {
        std::string_view line(buf, static_cast<size_t>(got));
        const std::string_view a = string_member(line, "peerId1"), b = string_member(line, "peerId2");
        sqlite3_stmt* s = nullptr;
        out.clear();
        if (sqlite3_prepare_v2(db, kSelect, -1, &s, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "bench-message-lines: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        sqlite3_bind_text(s, 1, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
        out += "{\"ok\":[";
        bool first = true;
        while (sqlite3_step(s) == SQLITE_ROW) {
            if (!first) out += ',';
            first = false;
            out += "{\"id\":";
            column_text(out, s, 0);
            out += ",\"senderPeerId\":";
            column_text(out, s, 1);
            out += ",\"senderName\":";
            column_text(out, s, 2);
            out += ",\"recipientPeerId\":";
            column_text(out, s, 3);
            out += ",\"body\":";
            column_text(out, s, 4);
            out += ",\"timestamp\":";
            integer(out, sqlite3_column_int64(s, 5));
            out += sqlite3_column_int64(s, 6) ? ",\"encrypted\":true" : ",\"encrypted\":false";
            out += ",\"messageType\":";
            column_text(out, s, 7);
            out += ",\"senderDeviceId\":";
            column_text(out, s, 12);
            out += ",\"replyTo\":";
            column_text(out, s, 8);
            out += sqlite3_column_int64(s, 9) ? ",\"edited\":true" : ",\"edited\":false";
            out += ",\"editedAt\":";
            integer(out, sqlite3_column_int64(s, 10));
            out += ",\"deliveryStatus\":";
            integer(out, sqlite3_column_int64(s, 11));
            out += ",\"restoredFrom\":";
            column_text(out, s, 13);
            out += '}';
        }
        sqlite3_finalize(s);
        out += "]}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    std::free(buf);
    sqlite3_close(db);
    return 0;
}
