// The test controls over HTTP (POST /admin/...), switched on by
// --test-controls and answered only to loopback addresses; see help_text().
#pragma once

#include "http.h"
#include "relay.h"

namespace node {

// Answers one /admin request (the server checked the caller's address).
HttpResponse handle_admin(const HttpRequest& request, const QByteArray& body, Node& node);

}  // namespace node
