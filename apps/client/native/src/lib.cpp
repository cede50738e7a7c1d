/*
 * Sets up the state the native core runs on and carries one call from request text to reply text.
 * A bridge request passes through read_bridge_request, dispatch, run_call and run_command, and
 * bridge_reply_text turns the resulting Result into the text that goes back. The StateRegistry is
 * what the parts share: setup_hook puts the open database there as DbState, and on_exit looks it
 * up again. The command table and its name index are built on first use and then stay fixed, so
 * references to a Command may be kept by worker tasks.
 */
#include "lib.h"

#include "app_handle.h"
#include "base/panic.h"
#include "db/blocked.h"
#include "db/connection.h"
#include "db/contacts.h"
#include "db/crash_hook.h"
#include "db/crash_reports.h"
#include "db/deleted_ids.h"
#include "db/groups.h"
#include "db/known_keys.h"
#include "db/history_queries.h"
#include "db/message_queries.h"
#include "db/messages.h"
#include "db/peer_envelopes.h"
#include "db/reactions.h"
#include "db/settings.h"
#include "db/stats.h"
#include "db/sync.h"
#include "files/local_files.h"
#include "files/picked.h"
#include "files/shares.h"
#include "identity/commands.h"
#include "identity/crypto_commands.h"
#include "identity/state.h"
#include "identity/storage.h"
#include "json_text.h"
#include "link_preview/preview.h"
#include "p2p/fallback.h"
#include "profile/directory.h"
#include "state_registry.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <unordered_map>

#ifndef TARNWICK_DEV_DIR
#error "TARNWICK_DEV_DIR must name the development directory"
#endif

namespace fs = std::filesystem;

namespace core {

// The on_lock callback holds its own shared_ptr to the picked paths, so they stay alive for as
// long as the identity state can call it.
void register_initial_states(StateRegistry& states) {
    auto identity = std::make_shared<IdentityState>();
    auto picked = std::make_shared<PickedPaths>();
    // Nothing granted while unlocked stays readable after the lock.
    identity->on_lock = [picked] { picked->clear(); };
    // The pointers are moved away from here on, so on_lock has to be wired above: after this line
    // `identity` is null.
    states.manage(std::move(identity));
    states.manage(std::move(picked));
    states.manage(std::make_shared<P2pManager>());
    states.manage(std::make_shared<VoiceManager>());
}

// The development directory wins over the resource directory when both hold the file. Passing an
// error_code to status turns a missing or unreadable path into "not there" instead of an
// exception. Finding none is no error: setup_hook then opens the database without the extension.
std::optional<std::string> resolve_extension_path(const AppHandle& app, const std::string& development_dir) {
    std::error_code ec;
    fs::path dev = fs::path(development_dir) / "extensions" / kExtensionFile;
    if (fs::exists(fs::status(dev, ec))) return dev.string();
    auto res = app.resource_dir();
    if (!res) return std::nullopt;
    fs::path candidate = fs::path(*res) / "extensions" / kExtensionFile;
    if (fs::exists(fs::status(candidate, ec))) return candidate.string();
    return std::nullopt;
}

// Each step needs the one before it: the directory must exist before the database file can be
// opened in it. A failure returns before DbState is registered, so a later on_exit finds no state
// from here and does nothing.
Result<void> setup_hook(AppHandle& app, StateRegistry& states) {
    profile::migrate_legacy_bundle_data_dir(app);
    const std::string dir = profile::data_dir(app);
    if (auto r = profile::create_private_dir(dir); !r) return fail("failed to create data dir: " + r.error());
    storage::settle_identity_files(app);
    const std::string db_path = (fs::path(dir) / kDatabaseFile).string();
    auto ext = resolve_extension_path(app, TARNWICK_DEV_DIR);
    auto db = Database::open(db_path, ext);
    if (!db) return fail(db.error());
    std::puts(ext ? "[db] cr-sqlite extension loaded, CRR enabled"
                  : "[db] cr-sqlite extension not found, running without CRDT sync");
    // Output to a pipe or a file is block-buffered; without the flush this line could sit in the
    // buffer long after start-up.
    std::fflush(stdout);
    // DbState is registered only once the open has succeeded, so code that finds it in the
    // registry finds a database in it.
    auto state = std::make_shared<DbState>();
    state->db = std::move(*db);
    (void)states.manage(std::move(state));
    // The hook gets the path of the database, not the connection opened above. The early returns
    // before this line leave it uninstalled.
    crash_hook::install(db_path);
    return {};
}

// Does nothing when set-up did not get as far as registering the database. A failure is printed
// and the exit goes on, since there is no caller left to answer.
void on_exit(StateRegistry& states) {
    auto state = states.try_get<DbState>();
    if (!state) return;
    // The text is kept outside the block so that the lock is released before anything is written
    // to stderr.
    std::string error;
    {
        auto lock = lock_db(*state);
        if (!lock) {
            error = lock.error();
        } else if (auto r = sql::exec((*lock)->get(), "SELECT crsql_finalize();"); !r) {
            error = "crsql_finalize failed: " + r.error();
        }
    }
    if (!error.empty()) std::fprintf(stderr, "[db] crsql_finalize error on exit: %s\n", error.c_str());
}

// The static is initialised once, even when several threads ask first at the same time, and is not
// changed afterwards. find_command and the worker tasks rely on that: they keep pointers and
// references into this vector.
const std::vector<Command>& command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> all;
        const std::vector<std::vector<Command>> groups = {
            p2p::fallback::commands(),
            db::message_commands(),
            db::message_query_commands(),
            db::history::commands(),
            db::deleted_id_commands(),
            db::reaction_commands(),
            db::group_commands(),
            db::blocked_commands(),
            db::known_key_commands(),
            db::stats_commands(),
            db::settings_commands(),
            db::crash_reports_commands(),
            files::picked::commands(),
            files::local::commands(),
            files::shares::commands(),
            link_preview::commands(),
            identity::commands(),
            identity::crypto_commands(),
            db::peer_envelopes::commands(),
            db::contact_commands(),
            db::sync::export_commands(),
            db::sync::apply_commands(),
            db::sync::state_commands(),
        };
        // Groups are appended in the order listed above, which matters if two commands share a
        // name: the index in find_command keeps the first.
        for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return table;
}

