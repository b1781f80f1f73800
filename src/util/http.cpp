#include "util/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/version.hpp"

namespace util::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Receiver {
    const Sink& sink;
    std::uint64_t max_body;
    std::uint64_t received = 0;
    bool over_cap = false;
    bool stopped = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Receiver*>(user);
    const std::size_t n = size * count;
    if (r->received + n > r->max_body) {
        r->over_cap = true;
        return 0;  // aborts the transfer
    }
    r->received += n;
    if (!r->sink({reinterpret_cast<const std::uint8_t*>(data), n})) {
        r->stopped = true;
        return 0;
    }
    return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    const auto& source = *static_cast<const std::function<std::size_t(std::span<std::uint8_t>)>*>(user);
    return source({reinterpret_cast<std::uint8_t*>(buffer), size * count});
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string over_cap_text(std::uint64_t max_body) {
    return "http: the answer is larger than " + std::to_string(max_body) + " bytes";
}

}  // namespace

std::string user_agent() { return "KavrelKey/" + std::string(kVersion); }

Result<long> fetch_to(const Request& request, const Options& options, const Sink& sink) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return fail("http: cannot create a request");
    CURL* h = curl.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& line : request.headers) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return fail("http: out of memory");
        (void)headers.release();
        headers.reset(next);
    }

    const char* protocols = options.protocols == Protocols::kHttpsOnly ? "https" : "http,https";
    const std::string agent = user_agent();
    Receiver receiver{sink, options.max_body};
    // The allow-list, the limits and the trust anchors must hold; a libcurl
    // that refuses one of them sends no request at all.
    std::vector<CURLcode> settings = {
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols),
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols),
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L),
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects),
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())),
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),  // we run on worker threads
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body)),
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data),
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver),
        curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()),
    };
    if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
        settings.push_back(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes));
        settings.push_back(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count())));
    }
    if (!options.ca_file.empty()) settings.push_back(curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()));
    if (headers) settings.push_back(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    if (request.post) {
        settings.push_back(curl_easy_setopt(h, CURLOPT_POST, 1L));
        if (request.upload) {
            settings.push_back(curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload));
            settings.push_back(curl_easy_setopt(h, CURLOPT_READDATA, &request.upload));
            if (request.upload_size)
                settings.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                                    static_cast<curl_off_t>(*request.upload_size)));
        } else {
            settings.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
            settings.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                                static_cast<curl_off_t>(request.body.size())));
        }
    }
    for (CURLcode rc : settings)
        if (rc != CURLE_OK) return fail(std::string("http: ") + curl_easy_strerror(rc));

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_FILESIZE_EXCEEDED || receiver.over_cap) return fail(Kind::Network, over_cap_text(options.max_body));
    if (receiver.stopped) return fail("http: the receiver stopped");
    if (rc != CURLE_OK)
        return fail(rc == CURLE_OPERATION_TIMEDOUT ? Kind::Timeout : Kind::Network,
                    std::string("http: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Result<Response> fetch(const Request& request, const Options& options) {
    Response response;
    auto status = fetch_to(request, options, [&](std::span<const std::uint8_t> chunk) {
        response.body.insert(response.body.end(), chunk.begin(), chunk.end());
        return true;
    });
    if (!status) return fail(status.error());
    response.status = *status;
    return response;
}

}  // namespace util::http
