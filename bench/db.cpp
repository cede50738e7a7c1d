// Stores 10,000 messages with db_add_message and reads the 10,000-message
// conversation with db_get_messages, through the command dispatcher, beside
// the same statements run directly on the same SQLite build, and prints the
// ratio dispatcher/raw for both. Both sides use a database opened as the
// app opens it (WAL, schema 28, the CRDT extension loaded) in a temporary
// directory, and each side is warmed up first; inserts are timed in several
// runs and reads many times, and the median is printed.
//
// The dispatcher side includes what a call costs inside the native core:
// argument reading, the statement (compiled per call, as the commands do),
// the rows written as the JSON result text that crosses the bridge. Set BENCH_DB_MESSAGES / BENCH_DB_READS to change sizes.
//
// Then the same conversation read as the page's runner makes it: one
// request line to tarnwick-cmd and its answer line, beside the minimal line
// server bench-message-lines reading the same line, running the same query
// on the same file and writing the same answer (checked byte for byte), the
// two taking turns; the median ratio is printed with the load average, for
// conversations of 10k, 100k and 1M messages (BENCH_DB_LINE_SIZES).
//
// Then the cost of opening a profile: a database holding 10k, 100k and 300k
// messages (BENCH_DB_OPEN_SIZES, comma-separated) is opened with
// Database::open as the setup hook does, several times, and the median open
// time is printed beside the smallest size's; last, the one open of the
// largest that makes the message indexes, as the first open after an update
// from a version without them does.
#include "call_path.h"
#include "line_process.h"
#include "db/connection.h"
#include "headless_app.h"
#include "lib.h"
#include "state_registry.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using bench::Clock;
using bench::LineProcess;
using bench::median;
using bench::QuietStdout;
using bench::seconds_since;

namespace {

constexpr const char* kAlice = "a3f1c0d2e4b5968778695a4b3c2d1e0fa3f1c0d2e4b5968778695a4b3c2d1e0f";
constexpr const char* kBob = "0b1c2d3e4f5a69788796a5b4c3d2e1f00b1c2d3e4f5a69788796a5b4c3d2e1f0";

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

std::string message_id(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "01J%023d", i);
    return buf;
}

std::string body(int i) {
    return "message number " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog";
}

void die(const std::string& what) {
    std::fprintf(stderr, "bench-db: %s\n", what.c_str());
    std::exit(1);
}

std::unique_ptr<Database> open_db(const std::string& path, const std::string& ext) {
    std::fflush(stdout);
    auto db = Database::open(path, ext);
    if (!db) die(db.error());
    return std::move(*db);
}

struct Dispatcher {
    HeadlessApp app;
    StateRegistry states;

    Dispatcher(const std::string& path, const std::string& ext) {
        core::register_initial_states(states);
        auto state = std::make_shared<DbState>();
        state->db = open_db(path, ext);
        states.manage(std::move(state));
    }
    Result<Json> call(const char* name, const Json& args) {
        std::optional<Result<Json>> answer;
        if (!core::dispatch(app, states, name, args, false, [&](Result<Json> o) { answer = std::move(o); }))
            die(std::string("no command ") + name);
        return std::move(*answer);
    }
};

Json payload(int i) {
    const bool outgoing = i % 2 == 0;
    return Json{{"message",
                 {{"id", message_id(i)},
                  {"senderPeerId", outgoing ? kAlice : kBob},
                  {"senderName", outgoing ? "Alice" : "Bob"},
                  {"recipientPeerId", outgoing ? kBob : kAlice},
                  {"body", body(i)},
                  {"timestamp", 1'700'000'000'000LL + i},
                  {"encrypted", false},
                  {"messageType", "text"}}}};
}

// The dispatcher's insert of messages [from, to): one call per message, its
// answer written as text.
double dispatcher_inserts(Dispatcher& d, int from, int to) {
    std::vector<Json> args;
    args.reserve(to - from);
    for (int i = from; i < to; ++i) args.push_back(payload(i));
    size_t bytes = 0;
    auto t = Clock::now();
    for (int i = 0; i < to - from; ++i) {
        Result<Json> out = d.call("db_add_message", args[i]);
        if (!out) die(out.error());
        bytes += out->dump().size();
    }
    double s = seconds_since(t);
    if (bytes == 0) die("no answers");
    return s;
}

