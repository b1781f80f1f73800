#pragma once
// The revocation check run before anything is signed with a certificate:
// OCSP first, the issuer's CRL when OCSP gives no answer.
//
// `check_blocking` does network and file work and must not run on an Asio
// I/O thread or the GTK main thread. Asynchronous callers await `check`,
// which runs the blocking check as one job on the runtime's worker pool and
// resumes the awaiting coroutine on its own executor:
//
//     util::Status status = co_await revocation::check(rt.workers(), cert.raw_der, options);
//     if (!status) co_return util::fail(status.error());
//
// The pool starts a thread per waiting job, so a slow responder (up to the
// time-outs of CheckOptions) never holds up token work.
#include <boost/asio/awaitable.hpp>

#include <span>

#include "revocation/options.hpp"
#include "runtime/runtime.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace revocation {

// Success, or one of the texts: "cert parse: {}" (kind Parse), the revoked
// texts of OCSP and CRL (Revoked), or the text for neither source answering
// (Network), or the join-failure text of `check`'s job (Join).
util::Status check_blocking(std::span<const std::uint8_t> cert_der, const CheckOptions& options);

boost::asio::awaitable<util::Status> check(runtime::Workers& workers, util::Bytes cert_der, CheckOptions options);

}  // namespace revocation
