#include "p2p/fallback.h"

#include "state.h"

namespace p2p::fallback {
namespace {
constexpr const char* kLinuxOnly = "native P2P transport is Linux-only";

// The signal record: one required string `type`; other keys are ignored.
arg::Read<std::string> read_signal(const Args& f) { return f.str("type"); }
const std::vector<const char*> kSignalFields = {"type"};

Outcome create_offer(Ctx& ctx) {
    STATE(m, P2pManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    return fail(kLinuxOnly);
}
Outcome handle_signal(Ctx& ctx) {
    STATE(m, P2pManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    TRY(payload, ctx.args.record<std::string>("payload", kSignalFields, read_signal));
    return fail(kLinuxOnly);
}
Outcome send(Ctx& ctx) {
    STATE(m, P2pManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    TRY(data, ctx.args.str("data"));
    return fail(kLinuxOnly);
}
Outcome close(Ctx& ctx) {
    STATE(m, P2pManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    return Json(nullptr);
}
Outcome set_ice_servers(Ctx& ctx) {
    STATE(m, P2pManager, "state");
    TRY(servers, ctx.args.strings("servers"));
    return Json(nullptr);
}
Outcome voice_start(Ctx& ctx) {
    STATE(m, VoiceManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    return fail(kLinuxOnly);
}
Outcome voice_handle_signal(Ctx& ctx) {
    STATE(m, VoiceManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    TRY(payload, ctx.args.record<std::string>("payload", kSignalFields, read_signal));
    return fail(kLinuxOnly);
}
Outcome voice_stop(Ctx& ctx) {
    STATE(m, VoiceManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    return Json(nullptr);
}
Outcome voice_set_muted(Ctx& ctx) {
    STATE(m, VoiceManager, "state");
    TRY(peer, ctx.args.str("peerId"));
    TRY(muted, ctx.args.boolean("muted"));
    return Json(nullptr);
}
Outcome voice_set_ice_servers(Ctx& ctx) {
    STATE(m, VoiceManager, "state");
    TRY(servers, ctx.args.strings("servers"));
    return Json(nullptr);
}
}  // namespace

std::vector<Command> commands() {
    return {
        {"p2p_create_offer", Mode::Sync, create_offer},
        {"p2p_handle_signal", Mode::Sync, handle_signal},
        {"p2p_send", Mode::Sync, send},
        {"p2p_close", Mode::Sync, close},
        {"p2p_set_ice_servers", Mode::Sync, set_ice_servers},
        {"voice_start", Mode::Sync, voice_start},
        {"voice_handle_signal", Mode::Sync, voice_handle_signal},
        {"voice_stop", Mode::Sync, voice_stop},
        {"voice_set_muted", Mode::Sync, voice_set_muted},
        {"voice_set_ice_servers", Mode::Sync, voice_set_ice_servers},
    };
}
}  // namespace p2p::fallback