const char* kInsert =
    "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, "
    "message_type, sender_device_id, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The same inserts as raw statements, compiled per insert like the command.
double raw_inserts(sqlite3* db, int from, int to) {
    std::vector<std::string> ids, bodies;
    for (int i = from; i < to; ++i) {
        ids.push_back(message_id(i));
        bodies.push_back(body(i));
    }
    auto t = Clock::now();
    for (int k = 0; k < to - from; ++k) {
        const int i = from + k;
        const bool outgoing = i % 2 == 0;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, kInsert, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        sqlite3_bind_text(s, 1, ids[k].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, outgoing ? kAlice : kBob, -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 3, outgoing ? "Alice" : "Bob", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 4, outgoing ? kBob : kAlice, -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 5, bodies[k].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 6, 1'700'000'000'000LL + i);
        sqlite3_bind_int64(s, 7, 0);
        sqlite3_bind_text(s, 8, "text", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 9, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 10, "", -1, SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_finalize(s);
    }
    return seconds_since(t);
}

struct ReadTimes {
    double total = 0;    // the call and its result text
    double command = 0;  // the call alone (argument reading, query, row mapping)
};

// The read as the bridge runs it, request text in and reply text out; the
// command alone (arguments, query, rows to JSON records) timed apart.
ReadTimes dispatcher_read(Dispatcher& d, int expected) {
    const std::string request = bench::request_text(
        1, "db_get_messages", std::string("{\"peerId1\":\"") + kAlice + "\",\"peerId2\":\"" + kBob + "\"}");
    auto t = Clock::now();
    std::string text = bench::answer_text(d.app, d.states, request);
    double total = seconds_since(t);
    t = Clock::now();
    Result<Json> out = d.call("db_get_messages", Json{{"peerId1", kAlice}, {"peerId2", kBob}});
    double command = seconds_since(t);
    if (!out) die(out.error());
    const Json rows = json_text::is_written(*out) ? json_text::parse_written(*out) : *out;
    if (static_cast<int>(rows.size()) != expected || !text.starts_with("{\"id\":1,\"ok\":["))
        die("wrong answer through the dispatcher");
    return {total, command};
}

const char* kSelect =
    "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, reply_to, "
    "edited, edited_at, delivered, sender_device_id FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = "
    "?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1) ORDER BY id";

// The same query, reading the same thirteen columns into plain values.
double raw_read(sqlite3* db, int expected) {
    struct Row {
        std::string id, sender, name, recipient, body, type, reply_to, device;
        int64_t timestamp, encrypted, edited, edited_at, delivered;
    };
    auto text = [](sqlite3_stmt* s, int i) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(p ? p : "", sqlite3_column_bytes(s, i));
    };
    auto t = Clock::now();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, kSelect, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    sqlite3_bind_text(s, 1, kAlice, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, kBob, -1, SQLITE_STATIC);
    std::vector<Row> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        rows.push_back(Row{text(s, 0), text(s, 1), text(s, 2), text(s, 3), text(s, 4), text(s, 7), text(s, 8),
                           text(s, 12), sqlite3_column_int64(s, 5), sqlite3_column_int64(s, 6),
                           sqlite3_column_int64(s, 9), sqlite3_column_int64(s, 10), sqlite3_column_int64(s, 11)});
    }
    sqlite3_finalize(s);
    double secs = seconds_since(t);
    if (static_cast<int>(rows.size()) != expected) die("wrong row count in the raw read");
    return secs;
}

