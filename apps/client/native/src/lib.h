// Start-up, the setup hook, the exit handler and the command dispatcher:
// the parts of the native core that the desktop host and the headless
// runner share.
#pragma once

#include "command.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AppHandle;
class StateRegistry;

namespace core {
inline constexpr const char* kDatabaseFile = "tarnwick.db";
inline constexpr const char* kExtensionFile = "crsqlite.so";

// The managed states that exist before the event loop runs, in their order.
void register_initial_states(StateRegistry& states);

// Runs once when the event loop is ready: profile directory, database, crash hook.
Result<void> setup_hook(AppHandle& app, StateRegistry& states);

// The extension under `development_dir`/extensions (the build's own, fixed at
// build time for start-up), else under the resource directory.
std::optional<std::string> resolve_extension_path(const AppHandle& app, const std::string& development_dir);

// The run-loop exit: lets the CRDT extension finish its work.
void on_exit(StateRegistry& states);

// Every command of the table, by exact name.
const std::vector<Command>& command_table();
const Command* find_command(const std::string& name);

using Responder = std::function<void(Result<Json>)>;

// Answers one call of `cmd`: on the calling thread, or for an asynchronous
// command from a worker task through app.post_to_main. `cmd` outlives the call.
void run_call(const Command& cmd, AppHandle& app, StateRegistry& states, Payload payload, bool bytes_payload,
              Responder respond);

// Answers one call by name. Returns false, leaving the call unanswered, when the name
// is not in the table. Asynchronous commands answer from a worker task
// through app.post_to_main.
bool dispatch(AppHandle& app, StateRegistry& states, const std::string& name, Payload payload, bool bytes_payload,
              Responder respond);

// Runs one command on the calling thread. An exception that escapes it is a
// panic: reported through the panic hook and answered as an error text.
Result<Json> run_command(const Command& cmd, AppHandle& app, StateRegistry& states, Payload payload,
                         bool bytes_payload);

// One request of the page's bridge, read from its JSON text
// {"id", "cmd", "args", "key"}: the arguments one level below the top.
struct BridgeRequest {
    Json id;                          // echoed in the reply; null when absent
    std::optional<std::string> key;   // the invocation key, when it is a string
    std::optional<std::string> name;  // the command, when it is a string
    Payload args;                     // unreadable when they could not be read
};
// None when the text is not a JSON object, or, where it stops being JSON,
// before an id was read: such a request cannot be answered, and is dropped.
// Arguments that cannot be read (not JSON, nested too deep) come as a
// payload that says why.
std::optional<BridgeRequest> read_bridge_request(std::string_view text);
// The reply's text: {"id":ID,"ok":VALUE} or {"id":ID,"err":"TEXT"}.
std::string bridge_reply_text(const Json& id, const Result<Json>& out);

// The bridge's answer for a name outside the table.
std::string not_found_text(const std::string& name);
}  // namespace core
