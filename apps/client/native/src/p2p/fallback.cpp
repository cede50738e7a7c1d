/*
 * Builds the table of P2P and voice commands whose bodies do no transport work: each either fails
 * with one shared text or succeeds with a JSON null. Inputs are still declared in full, so a
 * missing manager or a malformed argument is reported before the body's own answer. The body's
 * parameters follow the declared inputs in type and order.
 */
#include "p2p/fallback.h"


namespace p2p::fallback {
namespace {
constexpr const char* kLinuxOnly = "native P2P transport is Linux-only";

// The signal record: one required string `type`; other keys are ignored.
Result<std::string> read_signal(const Args& f) { return f.str("type"); }
// "SignalIn" is the name that shape errors show, as in "expected struct SignalIn".
const RecordShape kSignalFields("SignalIn", {"type"});

// The transport and voice commands take their manager and arguments, then
// refuse (those that would open something) or do nothing.
using Manager = std::shared_ptr<P2pManager>;
using Voice = std::shared_ptr<VoiceManager>;

// The parameters stay unnamed because nothing reads them, but they must match the inputs declared
// in commands().
Result<Json> refuse_peer(const Manager&, const std::string&) { return fail(kLinuxOnly); }
Result<Json> refuse_signal(const Manager&, const std::string&, const std::string&) { return fail(kLinuxOnly); }
Result<Json> refuse_send(const Manager&, const std::string&, const std::string&) { return fail(kLinuxOnly); }
// The manager is an empty struct that holds no peers, so there is nothing to close and the call
// succeeds.
Result<Json> ignore_peer(const Manager&, const std::string&) { return Json(nullptr); }
Result<Json> ignore_servers(const Manager&, const std::vector<std::string>&) { return Json(nullptr); }
Result<Json> voice_refuse_peer(const Voice&, const std::string&) { return fail(kLinuxOnly); }
Result<Json> voice_refuse_signal(const Voice&, const std::string&, const std::string&) { return fail(kLinuxOnly); }
Result<Json> voice_ignore_peer(const Voice&, const std::string&) { return Json(nullptr); }
// The flag is read as a boolean and then dropped; no mute state is kept.
Result<Json> voice_ignore_muted(const Voice&, const std::string&, bool) { return Json(nullptr); }
Result<Json> voice_ignore_servers(const Voice&, const std::vector<std::string>&) { return Json(nullptr); }
}  // namespace

std::vector<Command> commands() {
    // Each call makes a new input descriptor, so no two table entries share one.
    auto p2p = [] { return in::state<P2pManager>("state"); };
    // Both managers use the field name "state". They don't clash, because the registry looks a
    // state up by its type; the name only appears in the error for a missing one.
    auto voice = [] { return in::state<VoiceManager>("state"); };
    // The record is read from the key "payload" and reaches the body as a plain string, the value
    // of its "type" field.
    auto signal = [] { return in::record<std::string>("payload", kSignalFields, read_signal); };
    return {
        command("p2p_create_offer", Mode::Sync, refuse_peer, p2p(), in::str("peerId")),
        command("p2p_handle_signal", Mode::Sync, refuse_signal, p2p(), in::str("peerId"), signal()),
        command("p2p_send", Mode::Sync, refuse_send, p2p(), in::str("peerId"), in::str("data")),
        command("p2p_close", Mode::Sync, ignore_peer, p2p(), in::str("peerId")),
        command("p2p_set_ice_servers", Mode::Sync, ignore_servers, p2p(), in::strings("servers")),
        command("voice_start", Mode::Sync, voice_refuse_peer, voice(), in::str("peerId")),
        command("voice_handle_signal", Mode::Sync, voice_refuse_signal, voice(), in::str("peerId"), signal()),
        command("voice_stop", Mode::Sync, voice_ignore_peer, voice(), in::str("peerId")),
        command("voice_set_muted", Mode::Sync, voice_ignore_muted, voice(), in::str("peerId"), in::boolean("muted")),
        command("voice_set_ice_servers", Mode::Sync, voice_ignore_servers, voice(), in::strings("servers")),
    };
}
}  // namespace p2p::fallback