// The raw query again, but building the same ordered JSON records the
// command returns: separates the cost of the records from the dispatcher's.
double raw_read_to_json(sqlite3* db, int expected) {
    auto text = [](sqlite3_stmt* s, int i) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(p ? p : "", sqlite3_column_bytes(s, i));
    };
    auto t = Clock::now();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, kSelect, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    sqlite3_bind_text(s, 1, kAlice, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, kBob, -1, SQLITE_STATIC);
    Json rows = Json::array();
    while (sqlite3_step(s) == SQLITE_ROW) {
        Json r = Json::object();
        r["id"] = text(s, 0);
        r["senderPeerId"] = text(s, 1);
        r["senderName"] = text(s, 2);
        r["recipientPeerId"] = text(s, 3);
        r["body"] = text(s, 4);
        r["timestamp"] = sqlite3_column_int64(s, 5);
        r["encrypted"] = sqlite3_column_int64(s, 6) != 0;
        r["messageType"] = text(s, 7);
        r["senderDeviceId"] = text(s, 12);
        r["replyTo"] = text(s, 8);
        r["edited"] = sqlite3_column_int64(s, 9) != 0;
        r["editedAt"] = sqlite3_column_int64(s, 10);
        r["deliveryStatus"] = sqlite3_column_int64(s, 11);
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    double secs = seconds_since(t);
    if (static_cast<int>(rows.size()) != expected) die("wrong row count in the raw JSON read");
    return secs;
}

// Fills a new profile database with `n` messages, as the app would have
// stored them (recorded by the extension), in transactions of 1000.
void fill(const std::string& path, const std::string& ext, int n) {
    auto db = open_db(path, ext);
    auto lock = db->conn.lock();
    if (!lock) die(lock.error());
    sqlite3* raw = (*lock)->get();
    for (int i = 0; i < n; i += 1000) {
        if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw));
        raw_inserts(raw, i, std::min(n, i + 1000));
        if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw));
    }
}

double median_open(const std::string& path, const std::string& ext, int runs) {
    open_db(path, ext).reset();  // warm-up: the file in the page cache
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        auto t = Clock::now();
        auto db = open_db(path, ext);
        times.push_back(seconds_since(t));
    }
    return median(times);
}

// Request line to answer line, tarnwick-cmd against the minimal line server,
// over a profile of `n` messages.
void line_reads(const fs::path& dir, const std::string& ext, const std::string& cmd, const std::string& baseline,
                int n, int reads) {
    const fs::path profile = dir / ("lines-" + std::to_string(n));
    fs::create_directories(profile);
    const std::string db = (profile / "tarnwick.db").string();
    {
        QuietStdout q;
        fill(db, ext, n);
    }
    LineProcess core({cmd}, {"TARNWICK_DATA_DIR=" + profile.string()});
    LineProcess bare({baseline, db}, {});
    const std::string request =
        std::string("db_get_messages {\"peerId1\":\"") + kAlice + "\",\"peerId2\":\"" + kBob + "\"}\n";
    auto timed = [&](LineProcess& p, std::string& answer) {
        auto t = Clock::now();
        answer = p.ask(request);
        return seconds_since(t);
    };
    std::string a, b;
    timed(core, a);
    timed(bare, b);
    if (a != b) die("tarnwick-cmd and the line server answer differently");
    std::vector<double> ratios, core_t, bare_t;
    for (int i = 0; i < reads; ++i) {
        const double c = timed(core, a), r = timed(bare, b);
        if (a != b) die("tarnwick-cmd and the line server answer differently");
        core_t.push_back(c);
        bare_t.push_back(r);
        ratios.push_back(c / r);
    }
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("  db_get_messages %6d rows, request line to answer line: tarnwick-cmd %8.2f ms  line server %8.2f ms  "
                "ratio %.2f (goal <= 1.30), %zu bytes, load %.2f %.2f %.2f\n",
                n, median(core_t) * 1e3, median(bare_t) * 1e3, median(ratios), a.size(), load[0], load[1], load[2]);
    std::fflush(stdout);
}

