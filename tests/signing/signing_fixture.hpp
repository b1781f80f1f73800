#pragma once
// Shared pieces of the signing tests: a key-file signer for the test PKI's
// user, and OpenSSL's own check of a detached signature.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signing/key_file_signer.hpp"
#include "test_support.hpp"

namespace signing_test {

inline signing::KeyFileSigner pki_signer(const std::string& key_name = "user", const std::string& cert_name = "user") {
    const auto& pki = kktest::Pki::shared();
    auto s = signing::KeyFileSigner::load(pki.key(key_name), pki.der_bytes(cert_name));
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
}

// The CA certificates above the user, nearest first, as the chain lookup gives them.
inline std::vector<util::Bytes> user_chain() {
    const auto& pki = kktest::Pki::shared();
    return {pki.der_bytes("subca"), pki.der_bytes("inter"), pki.der_bytes("natca"), pki.der_bytes("root")};
}

// `openssl cms -verify` of a DER signature over `content`, trusting only the root.
inline kktest::CommandResult openssl_verify(const kktest::fs::path& content, const kktest::fs::path& p7s) {
    return kktest::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s.string(), "-content",
                        content.string(), "-CAfile", kktest::Pki::shared().pem("root").string(), "-out", "/dev/null"});
}

}  // namespace signing_test
