/*
 * Looks a certificate's serial number up in its issuer's CRL, from a cached file when possible and
 * by download otherwise. Both sources pass through the same CrlJudge, so a cached file is examined
 * as strictly as new bytes, and one that fails leads to a download. Bytes are written to the cache
 * only after they have been judged usable. Failures end as "no answer", leaving the caller to
 * decide what that means.
 */
#include "revocation/crl.hpp"

#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <system_error>

#include "revocation/chain.hpp"
#include "revocation/x509.hpp"
#include "util/files.hpp"
#include "util/http.hpp"

namespace revocation {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Spelled out because std::isalnum depends on the C locale, and cache file names must not change
// with it.
bool is_ascii_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::optional<std::string> first_http_uri(const GENERAL_NAMES* names) {
    // OpenSSL reports -1 entries for a null stack, so the loop is then skipped. An ldap address
    // listed before an http one is passed over.
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_URI) continue;
        std::string text = asn1_text(name->d.uniformResourceIdentifier);
        if (text.starts_with("http")) return text;
    }
    return std::nullopt;
}

// Fresh: modified less than max_age before `now`, and not in the future.
bool cache_fresh(const fs::path& path, Clock::time_point now, std::chrono::seconds max_age) {
    // stat gives seconds since the Unix epoch, which system_clock counts from too, so the two
    // times can be subtracted directly.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = now - modified;
    // The upper bound is exclusive: with a limit of 3600 s, an age of 3599 s is fresh and 3600 s
    // is stale. A negative age, as after the clock was set back, is refused.
    return age >= Clock::duration::zero() && age < max_age;
}

// Borrows both certificates, which must outlive it. check_crl builds one only after making sure
// that there is an issuer.
struct CrlJudge {
    const X509* cert;
    const X509* issuer;
    Clock::time_point cutoff;  // nextUpdate before this: too old

    // The answer of a usable CRL; none when the bytes are not one we can trust.
    std::optional<StatusAnswer> operator()(std::span<const std::uint8_t> bytes) const {
        X509CrlPtr crl = decode_crl(bytes);
        if (!crl) return std::nullopt;
        if (name_key(X509_CRL_get_issuer(crl.get())) != name_key(X509_get_issuer_name(cert))) return std::nullopt;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        // The signature is checked before the dates and entries are read, so nothing in the list
        // counts until the issuer's key has confirmed it. X509_CRL_verify returns 1 only for a
        // match; 0 and negative values are both refused.
        if (!key || X509_CRL_verify(crl.get(), key) != 1) return std::nullopt;
        const ASN1_TIME* next_update = X509_CRL_get0_nextUpdate(crl.get());
        // A CRL without nextUpdate is not limited in age here. The cutoff lies clock_skew before
        // now: with a skew of 300 s, a nextUpdate 200 s ago still passes.
        if (next_update && time_passed(next_update, cutoff)) return std::nullopt;

        util::Bytes serial = integer_content(X509_get0_serialNumber(cert));
        if (serial.empty()) return std::nullopt;  // unencodable: "not listed" would be a guess
        STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
        // A CRL that revokes nothing may have no list at all; the count is then -1, the loop does
        // not run and the answer is good.
        for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
            if (integer_content(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))) == serial)
                return StatusAnswer::revoked(kRevokedByCrl);
        }
        return StatusAnswer::good();
    }
};

}  // namespace

std::optional<std::string> crl_url(const X509* cert) {
    int crit = 0;
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, &crit, nullptr));
    if (!points) return std::nullopt;  // absent, repeated (crit -2) or undecodable
    std::optional<std::string> url;
    for (int i = 0; i < sk_DIST_POINT_num(points) && !url; ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        // `name` is a union, and type 0 marks the full-name form; reading `fullname` for a name
        // relative to the issuer would misread the data.
        if (point->distpoint && point->distpoint->type == 0) url = first_http_uri(point->distpoint->name.fullname);
    }
    // `url` holds its own copy of the text, so the decoded extension can be freed before
    // returning.
    CRL_DIST_POINTS_free(points);
    return url;
}

std::string crl_cache_name(std::string_view url) {
    std::string name;
    // No slash or dot of the address survives, so the name cannot lead out of the cache directory.
    // "a.b/é" becomes "a_b__.crl": the two bytes of "é" give one "_", because the second is a
    // continuation byte.
    for (unsigned char c : url) {
        if (is_ascii_alnum(c))
            name += static_cast<char>(c);
        else if ((c & 0xc0) != 0x80)  // a UTF-8 continuation byte belongs to the character before
            name += '_';
    }
    return name + ".crl";
}

StatusAnswer check_crl(const X509* cert, const X509* issuer, const CheckOptions& options) {
    auto url = crl_url(cert);
    if (!url || !issuer || !options.crl_cache_dir) return StatusAnswer::none();

    // A directory that cannot be created only makes the cache miss; the download below can still
    // answer.
    std::error_code ignored;
    fs::create_directories(*options.crl_cache_dir, ignored);
    const fs::path cache_file = *options.crl_cache_dir / crl_cache_name(*url);
    // One clock reading serves both the file's age and the nextUpdate cutoff, so the two tests
    // cannot disagree about the time.
    const Clock::time_point now = options.current_time();
    const CrlJudge judge{cert, issuer, now - options.clock_skew};

    if (cache_fresh(cache_file, now, options.crl_cache_max_age)) {
        if (auto cached = util::read_file(cache_file)) {
            if (auto answer = judge(*cached)) return *answer;
        }
    }

    auto fetched = util::http::fetch(
        {.url = *url},
        {.connect_timeout = options.crl_timeout, .total_timeout = options.crl_timeout, .max_body = options.crl_max_body});
    if (!fetched) return StatusAnswer::none();
    auto answer = judge(fetched->body);
    if (!answer) return StatusAnswer::none();
    (void)util::write_file_atomic(cache_file, fetched->body);  // a failed write only costs a later download
    return *answer;
}

}  // namespace revocation
