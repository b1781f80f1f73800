#pragma once
// What the portal exchanges of Commands 3 and 4 run with.
#include <cstddef>

#include "util/http.hpp"

namespace ws_server {

// https only (for every redirect too), time-outs and body caps.
struct PortalOptions {
    util::http::Options http = default_portal_http();
    // Bodies quoted in failure texts and log lines are cut to this many bytes.
    std::size_t quoted_body_max = 512;

    static util::http::Options default_portal_http();
};

}  // namespace ws_server
