#include "commands/tokens.hpp"

#include "pkcs11/certificates.hpp"
#include "pkcs11/discovery.hpp"
#include "pkcs11/scan.hpp"
#include "pkcs11/text.hpp"

namespace commands {

nlohmann::ordered_json list_tokens_blocking() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& token : pkcs11::list_tokens()) list.push_back(pkcs11::to_json(token));
    return list;
}

Answer get_certificates_blocking(pkcs11::TokenInfo token) {
    auto certs = pkcs11::get_certificates(token);
    if (!certs) return util::fail(certs.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& cert : *certs) list.push_back(pkcs11::to_json(cert));
    return list;
}

nlohmann::json get_available_drivers() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& path : pkcs11::bundled_driver_paths()) list.push_back(pkcs11::utf8_lossy(path.native()));
    return list;
}

nlohmann::ordered_json token_health() { return pkcs11::to_json(pkcs11::health()); }

}  // namespace commands
