/*
 * Finds a newer release, fetches its package and writes it over the program. check asks the
 * endpoints in turn and yields a release only if it is newer than the configured current version.
 * download takes that release, holds the package in memory, verifies its signature and matches the
 * signed comment to the release before it makes a VerifiedPackage, the type install requires.
 * Config supplies the endpoints, limits, key and current version, and a failing step returns its
 * error without starting the next.
 */
#include "updater/updater.hpp"

#include <sys/stat.h>

#include <memory>

#include "updater/minisign.hpp"
#include "util/files.hpp"
#include "util/http.hpp"

namespace updater {

namespace {

// GET over https only (redirects included), the body capped; the status and
// the body whatever the status. `progress` hears of the body as it arrives.
util::Result<util::http::Response> http_get(const std::string& url, const Config& config, const char* accept,
                                            std::uint64_t max_body, Progress progress = {}) {
    // One configured timeout serves as both the connect and the total limit, so raising it for
    // large packages also lengthens the wait for a host that does not answer.
    return util::http::fetch({.url = url, .headers = {std::string("Accept: ") + accept}},
                             {.protocols = util::http::Protocols::kHttpsOnly,
                              .connect_timeout = config.timeout,
                              .total_timeout = config.timeout,
                              .max_body = max_body,
                              .ca_file = config.ca_file,
                              .progress = std::move(progress)});
}

bool is_https(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again and cannot keep the loop running.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The value of "<name>:" among the trusted comment's words, if there.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    // Words end at a space or tab, so a value can hold neither. In "timestamp:1 file:app.bin",
    // asking for "file" skips the first word and gives "app.bin". The first match wins, and
    // "file:" gives an empty value, not a missing one.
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
    // The query is cut off before the last slash is sought, since it may hold slashes:
    // "/a/app.bin?x=/y" gives "app.bin".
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
    // Versions are compared here as exact text, so "v1.2.0" in the comment does not match "1.2.0"
    // in the release document. A missing field fails like a wrong one.
    if (!file || *file != file_name_of(release.url) || !version || *version != release.version)
        return util::fail(kSignedForAnotherRelease);
    auto signed_version = parse_version(*version);
    auto current = parse_version(config.current_version);
    // Repeats the newer-than-current test on the signed version, because download accepts any
    // Release, not just one that came from check. An equal version is refused as well.
    if (!signed_version || !current || compare(*signed_version, *current) <= 0)
        return util::fail(kSignedForAnotherRelease);
    return {};
}

std::string expand_endpoint(std::string endpoint, const Config& config) {
    // "linux-x86_64" gives "linux" and "x86_64"; without a hyphen the arch is empty. {{target}}
    // receives just the first part, while parse_release looks up the platform by the whole target.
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
    if (config.endpoints.empty()) return util::fail(util::page_texts::kUpdateNoEndpoint);
    // The whole list is checked before the first request, so a single endpoint without https stops
    // the check even if an earlier one would have answered.
    for (const auto& endpoint : config.endpoints)
        if (!is_https(endpoint)) return util::fail(kInsecureEndpoint);
    auto current = parse_version(config.current_version);
    if (!current) return util::fail(current.error());

    std::string last_error;
    // A failed request or a status outside 2xx moves on to the next endpoint. A 204 or any other
    // 2xx reply is final: a document that cannot be read ends the check with an error, and later
    // endpoints are not asked.
    for (const auto& endpoint : config.endpoints) {
        auto reply = http_get(expand_endpoint(endpoint, config), config, "application/json", config.max_document);
        if (!reply) {
            last_error = reply.error().context(kCheckFailed);
            continue;
        }
        if (reply->status == 204) return std::optional<Release>{};
        if (reply->status < 200 || reply->status > 299) {
            last_error = std::string(kCheckFailed) + ": HTTP " + std::to_string(reply->status);
            continue;
        }
        auto release = parse_release({reinterpret_cast<const char*>(reply->body.data()), reply->body.size()},
                                     config.target);
        if (!release) return util::fail(release.error());
        auto offered = parse_version(release->version);
        if (!offered) return util::fail(offered.error());
        // The same or an older version gives the same empty result as a 204: with 1.4.0 running
        // and 1.4.0 offered, compare returns 0.
        if (compare(*offered, *current) <= 0) return std::optional<Release>{};
        return std::optional<Release>(std::move(*release));
    }
    // Reached only when every endpoint failed. The list is not empty, so this holds the error of
    // the last one tried.
    return util::fail(last_error);
}

util::Result<VerifiedPackage> download(const Release& release, const Config& config, const Progress& progress) {
    // Parsed before the request, so an unusable key costs no download.
    auto key = minisign::parse_public_key(config.pubkey);
    if (!key) return util::fail(key.error());
    auto reply = http_get(release.url, config, "application/octet-stream", config.max_package, progress);
    if (!reply) return util::fail(reply.error().context(kDownloadFailed));
    if (reply->status < 200 || reply->status > 299)
        return util::fail(std::string(kDownloadFailed) + ": HTTP " + std::to_string(reply->status));
    // The signature comes before the comment check, which takes its words as signed. The status
    // was tested earlier, so an error page is reported by its HTTP code and not as a bad
    // signature.
    auto comment = minisign::verify(*key, reply->body, release.signature);
    if (!comment) return util::fail(comment.error());
    if (auto signed_for = check_signed_release(*comment, release, config); !signed_for)
        return util::fail(signed_for.error());
    return VerifiedPackage(std::move(reply->body));
}

util::Status install(const VerifiedPackage& package, std::optional<std::filesystem::path> destination) {
    // With no destination given, the running program's own file is the one replaced.
    if (!destination) {
        auto self = util::executable_path();
        if (!self) return util::fail("install: cannot find the running program");
        destination = *self;
    }
    // Executable before it appears under the program's name.
    auto file = util::AtomicFile::create(*destination);
    if (!file) return util::fail(file.error().context("install: create " + destination->string()));
    if (auto s = (*file)->set_mode(0755); !s) return util::fail("install: cannot make the program executable");
    if (auto s = (*file)->write(package.bytes()); !s) return util::fail(s.error().context("install: write"));
    // Comes last, once mode and contents are in place; a failure in an earlier step returns
    // without reaching it.
    if (auto s = (*file)->commit(); !s) return util::fail(s.error().context("install: commit"));
    return {};
}

// Passes no progress callback; a caller that wants progress runs download and install itself.
util::Status download_and_install(const Release& release, const Config& config,
                                  std::optional<std::filesystem::path> destination) {
    auto package = download(release, config);
    if (!package) return util::fail(package.error());
    return install(*package, std::move(destination));
}

}  // namespace updater
