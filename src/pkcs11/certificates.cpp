/*
 * Lists a token's X.509 certificates in one pass under the scan lock: load the driver, find the
 * slot, open a read-only session, search, then read and parse each object. A failing driver call
 * ends the listing with an error, while an object that simply holds no usable certificate is
 * passed over. A successful run logs the count, the serial numbers and the time taken.
 */
#include "pkcs11/certificates.hpp"

#include "diag/log.hpp"
#include "pkcs11/errors.hpp"
#include "pkcs11/lock.hpp"
#include "pkcs11/objects.hpp"
#include "pkcs11/text.hpp"
#include "pkcs11/token.hpp"

namespace pkcs11 {

namespace {

std::string serial_list(const std::vector<CertInfo>& certs) {
    std::string out;
    for (const auto& c : certs) out += (out.empty() ? "" : ", ") + c.serial_number;
    return out;
}

std::string as_text(const util::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

util::Result<std::vector<CertInfo>> get_certificates(const TokenInfo& token, std::chrono::nanoseconds lock_wait) {
    // The lock object lives until the function returns, so every driver call below runs under it.
    // The clock starts afterwards, which keeps the waiting time out of the logged milliseconds.
    auto lock = lock_with_timeout(lock_wait);
    if (!lock) {
        diag::log("pkcs11", "get_certificates: gave up waiting for the scan lock");
        return util::fail(util::Kind::TokenBusy, kTokenBusy);
    }
    const auto start = std::chrono::steady_clock::now();

    auto module = load_module(token.driver_path);
    if (!module) return util::fail(module.error());
    auto slot = find_slot(**module, token);
    if (!slot) return util::fail(slot.error());
    auto session = Session::open(*module, *slot, Session::Access::ReadOnly);
    if (!session) return util::fail(error_text(session.error()));

    auto handles = find_objects(*session, {Attr::ulong(CKA_CLASS, CKO_CERTIFICATE),
                                           Attr::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)});
    if (!handles) return util::fail(error_text(handles.error()));

    std::vector<CertInfo> certs;
    for (CK_OBJECT_HANDLE handle : *handles) {
        // The results are read back by position: 0 is the value, 1 the label, 2 the id. Keep the
        // indexes below in step with this list.
        auto attrs = read_attributes(*session, handle, {CKA_VALUE, CKA_LABEL, CKA_ID});
        if (!attrs) return util::fail(error_text(attrs.error()));
        auto& value = (*attrs)[0];
        const auto& label = (*attrs)[1];
        auto& id = (*attrs)[2];
        if (!value) continue;
        auto cert = parse_certificate(*value);
        if (!cert) continue;
        // A missing label becomes empty text and a missing id an empty byte string, so neither
        // drops the certificate.
        certs.push_back(build_cert_info(token.slot_id, utf8_lossy(label ? as_text(*label) : ""), std::move(*value),
                                        **cert, id ? std::move(*id) : util::Bytes{}));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    diag::log("pkcs11", "get_certificates: " + std::to_string(certs.size()) + " cert(s) [" + serial_list(certs) +
                            "] in " + std::to_string(ms.count()) + "ms");
    return certs;
}

}  // namespace pkcs11
