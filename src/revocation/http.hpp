#pragma once
// The small blocking HTTP client of the revocation check: one request, the
// whole body back whatever the status code. Only http and https are spoken,
// also after a redirect; every exchange has a total time-out and a body cap.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace revocation::http {

struct Request {
    std::string url;
    bool post = false;
    util::Bytes body;                  // sent when post
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds timeout{10'000};  // connect, send and receive together
    std::size_t max_body = 1 << 20;             // larger answers fail
};

// The response body; an error for transport failures, the time-out, a
// refused scheme or a body over the cap.
util::Result<util::Bytes> fetch(const Request& request);

}  // namespace revocation::http
