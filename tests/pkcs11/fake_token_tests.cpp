// What SoftHSM cannot be made to do: refuse a signature, a label or a
// destroy, hide an attribute, or match a search loosely.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include "driver_peers.hpp"
#include "pkcs11/cert_write.hpp"
#include "pkcs11/certificates.hpp"
#include "pkcs11/keygen.hpp"
#include "pkcs11/login.hpp"
#include "soft_token.hpp"

namespace {

using pkcs11::Attr;
using util::Bytes;

// A token served by a scriptable driver, with helpers to fill and search it. Member order matters:
// the driver file lives in dir and token takes its path from driver, so each must be built after
// the one it uses, and the directory is removed last.
struct FakeToken {
    kktest::TempDir dir;
    kktest::FakeDriver driver{dir / "libfake.so"};
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    util::SecureString pin{"1234"};

    // Logs in anew on each call, so it sees what is on the token at that moment; an empty query
    // lists every object.
    std::vector<CK_OBJECT_HANDLE> find(std::vector<Attr> query) const {
        auto login = pkcs11::TokenLogin::open(token, CKU_USER, pin);
        return *pkcs11::find_objects(login->session(), std::move(query));
    }
    void add(std::vector<Attr> attrs) const { ASSERT_EQ(kktest::create_object(token, std::move(attrs)), ""); }
    // The default numbers are mere filler for tests that never compare the key with a certificate.
    // A test that writes one has to pass the certificate's real modulus and exponent.
    void add_key_pair(const Bytes& id, const Bytes& modulus = Bytes(8, 1), const Bytes& exponent = {1, 0, 1}) const {
        add({Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY), Attr::bytes(CKA_ID, id)});
        add({Attr::ulong(CKA_CLASS, CKO_PUBLIC_KEY), Attr::bytes(CKA_ID, id), Attr::bytes(CKA_MODULUS, modulus),
             Attr::bytes(CKA_PUBLIC_EXPONENT, exponent)});
    }
};

// Reads one RSA number from the certificate's public key. X509_get0_pubkey lends the key, so it is
// released with the certificate and not on its own, while the BIGNUM is ours to free.
Bytes rsa_number(const Bytes& cert_der, const char* name) {
    const unsigned char* p = cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    X509_free(cert);
    return out;
}