const Command* find_command(const std::string& name) {
    static const std::unordered_map<std::string, const Command*> index = [] {
        std::unordered_map<std::string, const Command*> m;
        // `c` must stay a reference into the table; a copy would leave the index full of dangling
        // pointers. emplace does not replace an entry that is already there.
        for (const auto& c : command_table()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

// Both ways of running a call, on the calling thread and on a worker, end here, so an exception is
// turned into an answer in one place and does not unwind into the caller's loop.
Result<Json> run_command(const Command& cmd, AppHandle& app, StateRegistry& states, Payload payload, bool bytes) {
    // Arguments that could not be read refuse the command's first argument;
    // a command that takes none has no argument to name, and does not run
    // on a call that could not be read either.
    if (payload.unreadable && cmd.keys.empty()) return fail(std::string(json_text::kInvalidArguments));
    Args args(cmd.name, std::move(payload), bytes);
    try {
        return cmd.run(Call{args, app, states});
    } catch (const std::exception& e) {
        // Reported from inside the handler, so thread_name() is asked on the thread that ran the
        // command. A command "x" that throws "bad key" is answered with "command x panicked: bad
        // key".
        panic::report(PanicInfo{e.what(), std::string("command ") + cmd.name, panic::thread_name()});
        return fail(std::string("command ") + cmd.name + " panicked: " + e.what());
    } catch (...) {
        // A thrown value that is not a std::exception has no text to read, so the answer carries
        // just the command's name.
        panic::report(PanicInfo{"unknown exception", std::string("command ") + cmd.name, panic::thread_name()});
        return fail(std::string("command ") + cmd.name + " panicked");
    }
}

void run_call(const Command& cmd, AppHandle& app, StateRegistry& states, Payload payload, bool bytes_payload,
              Responder respond) {
    // A synchronous command has been answered by the time run_call returns.
    if (cmd.mode == Mode::Sync) return respond(run_command(cmd, app, states, std::move(payload), bytes_payload));
    // `cmd`, `app` and `states` are captured by reference and must outlive the task; the payload
    // and the responder are moved in because this frame is gone by then. The lambda is mutable so
    // that they can be moved out again.
    app.spawn([&cmd, &app, &states, payload = std::move(payload), bytes_payload, respond = std::move(respond)]() mutable {
        Result<Json> out = run_command(cmd, app, states, std::move(payload), bytes_payload);
        app.post_to_main([respond = std::move(respond), out = std::move(out)]() mutable { respond(std::move(out)); });
    });
}

bool dispatch(AppHandle& app, StateRegistry& states, const std::string& name, Payload payload, bool bytes_payload,
              Responder respond) {
    const Command* cmd = find_command(name);
    // The responder is dropped uncalled here. It was taken by value, so a caller that moved its
    // own in must have another way to reply, for instance with not_found_text.
    if (!cmd) return false;
    run_call(*cmd, app, states, std::move(payload), bytes_payload, std::move(respond));
    return true;
}

// Text that breaks off, such as {"id":7,"cmd":"x","args":{ still yields id 7 and the name "x",
// with the arguments marked unreadable; run_command or the command's arguments then produce the
// error for id 7.
std::optional<BridgeRequest> read_bridge_request(std::string_view text) {
    // The arguments sit one level below the request itself.
    auto read = json_text::read(text, json_text::kMaxDepth + 1, json_text::Arguments::ArgsMember);
    BridgeRequest out;
    if (!read) {
        // The members before the one that could not be read still name the
        // call (the page writes its id, key and command before the
        // arguments), so that it is answered rather than left waiting.
        auto leading = json_text::read_leading_members(text);
        if (!leading) return std::nullopt;
        ArgJson& req = *leading;
        // Without an integer or string id there is nothing to address a reply to, so the request
        // is dropped. The well-formed route below takes an id of any type.
        if (auto it = req.find("id"); it != req.end() && (it->is_number_integer() || it->is_string())) out.id = Json(*it);
        else return std::nullopt;
        // A key or command that is not a string leaves its field empty and does not refuse the
        // request. The string is moved out of the parsed document, which is discarded afterwards.
        if (auto it = req.find("key"); it != req.end() && it->is_string()) out.key = std::move(it->get_ref<std::string&>());
        if (auto it = req.find("cmd"); it != req.end() && it->is_string()) out.name = std::move(it->get_ref<std::string&>());
        out.args.unreadable = json_text::kNotJson;
        return out;
    }
    // Well-formed JSON such as [1] or 42 ends here.
    if (!read->payload.value.is_object()) return std::nullopt;
    ArgJson& req = read->payload.value;
    if (auto it = req.find("id"); it != req.end()) out.id = Json(*it);
    if (auto it = req.find("key"); it != req.end() && it->is_string()) out.key = std::move(it->get_ref<std::string&>());
    if (auto it = req.find("cmd"); it != req.end() && it->is_string()) out.name = std::move(it->get_ref<std::string&>());
    // Tested after id, key and command are taken, so the refusal can be addressed. The arguments
    // are not passed on, because the container that was too deep is missing from them.
    if (read->too_deep) {
        out.args.unreadable = json_text::kTooDeep;
        return out;
    }
    // Absent arguments leave the payload's default value. Below, substr(5) cuts "/args" and keeps
    // the slash, so "/args/peer" becomes "/peer"; repeats elsewhere in the request are not passed
    // on.
    if (auto it = req.find("args"); it != req.end()) out.args.value = std::move(*it);
    // Repeated keys inside the arguments, as pointers into them.
    for (auto& pointer : read->payload.repeated_keys)
        if (pointer.starts_with("/args/")) out.args.repeated_keys.push_back(pointer.substr(5));
    return out;
}

// The id goes through the JSON writer too, so a string id keeps its quotes and an absent one is
// echoed as null.
std::string bridge_reply_text(const Json& id, const Result<Json>& out) {
    std::string text = "{\"id\":";
    json_text::write(id, text);
    if (out) {
        text += ",\"ok\":";
        json_text::write(*out, text);
    } else {
        text += ",\"err\":";
        // Wrapping the error in a Json string gets its quotes and control characters escaped;
        // appended raw, they could break the reply.
        json_text::write(Json(out.error()), text);
    }
    text += '}';
    return text;
}

}  // namespace core
