#pragma once
// Shared pieces of the signing tests: the user's chain and OpenSSL's own check
// of a detached signature (the key-file signer lives in test support).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace signing_test {

using kktest::pki_signer;

// The CA certificates above the user, nearest first, as the chain lookup gives them.
inline std::vector<util::Bytes> user_chain() { return kktest::Pki::shared().trusted_cas(); }

// `openssl cms -verify` of a DER signature over `content`, trusting only the root.
inline kktest::CommandResult openssl_verify(const kktest::fs::path& content, const kktest::fs::path& p7s) {
    return kktest::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s.string(), "-content",
                        content.string(), "-CAfile", kktest::Pki::shared().pem("root").string(), "-out", "/dev/null"});
}

}  // namespace signing_test
