// One call the way the desktop bridge runs it: the request's JSON text
// {"id","cmd","args","key"} read, the command dispatched, and the reply
// text {"id":..,"ok":..} written. Only the Qt string conversions and the
// web channel are left out. Shared by the benchmarks that compare a
// command with the work it does; they run with the app's allocator policy
// (heap::keep_freed_memory), both sides alike.
#pragma once

#include "measure.h"

#include "base/heap.h"
#include "headless_app.h"
#include "json_text.h"
#include "lib.h"
#include "state_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The request text of one call, its arguments given as JSON text.
inline std::string request_text(long id, std::string_view cmd, std::string_view args_json) {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"cmd\":";
    json_text::write(Json(std::string(cmd)), out);
    out += ",\"args\":";
    out += args_json;
    out += ",\"key\":\"bench\"}";
    return out;
}

// The reply text to one request text; exits on a request the bridge would drop.
inline std::string answer_text(HeadlessApp& app, StateRegistry& states, std::string_view request) {
    auto req = core::read_bridge_request(request);
    if (!req || !req->name) {
        std::fprintf(stderr, "bench: malformed request\n");
        std::exit(1);
    }
    std::optional<Result<Json>> answer;
    if (!core::dispatch(app, states, *req->name, std::move(req->args), false,
                        [&](Result<Json> out) { answer = std::move(out); }))
        answer = fail(core::not_found_text(*req->name));
    app.pump_until([&] { return answer.has_value(); });
    return core::bridge_reply_text(req->id, *answer);
}

}  // namespace bench
