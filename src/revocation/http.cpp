/*
 * Performs one blocking HTTP exchange with libcurl and returns the collected body. Each fetch
 * creates its own handle, header list and Sink, so concurrent calls share only the one-time
 * library setup. The limits are set and checked before the transfer starts; on_data then gathers
 * the body piece by piece and enforces the cap as it grows.
 */
#include "revocation/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace revocation::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
    util::Bytes body;
    std::size_t max_body;
};

// libcurl takes any return value other than n as a write error, which fetch reports as a failure.
// With a cap of 1000 and 900 bytes held, a piece of 100 is accepted and one of 101 refused. The
// cap is needed here too because a server need not announce the length, and
// CURLOPT_MAXFILESIZE_LARGE can refuse up front only an announced one.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body.size() + n > sink->max_body) return 0;  // aborts the transfer
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

void init_curl_once() {
    // Several workers may make the first call together; call_once makes the others wait until the
    // setup has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

util::Result<util::Bytes> fetch(const Request& request) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return util::fail("http client: cannot create");
    CURL* h = curl.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& line : request.headers) {
        // On failure the old list is untouched and still owned by `headers`. On success the
        // returned head is, from the second line on, the pointer already held, so ownership is
        // released first; reset alone would free the list it had just been given.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return util::fail("http client: out of memory");
        (void)headers.release();
        headers.reset(next);
    }

    Sink sink{{}, request.max_body};
    // The scheme restriction and the limits must hold; a libcurl that refuses
    // one of them gets no request at all.
    const CURLcode limits[] = {
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())),
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),  // we run on worker threads
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body)),
    };
    // Setup errors begin "http client: " and transfer errors "http: ", which tells a refused
    // option from a failed exchange.
    for (CURLcode rc : limits)
        if (rc != CURLE_OK) return util::fail(std::string("http client: ") + curl_easy_strerror(rc));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "KavrelKey/3.0.5");
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so request.body must stay unchanged until
        // the transfer ends. The explicit size is needed because the DER body may contain zero
        // bytes, where a string length would stop.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return util::fail(std::string("http: ") + curl_easy_strerror(rc));
    return std::move(sink.body);
}

}  // namespace revocation::http
