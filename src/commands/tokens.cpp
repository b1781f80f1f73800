/*
 * Turns what the pkcs11 layer returns into JSON answers. Lists keep the order that layer gave
 * them, and a failed lookup becomes a text for the page. Nothing is stored here between calls, so
 * token_facts_blocking looks its token up again each time.
 */
#include "commands/tokens.hpp"

#include "pkcs11/certificates.hpp"
#include "pkcs11/discovery.hpp"
#include "pkcs11/scan.hpp"
#include "pkcs11/text.hpp"
#include "pkcs11/token.hpp"
#include "util/page_texts.hpp"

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
    // A native path is raw bytes on Linux, and nlohmann::json throws when it dumps a string that
    // is not valid UTF-8.
    for (const auto& path : pkcs11::bundled_driver_paths()) list.push_back(pkcs11::utf8_lossy(path.native()));
    return list;
}

namespace {

// Zero counts as unknown too, so the page gets null instead of a limit of 0; a reported 4 goes out
// as 4.
nlohmann::json pin_length(CK_ULONG value) {
    if (value == CK_UNAVAILABLE_INFORMATION || value == 0) return nullptr;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

Answer token_facts_blocking(const pkcs11::TokenInfo& token) {
    auto located = pkcs11::locate_token(token);
    // A missing driver library gets a fixed text that the page can recognise; other lookup
    // failures pass on their own.
    if (!located)
        return located.error().kind == pkcs11::LookupFailure::Kind::LibraryNotFound
                   ? util::fail(util::Kind::NotFound, util::page_texts::kLibraryNotFound)
                   : util::fail(located.error().text);
    auto info = located->module->token_info(located->slot);
    if (!info) return util::fail(pkcs11::error_text(info.error()));
    nlohmann::ordered_json facts;
    facts["initialized"] = (info->flags & CKF_TOKEN_INITIALIZED) != 0;
    facts["min_pin_len"] = pin_length(info->ulMinPinLen);
    facts["max_pin_len"] = pin_length(info->ulMaxPinLen);
    return facts;
}

nlohmann::ordered_json token_health() { return pkcs11::to_json(pkcs11::health()); }

}  // namespace commands
