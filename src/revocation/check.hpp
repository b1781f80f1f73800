#pragma once
// The revocation check run before anything is signed with a certificate:
// OCSP first, the issuer's CRL when OCSP gives no answer.
//
// `check_blocking` does network and file work and must not run on an Asio
// I/O thread or the GTK main thread. Asynchronous callers await `check`,
// which runs the blocking check on the module's own small thread pool and
// resumes the awaiting coroutine on its own executor:
//
//     util::Status status = co_await revocation::check(cert.raw_der);
//     if (!status) co_return util::fail(status.error());
//
// The pool is separate from the token worker pool so that a slow responder
// (up to the time-outs of CheckOptions) never holds up token work.
#include <boost/asio/awaitable.hpp>

#include <span>

#include "revocation/options.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace revocation {

// Success, or one of the texts: "cert parse: {}", the revoked texts of OCSP
// and CRL, or the text for neither source answering.
util::Status check_blocking(std::span<const std::uint8_t> cert_der, const CheckOptions& options);

boost::asio::awaitable<util::Status> check(util::Bytes cert_der, CheckOptions options = installed_options());

}  // namespace revocation
