// Stands in for the PDF signing until it is built (src/signing/pdf replaces
// this file with the real sign_pdf).
#include "signing/pdf_handover.hpp"

namespace signing::pdf {

util::Result<std::string> sign_pdf(const std::string&, const pkcs11::TokenInfo&, const util::SecureString&,
                                   const pkcs11::CertInfo&, const std::optional<util::Bytes>&,
                                   const Placement*, const std::optional<std::string>&) {
    return util::fail("PDF signing is not available in this build");
}

}  // namespace signing::pdf