// A driver that hangs inside C_Login holds up only the later logins on its
// own token, and those only for as long as they agreed to wait.
TEST(FakeTokenLogin, AHangingLoginHoldsUpOnlyItsOwnTokenAndOnlyForTheWait) {
    kktest::TempDir dir;
    kktest::FakeDriver hanging(dir / "libhang.so"), healthy(dir / "libok.so");
    auto token_on = [](const kktest::FakeDriver& driver) {
        return pkcs11::TokenInfo{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    };
    const util::SecureString pin("1234");
    hanging.hang("Login");
    // launch::async forces a real thread. A deferred task would not start before get(), and the
    // loop below would wait forever for the login to reach the driver.
    auto first = std::async(std::launch::async,
                            [&] { return pkcs11::TokenLogin::open(token_on(hanging), CKU_USER, pin).has_value(); });
    while (hanging.count("Login") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_TRUE(pkcs11::TokenLogin::open(token_on(healthy), CKU_USER, pin)) << "another token logs in meanwhile";

    auto later = pkcs11::TokenLogin::open(token_on(hanging), CKU_USER, pin, std::chrono::milliseconds(100));
    ASSERT_FALSE(later);
    EXPECT_EQ(pkcs11::failure_text(later.error()), "token_busy");
    EXPECT_EQ(pkcs11::to_json(pkcs11::pin_status(later.error())), nlohmann::json({{"error", "token_busy"}}));
    // The count stays at 1, so the refusal came from waiting in front of the driver and not from
    // the driver itself.
    EXPECT_EQ(hanging.count("Login"), 1) << "the later login never reached the driver";

    // Has to come before first.get(), which would otherwise block on the hanging login.
    hanging.release();
    EXPECT_TRUE(first.get());
}

TEST(FakeTokenEnrollment, RequestFailuresDestroyTheNewKeyPairOrSayWhatIsLeft) {
    FakeToken f;
    struct Case {
        std::string key, value;
        std::string error;
    };
    // One fault for each stage of making a request: generating the pair, a missing public key
    // attribute, a failing read, and signing. A missing attribute has its own text, while a
    // failing call passes on the driver's.
    for (const auto& c : std::vector<Case>{
             {"rv.GenerateKeyPair", "0x30", "keygen: Function::GenerateKeyPair: PKCS11 error: Some problem has occurred with the token and/or slot"},
             {"absent_attr", "0x120", "could not read generated public key"},
             {"rv.GetAttributeValue", "0x30", "read pubkey: Function::GetAttributeValue: PKCS11 error: Some problem has occurred with the token and/or slot"},
             {"rv.Sign", "0x30", "csr sign: Function::Sign: PKCS11 error: Some problem has occurred with the token and/or slot"},
         }) {
        f.driver.set(c.key, c.value);
        auto r = pkcs11::generate_keypair_and_csr(f.token, f.pin, "CN");
        // Clears the fault so that it cannot affect the next case. The clean-up has already run by
        // then, with the fault still active.
        f.driver.set(c.key, "");
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error(), c.error);
        // From the second case on, a pair had been created before the failure, so an empty token
        // proves that both objects were destroyed.
        EXPECT_TRUE(f.find({}).empty()) << c.key;
    }

    // When the token will not destroy them, each object left behind is named on standard error.
    f.driver.set("rv.Sign", "0x30");
    f.driver.set("rv.DestroyObject", "0x30");
    testing::internal::CaptureStderr();
    auto r = pkcs11::generate_keypair_and_csr(f.token, f.pin, "CN");
    std::string line = "[enroll] keygen failed (" + r.error() +
                       "); key object left behind: Function::DestroyObject: PKCS11 error: Some problem has occurred "
                       "with the token and/or slot\n";
    // The line appears twice, once for the private and once for the public key: failing to destroy
    // one object does not stop the attempt on the other.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    EXPECT_EQ(f.find({}).size(), 2u);
}

TEST(FakeTokenEnrollment, ARefusedLabelIsDroppedAndTheCertificateStillWritten) {
    FakeToken f;
    auto der = kktest::Pki::shared().der_bytes("user");
    Bytes id(20, 0x42);
    // The modulus must be the certificate's own or the write is refused. The exponent 00 01 00 01
    // equals 01 00 01, so the comparison has to ignore leading zeros.
    f.add_key_pair(id, rsa_number(der, OSSL_PKEY_PARAM_RSA_N), Bytes{0x00, 0x01, 0x00, 0x01});
    f.driver.set("reject_attr.CreateObject", "0x3");
    testing::internal::CaptureStderr();
    auto written = pkcs11::write_certificate(f.token, f.pin, id, der);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[enroll] CKA_LABEL rejected (Function::CreateObject: PKCS11 error: An invalid attribute type was "
              "specified in a template); writing without it\n");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(f.find({Attr::ulong(CKA_CLASS, CKO_CERTIFICATE), Attr::bytes(CKA_ID, id)}).size(), 1u);
    EXPECT_TRUE(f.find({Attr::bytes(CKA_LABEL, util::as_bytes("Test User"))}).empty());

    // Now creation fails with or without a label, so the second attempt cannot help and its error
    // is returned.
    f.driver.set("rv.CreateObject", "0x30");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pkcs11::write_certificate(f.token, f.pin, id, der).error(),
              "write cert: Function::CreateObject: PKCS11 error: Some problem has occurred with the token and/or slot");
    // Ends the capture; the text is dropped because only the returned error matters here.
    testing::internal::GetCapturedStderr();
}

