/*
 * Signs data with a key on a soft token through three entry points: whole buffer, stream reader
 * and ready digest. One test compares the signatures byte for byte and lets the openssl command
 * line judge the first of them, so the code under test does not vouch for itself. Another walks
 * the ways a key can be found or missed, along with the error text of each failure. The last runs
 * signatures in parallel on one token, with a foreign session open, to show that logins do not
 * leak between threads.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "pkcs11/sign.hpp"
#include "pkcs11/token.hpp"
#include "soft_token.hpp"

namespace {

using util::Bytes;

// openssl dgst -sha256 -verify with the certificate's public key.
void expect_openssl_verifies(const kktest::TempDir& dir, const Bytes& data, const Bytes& signature) {
    // The dgst command takes a bare public key rather than a certificate, so the key is first
    // extracted from the user's PEM file.
    auto pki_pem = kktest::Pki::shared().pem("user").string();
    auto pub = (dir / "pub.pem").string();
    kktest::run_ok({"openssl", "x509", "-in", pki_pem, "-noout", "-pubkey", "-out", pub});
    kktest::write_file(dir / "data", std::string(data.begin(), data.end()));
    kktest::write_file(dir / "sig", std::string(signature.begin(), signature.end()));
    auto out = kktest::run_ok({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", (dir / "sig").string(),
                               (dir / "data").string()});
    // The verdict is read from the printed text as well, and that output becomes the failure
    // message.
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

TEST(TokenSigning, SignatureVerifiesAgainstTheCertificateAndEveryEntryGivesTheSameBytes) {
    kktest::SoftToken t;
    t.import_user();
    kktest::TempDir dir;
    // The size is 3,145,745 bytes, a multiple of neither 1 MiB nor 700,000, so a reader working in
    // such blocks ends with a short one.
    Bytes data(3 * (1 << 20) + 17);
    // The pattern runs 7, 38, 69 and so on modulo 256. As 31 is odd, the values repeat only after
    // 256 bytes, so a shifted or dropped piece would change the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);

    auto signature = pkcs11::sign_data(t.token, t.pin, t.user_cert(), data);
    ASSERT_TRUE(signature) << signature.error();
    // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
    EXPECT_EQ(signature->size(), 256u);
    expect_openssl_verifies(dir, data, *signature);

    std::size_t at = 0;
    auto streamed = pkcs11::sign_stream(t.token, t.pin, t.user_cert(), [&](std::span<std::uint8_t> buf) {
        // The reader hands out at most 700,000 bytes even when the buffer has room for more, so
        // the signer has to cope with short reads. Once `at` reaches the end, n is 0, which is how
        // the end of the data is told.
        std::size_t n = std::min<std::size_t>({buf.size(), data.size() - at, 700'000});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
        at += n;
        return util::Result<std::size_t>(n);
    });
    ASSERT_TRUE(streamed) << streamed.error();
    // Equality can be asked for only because this signature scheme uses no random salt: one key
    // and one digest give one result.
    EXPECT_EQ(*streamed, *signature);

    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    auto from_digest = pkcs11::sign_digest(t.token, t.pin, t.user_cert(), digest);
    ASSERT_TRUE(from_digest) << from_digest.error();
    EXPECT_EQ(*from_digest, *signature);

    // Twenty bytes is the length of a SHA-1 digest; the length alone is enough for refusal.
    EXPECT_EQ(pkcs11::sign_digest(t.token, t.pin, t.user_cert(), Bytes(20)).error(),
              "sign digest: expected a 32-byte SHA-256 digest");
    // A reader that fails on its first call makes the signing fail with the reader's own text,
    // with nothing added to it.
    auto broken = pkcs11::sign_stream(t.token, t.pin, t.user_cert(),
                                      [](std::span<std::uint8_t>) { return util::Result<std::size_t>(util::fail("read: gone")); });
    EXPECT_EQ(broken.error(), "read: gone");
    // The token is left ready for the next signature.
    EXPECT_TRUE(pkcs11::sign_data(t.token, t.pin, t.user_cert(), data));
}

TEST(TokenSigning, FindsTheKeyByIdThenByLabelAndReportsEachFailure) {
    kktest::SoftToken t;
    t.import_user();
    Bytes data{'h', 'i'};
    struct Case {
        std::string name;
        pkcs11::CertInfo cert;
        std::string pin;
        std::string error;  // empty: signs
    };
    // The id is tried first and the label is the fallback, so a wrong label does no harm beside a
    // good id, and an unknown id still signs when the label fits. An empty label with no id must
    // match nothing rather than pick some key.
    std::vector<Case> cases{
        {"by id", t.user_cert("no such label"), "1234", ""},
        {"by label without id", t.user_cert("Test User", ""), "1234", ""},
        {"label after unknown id", t.user_cert("Test User", "00112233445566778899aabbccddeeff00112233"), "1234", ""},
        {"neither", t.user_cert("Nobody", "00112233445566778899aabbccddeeff00112233"), "1234",
         "Private key not found"},
        {"empty label, no id", t.user_cert("", ""), "1234", "Private key not found"},
        {"wrong pin", t.user_cert(), "9999", "wrong_pin"},
    };
    for (const auto& c : cases) {
        auto r = pkcs11::sign_data(t.token, util::SecureString(c.pin), c.cert, data);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    // Each copy of the token record differs from the working one in a single field. Here the
    // driver still loads, so the failure comes from the search for the label; below, the driver
    // itself cannot be loaded.
    auto gone = t.token;
    gone.label = "Pulled out";
    EXPECT_EQ(pkcs11::sign_data(gone, t.pin, t.user_cert(), data).error(), R"(Error("Token 'Pulled out' not found"))");
    auto no_driver = t.token;
    no_driver.driver_path = "/nonexistent/libnothing.so";
    EXPECT_EQ(pkcs11::sign_data(no_driver, t.pin, t.user_cert(), data).error(), "LibraryNotFound");
}

TEST(TokenSigning, ConcurrentSignaturesOnOneTokenDoNotDisturbEachOther) {
    // PKCS#11 shares one login per application and token: unserialised, a
    // second login would answer "already logged in" (even for a wrong PIN)
    // and the first to finish would log the other out.
    kktest::SoftToken t;
    t.import_user();
    Bytes data{'x'};
    // A session of another operation (like a certificate read) stays open throughout.
    auto located = pkcs11::locate_token(t.token);
    ASSERT_TRUE(located);
    // In PKCS#11 the login state ends when an application closes its last session on the token.
    // With this session held open, closing the signing session does not log out by itself, so a
    // leftover login would be noticed by the thread with the wrong PIN.
    auto bystander = pkcs11::Session::open(located->module, located->slot);
    ASSERT_TRUE(bystander);

    constexpr int kThreads = 8;
    // Sized before the threads start and written by each thread only at its own index, so the
    // strings need no lock.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Thread 3 alone uses a wrong PIN. It must fail in each of its three rounds, even
            // while other threads are logged in with the right one.
            bool wrong = i == 3;
            for (int round = 0; round < 3; ++round) {
                auto r = pkcs11::sign_data(t.token, util::SecureString(wrong ? "0000" : "1234"), t.user_cert(), data);
                results[i] += r ? "ok;" : r.error() + ";";
            }
        });
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(results[i], i == 3 ? "wrong_pin;wrong_pin;wrong_pin;" : "ok;ok;ok;") << i;
}

}  // namespace
