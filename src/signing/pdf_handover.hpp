#pragma once
// What file signing hands a ".pdf" path to: the PDF signing by incremental
// update, defined with it (src/signing/pdf). Declared here so that file
// signing does not depend on the PDF code's headers.
#include <optional>
#include <string>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace signing::pdf {

struct Placement;  // where the stamp goes; defined with the stamp code

// Signs the PDF at `path` and answers the path of the signed file it wrote.
util::Result<std::string> sign_pdf(const std::string& path, const pkcs11::TokenInfo& token,
                                   const util::SecureString& pin, const pkcs11::CertInfo& cert,
                                   const std::optional<util::Bytes>& stamp,
                                   const Placement* placement,  // none: the default placement
                                   const std::optional<std::string>& output);

}  // namespace signing::pdf