TEST(FakeTokenEnrollment, RemovalReReadsEveryObjectBeforeDestroyingIt) {
    FakeToken f;
    Bytes mine(20, 0xA1), other(20, 0xB2);
    f.add_key_pair(mine);
    f.add_key_pair(other);
    // Shares the id but is not a key, so removal must leave it alone.
    f.add({Attr::ulong(CKA_CLASS, CKO_DATA), Attr::bytes(CKA_ID, mine)});

    // A driver that ignores CKA_ID in searches returns the other key too.
    f.driver.set("find.ignore", std::to_string(CKA_ID));
    f.driver.set("rv.GetAttributeValue", "0x30");
    testing::internal::CaptureStderr();
    EXPECT_EQ(*pkcs11::destroy_orphan_keypair(f.token, f.pin, mine), 0u);
    std::string unreadable = "[enroll] cleanup: skipping unreadable object: Function::GetAttributeValue: PKCS11 "
                             "error: Some problem has occurred with the token and/or slot\n";
    // Four lines because each of the two class searches, private and public, returns both keys
    // when the id is ignored. The data object does not appear, since the class is still matched.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), unreadable + unreadable + unreadable + unreadable);

    f.driver.set("rv.GetAttributeValue", "");
    f.driver.set("rv.DestroyObject", "0x30");
    testing::internal::CaptureStderr();
    EXPECT_EQ(*pkcs11::destroy_orphan_keypair(f.token, f.pin, mine), 0u);
    std::string skipped = "[enroll] cleanup: object did not re-verify, skipped\n";
    std::string refused = "[enroll] cleanup: destroy failed: Function::DestroyObject: PKCS11 error: Some problem has "
                          "occurred with the token and/or slot\n";
    // Within each class the key with the wanted id comes first and its destroy is refused; the
    // other key fails the id check and is skipped before any destroy.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refused + skipped + refused + skipped);

    f.driver.set("rv.DestroyObject", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(*pkcs11::destroy_orphan_keypair(f.token, f.pin, mine), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), skipped + skipped);
    // The id must count in searches again, or the queries below would also match the other key's
    // objects.
    f.driver.set("find.ignore", "");
    EXPECT_TRUE(f.find({Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY), Attr::bytes(CKA_ID, mine)}).empty());
    EXPECT_EQ(f.find({Attr::bytes(CKA_ID, other)}).size(), 2u);
    EXPECT_EQ(f.find({Attr::bytes(CKA_ID, mine)}).size(), 1u);  // the data object stays

    // A failed search is returned as an error, whereas objects that cannot be read or destroyed
    // are only reported and left out of the count.
    f.driver.set("rv.FindObjectsInit", "0x30");
    EXPECT_EQ(pkcs11::destroy_orphan_keypair(f.token, f.pin, mine).error(),
              "Function::FindObjectsInit: PKCS11 error: Some problem has occurred with the token and/or slot");
}

}  // namespace

namespace {

TEST(FakeTokenCertificates, BatchesHiddenAttributesAndReadFailures) {
    FakeToken f;
    auto der = kktest::Pki::shared().der_bytes("user");
    // The certificates share one DER, so the ids 0 to 11 are what tells them apart and shows their
    // order.
    for (int i = 0; i < 12; ++i) f.add(kktest::cert_object(der, "Cert " + std::to_string(i), Bytes{static_cast<std::uint8_t>(i)}));
    f.add({Attr::ulong(CKA_CLASS, CKO_CERTIFICATE), Attr::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)});  // no value

    f.driver.set("absent_attr", std::to_string(CKA_LABEL));
    auto certs = pkcs11::get_certificates(f.token);
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_EQ(certs->size(), 12u);  // found in batches of 10, the object without a value left out
    for (int i = 0; i < 12; ++i) {
        // A hidden label stays empty and is not filled in from the certificate's CN.
        EXPECT_EQ((*certs)[i].label, "");
        EXPECT_EQ((*certs)[i].key_id, Bytes{static_cast<std::uint8_t>(i)});
    }
    // The 13 objects come as 10, then 3, and a third call that finds none ends the search.
    EXPECT_EQ(f.driver.count("FindObjects"), 3);

    f.driver.set("rv.GetAttributeValue", "0x30");
    EXPECT_EQ(pkcs11::get_certificates(f.token).error(),
              "Function::GetAttributeValue: PKCS11 error: Some problem has occurred with the token and/or slot");
    // The read fault is still set, but the search comes first, so its error is the one reported.
    f.driver.set("rv.FindObjects", "0x30");
    EXPECT_EQ(pkcs11::get_certificates(f.token).error(),
              "Function::FindObjects: PKCS11 error: Some problem has occurred with the token and/or slot");
    // Every search that was started must also be ended, even when it failed midway, because a PKCS
    // #11 session allows only one active search.
    EXPECT_EQ(f.driver.count("FindObjectsFinal"), f.driver.count("FindObjectsInit"));
}

}  // namespace
