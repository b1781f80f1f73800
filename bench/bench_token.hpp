#pragma once
// The token and certificate records a benchmark signs with, from its
// command line: the driver, the token's label and serial, the key id (hex)
// and the certificate's DER file.
#include <string>
#include <utility>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

inline util::Result<std::pair<pkcs11::TokenInfo, pkcs11::CertInfo>> bench_token(
    const std::string& module, const std::string& label, const std::string& serial, const std::string& key_id_hex,
    const std::string& cert_file) {
    pkcs11::TokenInfo token;
    token.driver_path = module, token.label = label, token.serial = serial;
    auto der = util::read_file(cert_file);
    auto key_id = util::hex_decode(key_id_hex);
    if (!der || !key_id) return util::fail("cannot read the certificate or the key id");
    auto cert = pkcs11::cert_info_from_der(0, *der, *key_id);
    if (!cert) return util::fail(cert.error());
    return std::pair{std::move(token), std::move(*cert)};
}