// A comma-separated list of sizes from the environment, else `fallback`.
std::vector<int> sizes(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::vector<int> out;
    std::stringstream in(v ? v : fallback);
    for (std::string part; std::getline(in, part, ',');)
        if (int n = std::atoi(part.c_str()); n > 0) out.push_back(n);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    heap::keep_freed_memory();
    if (argc < 2 || !fs::exists(argv[1])) die("the CRDT extension is not built (expected at the path given)");
    const std::string ext = argv[1];
    const int n = env_int("BENCH_DB_MESSAGES", 10'000);
    const int reads = env_int("BENCH_DB_READS", 21);
    const int runs = 5, warm = std::max(1, n / 20);
    fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-db-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    std::optional<QuietStdout> quiet(std::in_place);
    Dispatcher d((dir / "dispatcher.db").string(), ext);
    auto raw_db = open_db((dir / "raw.db").string(), ext);
    quiet.reset();

    double ins_d = 0, ins_r = 0, rd = 0, rc = 0, rr = 0, rj = 0;
    {
        auto raw_lock = raw_db->conn.lock();
        if (!raw_lock) die(raw_lock.error());
        sqlite3* raw = (*raw_lock)->get();

        // Warm-up, then the rest in runs of equal size, the two sides taking turns.
        dispatcher_inserts(d, 0, warm);
        raw_inserts(raw, 0, warm);
        std::vector<double> run_d, run_r;
        const int per_run = std::max(1, (n - warm) / runs);
        for (int r = 0; r < runs; ++r) {
            const int from = warm + r * per_run, to = from + per_run;
            run_d.push_back(dispatcher_inserts(d, from, to));
            run_r.push_back(raw_inserts(raw, from, to));
        }
        const int stored = warm + runs * per_run;
        ins_d = median(run_d) / per_run;
        ins_r = median(run_r) / per_run;

        dispatcher_read(d, stored);
        raw_read(raw, stored);
        raw_read_to_json(raw, stored);
        std::vector<double> read_d, read_cmd, read_r, read_j;
        for (int i = 0; i < reads; ++i) {
            ReadTimes t = dispatcher_read(d, stored);
            read_d.push_back(t.total);
            read_cmd.push_back(t.command);
            read_r.push_back(raw_read(raw, stored));
            read_j.push_back(raw_read_to_json(raw, stored));
        }
        rd = median(read_d);
        rc = median(read_cmd);
        rr = median(read_r);
        rj = median(read_j);
        std::printf("bench db: %d messages, inserts in %d runs of %d after %d warm-up, %d reads (median)\n", stored,
                    runs, per_run, warm, reads);
    }

    std::printf("  db_add_message  per insert dispatcher %8.1f us  raw %8.1f us  ratio %.2f\n", ins_d * 1e6,
                ins_r * 1e6, ins_d / ins_r);
    std::printf("  db_get_messages %6d rows dispatcher %8.2f ms  raw %8.2f ms  ratio %.2f (goal <= 2.00)\n", n,
                rd * 1e3, rr * 1e3, rd / rr);
    std::printf("    of which: command (arguments, query, rows to their JSON text) %.2f ms (ratio %.2f to raw), "
                "request and reply text %.2f ms\n",
                rc * 1e3, rc / rr, (rd - rc) * 1e3);
    std::printf("    raw query building the same JSON records, without the dispatcher: %.2f ms (ratio %.2f to raw)\n",
                rj * 1e3, rj / rr);
    raw_db.reset();
    if (argc >= 4)
        for (int size : sizes("BENCH_DB_LINE_SIZES", "10000,100000,1000000")) line_reads(dir, ext, argv[2], argv[3], size, reads);

    double first = 0;
    std::string last_open;
    int last_size = 0;
    for (int size : sizes("BENCH_DB_OPEN_SIZES", "10000,100000,300000")) {
        const std::string path = (dir / ("open-" + std::to_string(size) + ".db")).string();
        double secs;
        {
            QuietStdout q;
            fill(path, ext, size);
            secs = median_open(path, ext, runs);
        }
        if (first == 0) first = secs;
        std::printf("  open profile, %7d messages: %8.2f ms (median of %d)  ratio to the smallest %.2f (goal about 1)\n",
                    size, secs * 1e3, runs, secs / first);
        std::fflush(stdout);
        last_open = path;
        last_size = size;
    }
    // A profile of a version without the message indexes: its first open
    // makes them, once.
    if (!last_open.empty()) {
        double secs;
        {
            QuietStdout q;
            {
                auto db = open_db(last_open, ext);
                auto lock = db->conn.lock();
                if (!lock) die(lock.error());
                for (const char* name : {"idx_messages_conversation_id", "idx_messages_undelivered", "idx_messages_plain"})
                    if (sqlite3_exec((*lock)->get(), (std::string("DROP INDEX ") + name).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                        die(std::string("cannot drop ") + name);
            }
            auto t = Clock::now();
            open_db(last_open, ext).reset();
            secs = seconds_since(t);
        }
        std::printf("  open profile, %7d messages, its message indexes made at this open (once, after an update): %8.2f ms\n",
                    last_size, secs * 1e3);
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
