// The CRDT extension's cost, side by side with plain tables, every database
// opened as the app opens it (Database::open: WAL, the app's synchronous
// setting, schema 28):
//   - db_add_message into replicated `messages` (the extension loaded) and
//     into a plain one (without it), one commit per insert as the app does;
//   - the same inserts as raw statements inside one transaction, where the
//     disk wait no longer hides the recording's cost;
//   - the bytes per message the replication bookkeeping takes on disk beside
//     the bytes of the message data itself;
//   - a full export with db_get_changes_since and its apply into a fresh
//     database with db_apply_changes, against plain inserts of the same
//     messages in the same number of transactions.
// Each side is warmed up; timings are the median of several runs.
// BENCH_CRDT_MESSAGES changes the size.
//
// Given the paths of tarnwick-cmd and bench-plain-copy, then a new device's
// catch-up through the two cores alone, as the windows run it but without
// them: page after page of db_get_changes_since from a tarnwick-cmd on a
// profile of messages each stored in its own commit, read while the pages
// before are applied; the pages that came while an apply ran handed together
// to db_apply_changes of a tarnwick-cmd on a fresh profile (each change as
// the array of its fields), each call followed by the save of how far it
// got, from the first ask to the last save; beside it bench-plain-copy
// copying the same rows into a fresh file (its reader and writer, too, run
// side by side). The two take turns; the median of the runs and of their
// ratios is printed with the load average. BENCH_CRDT_CORES_ONLY=1 runs this
// line alone.
#include "line_process.h"
#include "measure.h"

#include "base/heap.h"
#include "db/connection.h"
#include "headless_app.h"
#include "json_text.h"
#include "lib.h"
#include "state_registry.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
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

constexpr int kRuns = 5;

void die(const std::string& what) {
    std::fprintf(stderr, "bench-crdt: %s\n", what.c_str());
    std::exit(1);
}

struct Dispatcher {
    HeadlessApp app;
    StateRegistry states;
    std::shared_ptr<DbState> state = std::make_shared<DbState>();

    Dispatcher(const std::string& path, const std::optional<std::string>& ext) {
        core::register_initial_states(states);
        QuietStdout quiet;
        auto db = Database::open(path, ext);
        if (!db) die(db.error());
        state->db = std::move(*db);
        states.manage(state);
    }
    // The answer as the command gives it: a long one as its text already
    // written.
    Json answer(const char* name, const Json& args) {
        std::optional<Result<Json>> answer;
        if (!core::dispatch(app, states, name, args, false, [&](Result<Json> o) { answer = std::move(o); }))
            die(std::string("no command ") + name);
        if (!*answer) die(std::string(name) + ": " + answer->error());
        return std::move(**answer);
    }
    Json call(const char* name, const Json& args) { return document(answer(name, args)); }
    static Json document(Json answer) {
        return json_text::is_written(answer) ? json_text::parse_written(answer) : std::move(answer);
    }
    void exec(const char* sql) {
        auto lock = state->db->conn.lock();
        if (!lock) die(lock.error());
        if (sqlite3_exec((*lock)->get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg((*lock)->get()));
    }
    int64_t scalar(const char* sql) {
        auto lock = state->db->conn.lock();
        if (!lock) die(lock.error());
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2((*lock)->get(), sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg((*lock)->get()));
        const int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return v;
    }
    // The file's pages in use (the WAL checkpointed), in bytes.
    int64_t bytes_used() {
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return (scalar("PRAGMA page_count") - scalar("PRAGMA freelist_count")) * scalar("PRAGMA page_size");
    }
};

std::string message_id(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "01J%023d", i);
    return id;
}

