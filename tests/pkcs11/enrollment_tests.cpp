/*
 * Runs the whole enrollment path on a software token: generate a key pair and request, have a test
 * CA issue the certificate, write it under the key's id, list it and sign with it. The id returned
 * by key generation ties the steps together, since the writing, listing and removal checks find
 * their objects by it. The other tests cover refusals, which must leave the token as it was, and
 * the removal of key pairs that have no certificate. The openssl tool checks requests and
 * signatures independently of the code under test.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

#include "pkcs11/cert_write.hpp"
#include "pkcs11/certificates.hpp"
#include "pkcs11/keygen.hpp"
#include "pkcs11/lock.hpp"
#include "pkcs11/sign.hpp"
#include "soft_token.hpp"

namespace {

using util::Bytes;

// Class and label of every key object under `id`, in search order.
std::vector<std::pair<CK_ULONG, std::string>> key_objects(const kktest::SoftToken& t, const Bytes& id) {
    std::vector<std::pair<CK_ULONG, std::string>> out;
    // Private objects can only be seen after a user login, so a public session would miss half of
    // the pair.
    auto login = pkcs11::TokenLogin::open(t.token, CKU_USER, t.pin);
    EXPECT_TRUE(login);
    // Private keys are searched first, which fixes the order that the expected lists in the tests
    // use.
    for (CK_ULONG cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        auto found = pkcs11::find_objects(login->session(), {pkcs11::Attr::ulong(CKA_CLASS, cls), pkcs11::Attr::bytes(CKA_ID, id)});
        for (auto h : *found) {
            // An absent label and an empty one both come out as "".
            auto label = (*pkcs11::read_attributes(login->session(), h, {CKA_LABEL}))[0].value_or(Bytes{});
            out.emplace_back(cls, std::string(label.begin(), label.end()));
        }
    }
    return out;
}

// The listed attributes of the first object of class `cls` under `id` (none: absent).
std::vector<std::optional<Bytes>> attributes(const kktest::SoftToken& t, CK_ULONG cls, const Bytes& id,
                                             std::vector<CK_ATTRIBUTE_TYPE> types) {
    auto login = pkcs11::TokenLogin::open(t.token, CKU_USER, t.pin);
    EXPECT_TRUE(login);
    auto found = pkcs11::find_objects(login->session(), {pkcs11::Attr::ulong(CKA_CLASS, cls), pkcs11::Attr::bytes(CKA_ID, id)});
    // More than one match would make the choice of front() arbitrary, so exactly one is expected.
    EXPECT_TRUE(found && found->size() == 1);
    return *pkcs11::read_attributes(login->session(), found->front(), std::move(types));
}

// The test PKI's sub-CA issues a certificate for the request (subject as in
// the request unless `subject` is given).
Bytes issue(const kktest::TempDir& dir, const std::string& csr_pem, const std::string& serial_hex,
            const std::string& subject = "") {
    // The sub-CA signs whatever public key the request carries, so the issued certificate belongs
    // to the key pair on the token.
    const auto& pki = kktest::Pki::shared();
    kktest::write_file(dir / "req.pem", csr_pem);
    std::vector<std::string> argv{"openssl", "x509", "-req", "-in", (dir / "req.pem").string(), "-CA",
                                  pki.pem("subca").string(), "-CAkey", pki.key("subca").string(), "-set_serial",
                                  "0x" + serial_hex, "-days", "365", "-sha256", "-outform", "DER", "-out",
                                  (dir / "issued.der").string()};
    // Without -subj openssl copies the subject from the request; the override is how a test gets a
    // certificate without a CN.
    if (!subject.empty()) {
        argv.push_back("-subj");
        argv.push_back(subject);
    }
    kktest::run_ok(argv);
    return kktest::read_bytes(dir / "issued.der");
}

TEST(Enrollment, RequestVerifiesAndTheIssuedCertificateIsWrittenReadBackAndSigns) {
    kktest::SoftToken t;
    kktest::TempDir dir;
    const std::string cn = "Бат-Эрдэнэ Дорж";
    auto made = pkcs11::generate_keypair_and_csr(t.token, t.pin, cn);
    ASSERT_TRUE(made) << made.error();
    // destroy_orphan_keypair refuses ids shorter than 20 bytes, so a shorter id here would produce
    // pairs that could not be cleaned up.
    EXPECT_EQ(made->key_id.size(), 20u);
    EXPECT_TRUE(made->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
    EXPECT_TRUE(made->csr_pem.ends_with("-----END CERTIFICATE REQUEST-----\n"));
    EXPECT_EQ(key_objects(t, made->key_id),
              (std::vector<std::pair<CK_ULONG, std::string>>{{CKO_PRIVATE_KEY, cn}, {CKO_PUBLIC_KEY, cn}}));

    // The key objects as their templates make them: a private key that never
    // leaves the token and signs, a public one anyone may read.
    const std::optional<Bytes> yes = Bytes{CK_TRUE}, no = Bytes{CK_FALSE};
    EXPECT_EQ(attributes(t, CKO_PRIVATE_KEY, made->key_id,
                         {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN}),
              (std::vector<std::optional<Bytes>>{yes, yes, yes, yes, yes}));
    auto pub = attributes(t, CKO_PUBLIC_KEY, made->key_id,
                          {CKA_TOKEN, CKA_PRIVATE, CKA_ENCRYPT, CKA_VERIFY, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS});
    // The first five attributes compare as raw bytes. CKA_MODULUS_BITS is a CK_ULONG, whose width
    // and byte order depend on the platform, so it is decoded separately below.
    EXPECT_EQ(std::vector<std::optional<Bytes>>(pub.begin(), pub.begin() + 5),
              (std::vector<std::optional<Bytes>>{yes, no, yes, yes, Bytes{0x01, 0x00, 0x01}}));
    EXPECT_EQ(pkcs11::as_ulong(pub[5]), 2048u);

    kktest::write_file(dir / "req.pem", made->csr_pem);
    auto out = kktest::run_ok({"openssl", "req", "-in", (dir / "req.pem").string(), "-verify", "-noout", "-subject",
                               "-nameopt", "utf8"});
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    // The newline after the name makes sure that the CN ends the subject.
    EXPECT_NE(out.find("subject=CN=" + cn + "\n"), std::string::npos) << out;

    auto der = issue(dir, made->csr_pem, "8C2100FF");
    // write_certificate reports a refused label on standard error before trying again without it,
    // so silence means that the first attempt went through.
    testing::internal::CaptureStderr();
    auto written = pkcs11::write_certificate(t.token, t.pin, made->key_id, der);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(written) << written.error();

    // A public token object under the key's id, with the subject as OpenSSL encodes it.
    const unsigned char* p = der.data();
    // d2i_X509 moves the pointer it is given, hence the separate p; der itself stays usable for
    // the comparisons below.
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    unsigned char* subject_der = nullptr;
    // With a null output pointer i2d_X509_NAME allocates the buffer itself, and the caller has to
    // release it with OPENSSL_free.
    int subject_len = i2d_X509_NAME(X509_get_subject_name(x509.get()), &subject_der);
    Bytes subject(subject_der, subject_der + subject_len);
    OPENSSL_free(subject_der);
    EXPECT_EQ(attributes(t, CKO_CERTIFICATE, made->key_id, {CKA_TOKEN, CKA_PRIVATE, CKA_SUBJECT, CKA_VALUE}),
              (std::vector<std::optional<Bytes>>{yes, no, subject, der}));

    auto certs = pkcs11::get_certificates(t.token);
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_EQ(certs->size(), 1u);
    auto expected = *pkcs11::cert_info_from_der(t.token.slot_id, der, made->key_id);
    EXPECT_EQ(certs->front(), expected);
    // The label is taken from the certificate's CN, which is the name the request was made with.
    EXPECT_EQ(certs->front().label, cn);
    // The top bit of 8C is set, so the DER integer has a leading zero byte that shows up in the
    // serial.
    EXPECT_EQ(certs->front().serial_number, "008C2100FF");

    // The new key signs for its certificate.
    Bytes data{'d', 'o', 'c'};
    // Uses the record from the listing, not the one built here, so what get_certificates returns
    // must be enough to find the private key.
    auto signature = pkcs11::sign_data(t.token, t.pin, certs->front(), data);
    ASSERT_TRUE(signature) << signature.error();
    kktest::run_ok({"openssl", "x509", "-inform", "DER", "-in", (dir / "issued.der").string(), "-noout", "-pubkey",
                    "-out", (dir / "pub.pem").string()});
    kktest::write_file(dir / "data", "doc");
    kktest::write_file(dir / "sig", std::string(signature->begin(), signature->end()));
    EXPECT_NE(kktest::run_ok({"openssl", "dgst", "-sha256", "-verify", (dir / "pub.pem").string(), "-signature",
                              (dir / "sig").string(), (dir / "data").string()})
                  .find("Verified OK"),
              std::string::npos);
}

TEST(Enrollment, CertificateForAnotherKeyIsRefusedAndNothingIsWritten) {
    kktest::SoftToken t;
    kktest::TempDir dir;
    auto made = pkcs11::generate_keypair_and_csr(t.token, t.pin, "Owner");
    ASSERT_TRUE(made) << made.error();
    // A valid certificate whose key was never on this token.
    auto other = kktest::Pki::shared().der_bytes("user");
    EXPECT_EQ(pkcs11::write_certificate(t.token, t.pin, made->key_id, other).error(),
              "write cert: the certificate's public key is not the key pair's under this CKA_ID — nothing written");
    auto issued = issue(dir, made->csr_pem, "01");
    // Here the certificate is right for the key pair, but no key has the id of twenty 77 bytes.
    EXPECT_EQ(pkcs11::write_certificate(t.token, t.pin, Bytes(20, 0x77), issued).error(),
              "write cert: no key pair under this CKA_ID — nothing written");
    EXPECT_TRUE(pkcs11::write_certificate(t.token, t.pin, made->key_id, Bytes{1, 2, 3}).error().starts_with("parse cert: "));
    EXPECT_EQ(pkcs11::write_certificate(t.token, util::SecureString("0000"), made->key_id, issued).error(), "wrong_pin");
    // After four refusals with different causes the token must still hold no certificate.
    EXPECT_TRUE(pkcs11::get_certificates(t.token)->empty());

    // Without a CN the certificate is written in one attempt, without a label.
    auto no_cn = issue(dir, made->csr_pem, "02", "/O=No Name Org");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(pkcs11::write_certificate(t.token, t.pin, made->key_id, no_cn));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Writing again adds a second object; nothing is replaced.
    EXPECT_TRUE(pkcs11::write_certificate(t.token, t.pin, made->key_id, no_cn));
    auto certs = pkcs11::get_certificates(t.token);
    ASSERT_EQ(certs->size(), 2u);
    // Both objects have the same DER and id, so their records are equal and a caller cannot tell
    // them apart.
    EXPECT_EQ((*certs)[0], (*certs)[1]);
    EXPECT_EQ((*certs)[0].label, "");
    EXPECT_EQ((*certs)[0].key_id, made->key_id);
}

TEST(Enrollment, KeyGenerationFailuresLeaveTheTokenUnchanged) {
    kktest::SoftToken t;
    EXPECT_EQ(pkcs11::generate_keypair_and_csr(t.token, util::SecureString("0000"), "X").error(), "wrong_pin");
    auto gone = t.token;
    gone.label = "Gone";
    // The not-found text arrives wrapped in Error("..."), unlike the plain text that
    // get_certificates gives for the same cause.
    EXPECT_EQ(pkcs11::generate_keypair_and_csr(gone, t.pin, "X").error(), R"(Error("Token 'Gone' not found"))");
    EXPECT_TRUE(pkcs11::get_certificates(t.token)->empty());
    auto login = pkcs11::TokenLogin::open(t.token, CKU_USER, t.pin);
    // An empty query matches every object, and the login brings private ones into view, so a
    // leftover half of a pair would show here.
    EXPECT_TRUE(pkcs11::find_objects(login->session(), {})->empty());
}

TEST(Enrollment, EmptyCommonNameAndFreshKeyIds) {
    kktest::SoftToken t;
    kktest::TempDir dir;
    auto a = pkcs11::generate_keypair_and_csr(t.token, t.pin, "");
    auto b = pkcs11::generate_keypair_and_csr(t.token, t.pin, "");
    ASSERT_TRUE(a && b);
    // Both pairs have the same empty name, so the id cannot depend on the name alone.
    EXPECT_NE(a->key_id, b->key_id);
    EXPECT_EQ(key_objects(t, a->key_id),
              (std::vector<std::pair<CK_ULONG, std::string>>{{CKO_PRIVATE_KEY, ""}, {CKO_PUBLIC_KEY, ""}}));
    kktest::write_file(dir / "req.pem", a->csr_pem);
    EXPECT_NE(kktest::run_ok({"openssl", "req", "-in", (dir / "req.pem").string(), "-verify", "-noout"}).find("verify OK"),
              std::string::npos);
}

TEST(Enrollment, OrphanRemovalTakesExactlyTheKeyObjectsOfAnUnpairedKey) {
    kktest::SoftToken t;
    t.import_user();
    kktest::TempDir dir;
    auto paired = pkcs11::generate_keypair_and_csr(t.token, t.pin, "Paired");
    auto orphan = pkcs11::generate_keypair_and_csr(t.token, t.pin, "Orphan");
    ASSERT_TRUE(paired && orphan);
    // Writing the certificate is what sets the two pairs apart: this one is now protected from
    // removal, the other is not.
    ASSERT_TRUE(pkcs11::write_certificate(t.token, t.pin, paired->key_id, issue(dir, paired->csr_pem, "03")));

    EXPECT_EQ(pkcs11::destroy_orphan_keypair(t.token, t.pin, paired->key_id).error(),
              "a certificate is paired with this key — nothing removed");
    EXPECT_EQ(key_objects(t, paired->key_id).size(), 2u);
    // Drops the last byte of a real id, leaving 19. The length is refused, so a cut-off id never
    // counts as a match.
    EXPECT_EQ(pkcs11::destroy_orphan_keypair(t.token, t.pin, Bytes(orphan->key_id.begin(), orphan->key_id.end() - 1))
                  .error(),
              "refusing to clean up: CKA_ID is 19 bytes, expected at least 20");
    EXPECT_EQ(pkcs11::destroy_orphan_keypair(t.token, util::SecureString("0000"), orphan->key_id).error(), "wrong_pin");
    {
        // The inner scope gives the lock back at its end; the removal after it needs the lock.
        auto held = pkcs11::lock_with_timeout(std::chrono::seconds(1));
        EXPECT_EQ(pkcs11::destroy_orphan_keypair(t.token, t.pin, orphan->key_id, std::chrono::milliseconds(60)).error(),
                  "token_busy: another token operation is still running");
    }
    auto removed = pkcs11::destroy_orphan_keypair(t.token, t.pin, orphan->key_id);
    ASSERT_TRUE(removed) << removed.error();
    // Counts objects, not pairs: one private and one public key.
    EXPECT_EQ(*removed, 2u);
    EXPECT_TRUE(key_objects(t, orphan->key_id).empty());
    // Finding nothing is a success with a count of 0, so repeating a removal does no harm.
    EXPECT_EQ(*pkcs11::destroy_orphan_keypair(t.token, t.pin, orphan->key_id), 0u);

    // Everything else is still there: the paired key with its certificate, the imported user's.
    EXPECT_EQ(key_objects(t, paired->key_id).size(), 2u);
    EXPECT_EQ(key_objects(t, *util::hex_decode(kktest::kUserKeyIdHex)).size(), 2u);
    // The imported user's certificate and the paired one.
    EXPECT_EQ(pkcs11::get_certificates(t.token)->size(), 2u);
}

}  // namespace
