/*
 * Decides whether a certificate is still good and turns the result into a Status. check_blocking
 * decodes the certificate, finds its issuer, asks OCSP and falls back to the CRL; check runs the
 * same work as a job on the worker pool. Trouble in either source counts as "no answer" and not as
 * an error, and only when both stay silent does the check fail as a network problem.
 */
#include "revocation/check.hpp"

#include "config/install_settings.hpp"
#include "revocation/chain.hpp"
#include "revocation/crl.hpp"
#include "revocation/ocsp.hpp"
#include "revocation/x509.hpp"
#include "util/files.hpp"
#include "util/http.hpp"

namespace revocation {
namespace {

// Each failure, from a missing address to a failed transfer, gives none, which sends the caller on
// to the CRL. The same cert_id goes into the request and is later looked for in the response.
StatusAnswer ask_ocsp(const X509* cert, const X509* issuer, const CheckOptions& options) {
    auto url = ocsp_url(cert);
    if (!url) return StatusAnswer::none();
    auto cert_id = ocsp_cert_id(cert, issuer);
    if (!cert_id) return StatusAnswer::none();
    auto answer = util::http::fetch(
        {.url = *url,
         .post = true,
         .body = ocsp_request(*cert_id),
         .headers = {"Content-Type: application/ocsp-request", "Accept: application/ocsp-response"}},
        {.connect_timeout = options.ocsp_timeout, .total_timeout = options.ocsp_timeout, .max_body = options.ocsp_max_body});
    if (!answer) return StatusAnswer::none();
    // The clock is read after the transfer, so a slow exchange is judged by the time its answer
    // arrived.
    return parse_ocsp(answer->body, issuer, *cert_id, {options.current_time(), options.clock_skew});
}

}  // namespace

CheckOptions check_options(const config::InstallSettings& settings) {
    CheckOptions options;
    options.trusted_cas = settings.trusted_cas;
    if (auto data_dir = util::app_data_dir(settings.identifier)) options.crl_cache_dir = *data_dir / "crl";
    return options;
}

util::Status check_blocking(std::span<const std::uint8_t> cert_der, const CheckOptions& options) {
    auto cert = util::decode_certificate(cert_der);
    if (!cert) return util::fail(util::Kind::Parse, cert.error().context("cert parse"));

    X509Ptr issuer = find_issuer(cert->get(), options.trusted_cas);
    // ask_ocsp needs an issuer, so it is skipped without one. check_crl accepts the null pointer
    // and gives no answer, so an unknown issuer ends in the kNoAnswer failure.
    StatusAnswer answer = issuer ? ask_ocsp(cert->get(), issuer.get(), options) : StatusAnswer::none();
    if (!answer.answered()) answer = check_crl(cert->get(), issuer.get(), options);

    switch (answer.kind) {
        case StatusAnswer::Kind::good: return {};
        case StatusAnswer::Kind::revoked: return util::fail(util::Kind::Revoked, answer.text);
        case StatusAnswer::Kind::none: break;
    }
    // Silence is a failure: success is returned only for an explicit good answer.
    return util::fail(util::Kind::Network, kNoAnswer);
}

// Not a coroutine itself: the job owns the bytes and options it checks.
boost::asio::awaitable<util::Status> check(runtime::Workers& workers, util::Bytes cert_der, CheckOptions options) {
    return workers.run([der = std::move(cert_der), opts = std::move(options)] { return check_blocking(der, opts); });
}

}  // namespace revocation