std::string body(int i) { return "message number " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog"; }

Json payload(int i) {
    const bool outgoing = i % 2 == 0;
    return Json{{"message",
                 {{"id", message_id(i)},
                  {"senderPeerId", outgoing ? "aa" : "bb"},
                  {"senderName", outgoing ? "Alice" : "Bob"},
                  {"recipientPeerId", outgoing ? "bb" : "aa"},
                  {"body", body(i)},
                  {"timestamp", 1'700'000'000'000LL + i}}}};
}

// db_add_message of messages [from, to), one commit each.
double command_inserts(Dispatcher& d, int from, int to) {
    std::vector<Json> args;
    for (int i = from; i < to; ++i) args.push_back(payload(i));
    auto t = Clock::now();
    for (const auto& a : args) d.call("db_add_message", a);
    return seconds_since(t);
}

// The command's statement for messages [from, to), raw, in `transactions`
// transactions of equal size.
double raw_inserts(Dispatcher& d, int from, int to, int transactions) {
    auto lock = d.state->db->conn.lock();
    if (!lock) die(lock.error());
    sqlite3* db = (*lock)->get();
    std::vector<std::string> ids, bodies;
    for (int i = from; i < to; ++i) {
        ids.push_back(message_id(i));
        bodies.push_back(body(i));
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
                           "timestamp, encrypted, message_type, sender_device_id, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, "
                           "?6, 0, 'text', '', '')",
                           -1, &s, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    const int n = to - from, per_tx = std::max(1, (n + transactions - 1) / transactions);
    auto t = Clock::now();
    for (int k = 0; k < n; ++k) {
        if (k % per_tx == 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        const bool outgoing = (from + k) % 2 == 0;
        sqlite3_bind_text(s, 1, ids[k].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, outgoing ? "aa" : "bb", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 3, outgoing ? "Alice" : "Bob", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 4, outgoing ? "bb" : "aa", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 5, bodies[k].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 6, 1'700'000'000'000LL + from + k);
        if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(s);
        if ((k + 1) % per_tx == 0 || k + 1 == n)
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    }
    const double secs = seconds_since(t);
    sqlite3_finalize(s);
    return secs;
}

// Median time per insert over kRuns runs of `per_run` after a warm-up;
// `next` is the first message id still unused and moves on.
template <class F>
double per_insert(int& next, int per_run, F run) {
    run(next, next + std::max(1, per_run / 4));
    next += std::max(1, per_run / 4);
    std::vector<double> times;
    for (int r = 0; r < kRuns; ++r, next += per_run) times.push_back(run(next, next + per_run) / per_run);
    return median(times);
}

// The extension against plain tables: inserts, bytes, export and apply in-process.
void extension_lines(const fs::path& dir, const std::string& ext, int n) {
    Dispatcher plain((dir / "plain.db").string(), std::nullopt);
    Dispatcher replicated((dir / "crr.db").string(), ext);
    const int64_t plain_empty = plain.bytes_used(), crr_empty = replicated.bytes_used();

    // One commit per insert, through the command (a tenth of the messages:
    // each waits for the disk).
    int plain_next = 0, crr_next = 0;
    const int per_commit_run = std::max(1, n / 10 / kRuns);
    const double cmd_plain =
        per_insert(plain_next, per_commit_run, [&](int a, int b) { return command_inserts(plain, a, b); });
    const double cmd_crr =
        per_insert(crr_next, per_commit_run, [&](int a, int b) { return command_inserts(replicated, a, b); });
    // The rest inside one transaction per run.
    const int per_tx_run = std::max(1, (n - plain_next) / (kRuns + 1));
    const double tx_plain = per_insert(plain_next, per_tx_run, [&](int a, int b) { return raw_inserts(plain, a, b, 1); });
    const double tx_crr = per_insert(crr_next, per_tx_run, [&](int a, int b) { return raw_inserts(replicated, a, b, 1); });

    const int stored = static_cast<int>(replicated.scalar("SELECT count(*) FROM messages"));
    if (stored != plain.scalar("SELECT count(*) FROM messages")) die("the two sides stored different messages");
    const double data = static_cast<double>(plain.bytes_used() - plain_empty) / stored;
    const double bookkeeping = static_cast<double>(replicated.bytes_used() - crr_empty) / stored - data;
    const int64_t clock_rows = replicated.scalar("SELECT count(*) FROM messages__crsql_clock");

    // Export everything page by page and apply it to a fresh database.
    Dispatcher fresh((dir / "fresh.db").string(), ext);
    const std::string fresh_site = fresh.call("db_get_site_id", Json::object()).get<std::string>();
    // The export is timed as the command answers; its pages are read back
    // into documents outside the time.
    std::vector<Json> pages;
    int64_t since = 0;
    size_t changes = 0;
    double export_s = 0;
    for (;;) {
        auto t = Clock::now();
        Json written = replicated.answer("db_get_changes_since", {{"peerSiteId", fresh_site}, {"sinceVersion", since}});
        export_s += seconds_since(t);
        Json page = Dispatcher::document(std::move(written));
        if (page.empty()) break;
        for (const auto& c : page) since = std::max(since, c["dbVersion"].get<int64_t>());
        changes += page.size();
        pages.push_back(std::move(page));
    }
    // Each side once as a warm-up, then timed into a fresh file.
    auto apply_all = [&](Dispatcher& into) {
        auto start = Clock::now();
        for (const auto& page : pages) into.call("db_apply_changes", {{"changes", page}});
        return seconds_since(start);
    };
    apply_all(fresh);
    Dispatcher fresh2((dir / "fresh2.db").string(), ext);
    const double apply_s = apply_all(fresh2);
    if (fresh2.scalar("SELECT count(*) FROM messages") != stored) die("the fresh database did not get every message");
    // The same messages into a plain table in as many transactions.
    Dispatcher plain_copy((dir / "plain-copy.db").string(), std::nullopt);
    raw_inserts(plain_copy, 0, stored, static_cast<int>(pages.size()));
    Dispatcher plain_copy2((dir / "plain-copy2.db").string(), std::nullopt);
    const double plain_apply_s = raw_inserts(plain_copy2, 0, stored, static_cast<int>(pages.size()));

    std::printf("crdt: %d messages (median of %d runs after a warm-up)\n", stored, kRuns);
    std::printf("  insert, one commit each:   plain %7.1f us  replicated %7.1f us  ratio %.2f (goal <= 1.50)\n",
                cmd_plain * 1e6, cmd_crr * 1e6, cmd_crr / cmd_plain);
    std::printf("  insert, in one transaction: plain %7.1f us  replicated %7.1f us  ratio %.2f (goal <= 3.00)\n",
                tx_plain * 1e6, tx_crr * 1e6, tx_crr / tx_plain);
    std::printf("  bytes per message: data %.0f, replication bookkeeping %.0f (%.1f clock rows)  ratio %.2f (goal <= 1.00)\n",
                data, bookkeeping, static_cast<double>(clock_rows) / stored, bookkeeping / data);
    std::printf("  export: %zu changes in %zu pages, %.3f s (%.0f changes/s)\n", changes, pages.size(), export_s,
                changes / export_s);
    std::printf("  apply:  %.3f s (%.0f changes/s); plain inserts of the same messages in %zu transactions %.3f s, "
                "ratio %.2f\n",
                apply_s, changes / apply_s, pages.size(), plain_apply_s, apply_s / plain_apply_s);
}

// A profile as a device holds it after real use: `n` messages, each stored
// in its own commit (a version each), with sealed-looking bodies (the hex of
// 30 to 170 bytes) in a few conversations; the user's own ones marked
// delivered a thousand at a time; one contact.
void fill_profile(const std::string& path, const std::string& ext, int n) {
    QuietStdout quiet;
    auto opened = Database::open(path, ext);
    if (!opened) die(opened.error());
    auto lock = (*opened)->conn.lock();
    if (!lock) die(lock.error());
    sqlite3* db = (*lock)->get();
    auto exec = [&](const std::string& sql) {
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    };
    // The disk waits are no part of what is measured.
    exec("PRAGMA synchronous = OFF");
    std::mt19937_64 random(41);
    auto hex = [&](size_t bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (size_t k = 0; k < bytes; ++k) {
            const auto b = random();
            out += digits[b & 15];
            out += digits[(b >> 4) & 15];
        }
        return out;
    };
    const std::string me = hex(32);
    std::vector<std::string> peers;
    for (int k = 0; k < 20; ++k) peers.push_back(hex(32));
    exec("INSERT INTO contacts (peer_id, display_name, added_at, status, direction) VALUES ('" + peers[0] +
         "', 'Bob', 1700000000000, 'accepted', 'outgoing')");
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, "
                           "encrypted, message_type, sender_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 'text', ?7)",
                           -1, &s, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    std::vector<std::string> own;
    for (int i = 0; i < n; ++i) {
        const bool outgoing = i % 4 < 2;
        const std::string& peer = peers[static_cast<size_t>(i) % peers.size()];
        const std::string id = message_id(i), body = hex(30 + random() % 140);
        if (outgoing) own.push_back(id);
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, (outgoing ? me : peer).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, outgoing ? "Alice" : "Someone", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 4, (outgoing ? peer : me).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 6, 1'700'000'000'000LL + i * 1000LL);
        sqlite3_bind_text(s, 7, outgoing ? "bench-device" : "", -1, SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    for (size_t k = 0; k < own.size(); k += 1000) {
        std::string ids;
        for (size_t j = k; j < std::min(own.size(), k + 1000); ++j) ids += (j > k ? ",'" : "'") + own[j] + "'";
        exec("UPDATE messages SET delivered = 2 WHERE id IN (" + ids + ")");
    }
}

struct CatchUp {
    double export_s = 0, apply_s = 0, wall_s = 0;
    size_t changes = 0, pages = 0, applies = 0, bytes = 0;
};

// The payload of an {"ok":VALUE} answer line; exits on an error answer.
Json answer_value(const std::string& line, const char* command) {
    Json answer = Json::parse(line);
    if (!answer.contains("ok")) die(std::string(command) + ": " + line);
    return std::move(answer["ok"]);
}

// The most changes that pages applied together go in with, as the window
// gathers its parts.
constexpr size_t kGatheredChanges = 10000;

struct Page {
    std::string fields;  // the changes as the arrays of their fields, without the brackets
    size_t changes = 0;
    int64_t top = 0;
};

// A page's answer line as the window hands its changes over: each change as
// the array of its fields. The names go from the text itself (the export
// writes every change with the same names in the same order, and a name's
// quote can only stand where JSON puts it), so that the bench's own reading
// of the pages does not hold the catch-up back; the version of the last
// change is read from the text as well.
Page page_fields(const std::string& line) {
    if (line.rfind("{\"ok\":[", 0) != 0) die("db_get_changes_since: " + line);
    const size_t end = line.rfind(']');
    std::string_view text(line.data() + 7, end - 7);
    Page out;
    out.fields.reserve(text.size());
    static const char* const names[] = {"{\"table\":",     ",\"pk\":",     ",\"cid\":",    ",\"val\":", ",\"colVersion\":",
                                        ",\"dbVersion\":", ",\"siteId\":", ",\"cl\":", ",\"seq\":"};
    for (size_t at = 0; at < text.size();) {
        if (out.changes > 0) {
            if (text.substr(at, 1) != ",") die("db_get_changes_since: a page of another form");
            out.fields += ',';
            ++at;
        }
        for (int k = 0; k < 9; ++k) {
            const std::string_view name = names[k];
            if (text.substr(at, name.size()) != name) die("db_get_changes_since: a change of another form");
            at += name.size();
            out.fields += k == 0 ? '[' : ',';
            const size_t next = k < 8 ? text.find(names[k + 1], at) : text.find('}', at);
            if (next == std::string_view::npos) die("db_get_changes_since: a change cut short");
            if (k == 5) out.top = std::stoll(std::string(text.substr(at, next - at)));
            out.fields += text.substr(at, next - at);
            at = next;
        }
        out.fields += ']';
        ++at;
        ++out.changes;
    }
    return out;
}

// One catch-up of a fresh profile from `source`, through a new sink, as the
// windows run it: the source's pages are read one after another while the
// sink applies, and the pages that came while an apply ran go in together
// in the next call (at most kGatheredChanges changes, as the window gathers
// its parts), each call followed by the save of how far it got.
CatchUp cores_catch_up(LineProcess& source, const std::string& cmd, const fs::path& sink_dir, int expected) {
    fs::remove_all(sink_dir);
    fs::create_directories(sink_dir);
    LineProcess sink({cmd}, {"TARNWICK_DATA_DIR=" + sink_dir.string()});
    const std::string site = answer_value(sink.ask("db_get_site_id {}\n"), "db_get_site_id").get<std::string>();
    CatchUp out;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Page> pages;
    bool ended = false;
    const auto t0 = Clock::now();
    std::thread reader([&] {
        int64_t since = 0;
        for (;;) {
            const std::string ask = "db_get_changes_since {\"peerSiteId\":\"" + site + "\",\"sinceVersion\":" +
                                    std::to_string(since) +
                                    ",\"tables\":[\"messages\",\"contacts\",\"deleted_contacts\",\"message_reactions\"]}\n";
            auto t = Clock::now();
            const std::string page_line = source.ask(ask);
            const double took = seconds_since(t);
            Page next = page_fields(page_line);
            if (next.changes > 0) since = next.top;
            std::lock_guard lock(m);
            out.export_s += took;
            out.bytes += page_line.size();
            if (next.changes == 0) ended = true;
            else pages.push_back(std::move(next));
            cv.notify_one();
            if (ended) return;
        }
    });
    for (;;) {
        std::vector<Page> gathered;
        size_t changes = 0, bytes = 0;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return ended || !pages.empty(); });
            if (pages.empty()) break;
            while (!pages.empty() && (changes == 0 || changes + pages.front().changes <= kGatheredChanges)) {
                changes += pages.front().changes;
                bytes += pages.front().fields.size() + 1;
                gathered.push_back(std::move(pages.front()));
                pages.pop_front();
                ++out.pages;
            }
        }
        // The call's line written once, outside the lock the reader takes.
        const int64_t top = gathered.back().top;
        std::string apply = "db_apply_changes {\"changes\":[";
        apply.reserve(apply.size() + bytes + 32);
        for (size_t k = 0; k < gathered.size(); ++k) {
            if (k > 0) apply += ',';
            apply += gathered[k].fields;
        }
        apply += "],\"purgeScope\":null}\n";
        // As the window does, how far it got is saved after each apply.
        const std::string save = "db_save_cr_sync_state {\"peerId\":\"self:bench\",\"siteId\":\"" + site +
                                 "\",\"lastSeenVersion\":" + std::to_string(top) + "}\n";
        auto t = Clock::now();
        const std::string applied = sink.ask(apply);
        const std::string saved = sink.ask(save);
        out.apply_s += seconds_since(t);
        answer_value(applied, "db_apply_changes");
        answer_value(saved, "db_save_cr_sync_state");
        out.changes += changes;
        ++out.applies;
    }
    reader.join();
    out.wall_s = seconds_since(t0);
    const Json stats = answer_value(sink.ask("db_get_data_stats {}\n"), "db_get_data_stats");
    if (stats["totalMessages"] != expected) die("the fresh profile did not get every message: " + stats.dump());
    return out;
}

// bench-plain-copy's time for the rows of `db` into a fresh file.
double plain_copy(const std::string& binary, const std::string& db, const fs::path& copy) {
    fs::remove(copy);
    const std::string line = "'" + binary + "' read '" + db + "' | '" + binary + "' write '" + copy.string() + "'";
    FILE* p = ::popen(("bash -c \"set -o pipefail; " + line + "\"").c_str(), "r");
    if (!p) die("cannot run bench-plain-copy");
    char buf[256] = {0};
    std::string said;
    while (std::fgets(buf, sizeof buf, p)) said += buf;
    if (::pclose(p) != 0) die("bench-plain-copy failed: " + said);
    const size_t at = said.rfind(", ");
    if (said.rfind("plain copy: ", 0) != 0 || at == std::string::npos) die("bench-plain-copy said: " + said);
    return std::atof(said.c_str() + at + 2);
}

void cores_line(const fs::path& dir, const std::string& ext, const std::string& cmd, const std::string& copier, int n) {
    const fs::path profile = dir / "source";
    fs::create_directories(profile);
    const std::string db = (profile / "tarnwick.db").string();
    fill_profile(db, ext, n);
    LineProcess source({cmd}, {"TARNWICK_DATA_DIR=" + profile.string()});
    const char* runs_env = std::getenv("BENCH_CRDT_CORE_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
    // A warm-up of each, then the two taking turns.
    cores_catch_up(source, cmd, dir / "sink", n);
    plain_copy(copier, db, dir / "copy.db");
    std::vector<double> export_t, apply_t, cores_t, plain_t, ratios;
    CatchUp last;
    for (int r = 0; r < runs; ++r) {
        last = cores_catch_up(source, cmd, dir / "sink", n);
        const double plain = plain_copy(copier, db, dir / "copy.db");
        export_t.push_back(last.export_s);
        apply_t.push_back(last.apply_s);
        cores_t.push_back(last.wall_s);
        plain_t.push_back(plain);
        ratios.push_back(last.wall_s / plain);
    }
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("  catch-up through the cores, %d messages, %zu changes in %zu pages applied in %zu calls (%.1f MiB of "
                "answers), median of %d:\n",
                n, last.changes, last.pages, last.applies, last.bytes / 1048576.0, runs);
    std::printf("    tarnwick-cmd export %.3f s beside apply %.3f s: %.3f s  plain copy %.3f s  ratio %.2f (goal <= 3.00; "
                "%.2f to %.2f), load %.2f %.2f %.2f\n",
                median(export_t), median(apply_t), median(cores_t), median(plain_t), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                load[0], load[1], load[2]);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // The window's allocator policy: this process stands in for the window
    // that gathers the pages, and a page's text freed and then touched again
    // in new memory cost the catch-up a quarter of its time in page faults.
    heap::keep_freed_memory();
    if (argc < 2 || !fs::exists(argv[1])) die("the CRDT extension is not built (expected at the path given)");
    const std::string ext = argv[1];
    const char* size = std::getenv("BENCH_CRDT_MESSAGES");
    const int n = size ? std::max(kRuns, std::atoi(size)) : 10000;
    const fs::path dir = fs::temp_directory_path() / ("bench-crdt-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (!std::getenv("BENCH_CRDT_CORES_ONLY")) extension_lines(dir, ext, n);
    if (argc >= 4) cores_line(dir, ext, argv[2], argv[3], n);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
