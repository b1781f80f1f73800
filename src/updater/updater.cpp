#include "updater/updater.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <memory>

#include "updater/minisign.hpp"
#include "util/files.hpp"

namespace updater {

namespace {

struct HttpReply {
    long status = 0;
    util::Bytes body;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<util::Bytes*>(out);
    body->insert(body->end(), data, data + size * count);
    return size * count;
}

// GET over the allowed protocols (redirects included); the body whatever the status.
util::Result<HttpReply> http_get(const std::string& url, const char* protocols, const Config& config,
                                 const char* accept) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return util::fail("http: cannot create a request");
    HttpReply reply;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()), curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(config.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, ("KavrelKey/" + config.current_version).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    if (!config.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_file.c_str());
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return util::fail(std::string("http: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

bool is_https(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The value of "<name>:" among the trusted comment's words, if there.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    std::size_t at = 0;
    while (at < comment.size()) {
        auto end = comment.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = comment.size();
        auto word = comment.substr(at, end - at);
        if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == ':')
            return word.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

std::string_view file_name_of(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

}  // namespace

util::Status check_signed_release(std::string_view trusted_comment, const Release& release, const Config& config) {
    // The release document is not signed; only the trusted comment is. A good
    // signature over an older package must not pass for the offered release.
    auto file = comment_field(trusted_comment, "file");
    auto version = comment_field(trusted_comment, "version");
    if (!file || *file != file_name_of(release.url) || !version || *version != release.version)
        return util::fail(kSignedForAnotherRelease);
    auto signed_version = parse_version(*version);
    auto current = parse_version(config.current_version);
    if (!signed_version || !current || compare(*signed_version, *current) <= 0)
        return util::fail(kSignedForAnotherRelease);
    return {};
}

std::string expand_endpoint(std::string endpoint, const Config& config) {
    auto dash = config.target.find('-');
    std::string os = config.target.substr(0, dash);
    std::string arch = dash == std::string::npos ? std::string() : config.target.substr(dash + 1);
    replace_all(endpoint, "{{current_version}}", config.current_version);
    replace_all(endpoint, "{{target}}", os);
    replace_all(endpoint, "{{arch}}", arch);
    replace_all(endpoint, "{{bundle_type}}", config.bundle_type);
    return endpoint;
}

util::Result<std::optional<Release>> check(const Config& config) {
    if (config.endpoints.empty()) return util::fail("no updater endpoint is configured");
    for (const auto& endpoint : config.endpoints)
        if (!is_https(endpoint)) return util::fail(kInsecureEndpoint);
    auto current = parse_version(config.current_version);
    if (!current) return util::fail(current.error());

    std::string last_error;
    for (const auto& endpoint : config.endpoints) {
        auto reply = http_get(expand_endpoint(endpoint, config), "https", config, "application/json");
        if (!reply) {
            last_error = reply.error();
            continue;
        }
        if (reply->status == 204) return std::optional<Release>{};
        if (reply->status < 200 || reply->status > 299) {
            last_error = "update check failed: HTTP " + std::to_string(reply->status);
            continue;
        }
        auto release = parse_release({reinterpret_cast<const char*>(reply->body.data()), reply->body.size()},
                                     config.target);
        if (!release) return util::fail(release.error());
        auto offered = parse_version(release->version);
        if (!offered) return util::fail(offered.error());
        if (compare(*offered, *current) <= 0) return std::optional<Release>{};
        return std::optional<Release>(std::move(*release));
    }
    return util::fail(last_error);
}

util::Result<VerifiedPackage> download(const Release& release, const Config& config) {
    auto key = minisign::parse_public_key(config.pubkey);
    if (!key) return util::fail(key.error());
    auto reply = http_get(release.url, "http,https", config, "application/octet-stream");
    if (!reply) return util::fail("download: " + reply.error());
    if (reply->status < 200 || reply->status > 299)
        return util::fail("download failed: HTTP " + std::to_string(reply->status));
    auto comment = minisign::verify(*key, reply->body, release.signature);
    if (!comment) return util::fail(comment.error());
    if (auto signed_for = check_signed_release(*comment, release, config); !signed_for)
        return util::fail(signed_for.error());
    return VerifiedPackage(std::move(reply->body));
}

util::Status install(const VerifiedPackage& package, std::optional<std::filesystem::path> destination) {
    if (!destination) {
        auto self = util::executable_path();
        if (!self) return util::fail("install: cannot find the running program");
        destination = *self;
    }
    // Executable before it appears under the program's name.
    if (auto written = util::write_file_atomic(*destination, package.bytes(), 0755); !written)
        return util::fail("install: " + written.error());
    return {};
}

util::Status download_and_install(const Release& release, const Config& config,
                                  std::optional<std::filesystem::path> destination) {
    auto package = download(release, config);
    if (!package) return util::fail(package.error());
    return install(*package, std::move(destination));
}

}  // namespace updater
