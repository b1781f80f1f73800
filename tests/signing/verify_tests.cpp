/*
 * Tests the reading side: the DER header reader on its own, then verify_file() on signatures that
 * are malformed, missing, matched to the wrong certificate or tied to an unusable key. The
 * VerifyFile fixture signs a small file afresh for each test, and its verify() writes the given
 * bytes as a ".p7s" and checks them against that file. Most cases compare error texts, because the
 * text shows which step stopped the verification and so in what order the steps run.
 */
#include <gtest/gtest.h>

#include "signing/cms.hpp"
#include "signing/der_reader.hpp"
#include "signing/digest.hpp"
#include "signing/sign_file.hpp"
#include "signing/verify.hpp"
#include "util/der_writer.hpp"
#include "cert_maker.hpp"
#include "signing_fixture.hpp"
#include "test_support.hpp"

namespace {

using util::Bytes;

TEST(DerReader, WalksElementsAndRefusesToReadPastTheData) {
    struct Case {
        Bytes data;
        std::uint8_t tag;
        std::string error;  // empty: success
        std::size_t content_size;
    };
    // In 04 81 80 the byte 81 announces one length byte, 80, which is 128; the content would start
    // at position 3, where the data already ends. A first length byte of 80 means indefinite
    // length, which DER forbids. 83 is refused for its form alone, although its three bytes spell
    // only 1.
    for (const auto& c : std::vector<Case>{
             {{0x30, 0x00}, 0x30, "", 0},
             {{0x04, 0x81, 0x80}, 0x04, "Content of 128 bytes at pos 3 runs past the end of data (3 bytes)", 0},
             {{}, 0x30, "Unexpected end of data at pos 0", 0},
             {{0x31, 0x00}, 0x30, "Expected tag 0x30 got 0x31", 0},
             {{0x30}, 0x30, "Empty length field", 0},
             {{0x30, 0x80}, 0x30, "Unsupported length encoding: 0x80", 0},
             {{0x30, 0x83, 0x00, 0x00, 0x01, 0x00}, 0x30, "Unsupported length encoding: 0x83", 0},
             {{0x30, 0x82, 0x01}, 0x30, "Truncated length field at pos 1", 0},
             {{0x30, 0x81}, 0x30, "Truncated length field at pos 1", 0},
             {{0x30, 0x05, 0x01}, 0x30, "Content of 5 bytes at pos 2 runs past the end of data (3 bytes)", 0},
         }) {
        std::size_t pos = 0;
        auto r = signing::read_der_header(c.data, pos, c.tag);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), c.content_size);
            // On success pos lands behind the content, not just behind the header.
            EXPECT_EQ(pos, c.data.size());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // On failure pos must not move, so a caller never resumes in the middle of a broken
            // element.
            EXPECT_EQ(pos, 0u);
        }
    }
    // Successive calls walk siblings; the long forms are read big-endian.
    Bytes data{0x02, 0x01, 0x05, 0x04, 0x82, 0x01, 0x00};
    // Three bytes of INTEGER, four of OCTET STRING header and 256 of content make 263. The length
    // bytes 01 00 read as 256 in big-endian order; read the other way round they would give 1.
    data.resize(data.size() + 256, 0xAB);
    std::size_t pos = 0;
    ASSERT_TRUE(signing::read_der_header(data, pos, 0x02));
    EXPECT_EQ(pos, 3u);
    // Starts at 3, where the first call left pos, so no offset has to be worked out between
    // siblings.
    auto big = signing::read_der_header(data, pos, 0x04);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 256u);
    EXPECT_EQ(pos, data.size());
}

class VerifyFile : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on file
    // and good being filled.
    void SetUp() override {
        file = dir / "doc.txt";
        kktest::write_file(file, "the signed words\n");
        auto signer = signing_test::pki_signer();
        auto r = signing::sign_detached(file.string(), signer, signing_test::user_chain(), std::nullopt);
        ASSERT_TRUE(r) << r.error();
        good = kktest::read_bytes(r->output_path);
    }
    // Overwrites the same sig.p7s on every call; the signed file is left alone, so only the
    // signature varies between cases.
    util::Result<bool> verify(const Bytes& p7s) {
        kktest::write_file(dir / "sig.p7s", std::string(p7s.begin(), p7s.end()));
        return signing::verify_file(file, dir / "sig.p7s");
    }
    kktest::TempDir dir;
    kktest::fs::path file;
    Bytes good;
};

TEST_F(VerifyFile, TruncatedAndMalformedSignaturesAreNamed) {
    // Signed attributes where the signature algorithm should be: the PDF shape.
    auto signer = signing_test::pki_signer();
    // Its signed attributes carry tag 0xA0 in the place where the verifier expects the signature
    // algorithm's 0x30, hence the text in the table.
    auto pdf_style = signing::sign_digest_with_attrs(signer, signing::sha256(kktest::read_bytes(file)),
                                                     "261217200000Z", {});
    ASSERT_TRUE(pdf_style);
    Bytes long_length = good;
    // Byte 0 is the outer tag and byte 1 the start of its length. 0x83 announces three length
    // bytes, a form the reader refuses before it looks at the rest.
    long_length[1] = 0x83;
    // The outer header still declares the full length, so the very first read fails. The number in
    // the text depends on the size of the certificates, which is why this case matches a prefix
    // only.
    Bytes cut_in_half(good.begin(), good.begin() + good.size() / 2);
    // With an empty certificate and no chain the certificates field has no content. Position 0 in
    // the expected text counts from the start of that content, not of the file.
    Bytes no_certificates = signing::build_pkcs7_detached({}, {}, {}, Bytes(256, 1), {});
    // A SEQUENCE holding the INTEGER 1 is sound DER, so the header reader accepts it and the
    // failure comes from decoding the certificate, under a different prefix.
    Bytes bad_certificate = signing::build_pkcs7_detached(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, {}, {}, Bytes(256, 1), {});
    // No certificates, and a crls field where the signerInfos belong: the
    // empty certificates are the first thing found wrong.
    namespace der = util::der;
    const Bytes empty;
    // Built by hand, field by field: version 1, empty digestAlgorithms, an empty encapContentInfo,
    // then empty [0] and [1] fields. It has to give the same text as the plain case without
    // certificates, which pins the order of the checks.
    Bytes crls_instead_of_signers = der::sequence(
        {der::oid("1.2.840.113549.1.7.2"),
         der::explicit_tag(0, der::sequence({der::integer(1), der::tlv(0x31, empty), der::sequence({}),
                                             der::implicit_constructed(0, empty),
                                             der::implicit_constructed(1, empty)}))});

    struct Case {
        std::string name;
        Bytes p7s;
        std::string error;
        bool whole = true;  // false: `error` is how the text begins
    };
    for (const auto& c : std::vector<Case>{
             {"empty", {}, "Cannot parse .p7s: Unexpected end of data at pos 0"},
             {"signed attributes", *pdf_style, "Cannot parse .p7s: Expected tag 0x30 got 0xA0"},
             {"three-byte length", long_length, "Cannot parse .p7s: Unsupported length encoding: 0x83"},
             {"cut in half", cut_in_half, "Cannot parse .p7s: Content of ", false},
             {"one byte", {0x30}, "Cannot parse .p7s: Empty length field"},
             {"not DER", util::Bytes{'h', 'e', 'l', 'l', 'o'}, "Cannot parse .p7s: Expected tag 0x30 got 0x68"},
             {"no certificates", no_certificates, "Cannot parse .p7s: Unexpected end of data at pos 0"},
             {"no certificates, then crls", crls_instead_of_signers,
              "Cannot parse .p7s: Unexpected end of data at pos 0"},
             {"undecodable certificate", bad_certificate, "Cannot parse cert: ", false},
         }) {
        auto r = verify(c.p7s);
        ASSERT_FALSE(r) << c.name;
        if (c.whole)
            EXPECT_EQ(r.error(), c.error) << c.name;
        else
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
}

TEST_F(VerifyFile, MissingFilesAreNamedFileFirst) {
    // The texts carry the system error alone, not the step or the path.
    auto r = signing::verify_file(dir / "nope", dir / "nope.p7s");
    // Both paths are missing, yet the text speaks of the file, since that is read first.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot read file: No such file or directory");
    r = signing::verify_file(file, dir / "nope.p7s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot read .p7s: No such file or directory");
    r = signing::verify_file(file, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot read .p7s: Is a directory");
    // A folder is a file that cannot be read, found before the signature.
    r = signing::verify_file(dir.path(), dir / "nope.p7s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot read file: Is a directory");
}

// The key comes from the certificate that the signer identifier names, not
// from whichever certificate happens to come first.
TEST_F(VerifyFile, SignerIsFoundByIssuerAndSerial) {
    const auto& pki = kktest::Pki::shared();
    auto signer = signing_test::pki_signer();
    // One genuine signature by the user's key serves all the cases, so the outcome depends only on
    // the certificates and the identifier put around it.
    auto signature = signer.sign_digest(signing::sha256(kktest::read_bytes(file)));
    ASSERT_TRUE(signature);
    auto user = signing::issuer_and_serial(pki.der_bytes("user"));
    auto ocsp = signing::issuer_and_serial(pki.der_bytes("ocsp"));
    ASSERT_TRUE(user && ocsp);

    struct Case {
        std::string name;
        Bytes p7s;
        bool verifies;
    };
    // In the first case the user's certificate comes second, and taking the first one would check
    // against the CA's key and fail. In the other two the matching certificate does come first, so
    // a verifier that ignored the identifier would wrongly accept them.
    std::vector<Case> cases = {
        {"signer after a CA certificate",
         signing::build_pkcs7_detached(pki.der_bytes("subca"), user->issuer, user->serial, *signature,
                                       {pki.der_bytes("user")}),
         true},
        {"identifier names a certificate that is not there",
         signing::build_pkcs7_detached(pki.der_bytes("user"), ocsp->issuer, ocsp->serial, *signature, {}), false},
        {"identifier names another certificate that is there",
         signing::build_pkcs7_detached(pki.der_bytes("user"), ocsp->issuer, ocsp->serial, *signature,
                                       {pki.der_bytes("ocsp")}),
         false},
    };
    for (const auto& c : cases) {
        auto r = verify(c.p7s);
        if (c.verifies) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            // An absent signer certificate and a key that does not match share this prefix; the
            // text after it is left open.
            EXPECT_EQ(r.error().rfind("Signature invalid: ", 0), 0u) << c.name << ": " << r.error();
        }
    }
}

// A signer certificate whose key is not an RSA key, or an RSA key that does
// not decode, is refused as a key the verifier cannot read.
TEST_F(VerifyFile, ASignerKeyThatIsNoRsaKeyIsNamed) {
    auto ec_key = (dir / "ec.pem").string(), ec_cert = (dir / "ec.der").string();
    // -nodes leaves the new key unencrypted, so the command does not stop to ask for a passphrase.
    kktest::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=EC", "-keyout", ec_key, "-outform", "DER", "-out", ec_cert});
    // The configuration text for the subject name; the public key section is added to it below.
    // The five key bytes there begin with 01, while an RSAPublicKey is a SEQUENCE and has to begin
    // with 30.
    const std::string subject = "[subject]\nrdn=SET:cn\n[cn]\natv=SEQUENCE:cn_atv\n"
                                "[cn_atv]\ntype=OID:commonName\nvalue=UTF8String:Bad Key\n";
    // rsaEncryption over a BIT STRING that holds no RSAPublicKey.
    Bytes garbled = kktest::genconf_cert(subject +
                                         "[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:0102030405\n"
                                         "[alg]\noid=OID:rsaEncryption\nnull=NULL\n");
    struct Case {
        std::string name;
        Bytes cert;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"EC key", kktest::read_bytes(ec_cert), "Cannot parse RSA key: not an RSA key"},
             {"garbled RSA key", garbled, "Cannot parse RSA key: "},
         }) {
        // Has to succeed even for the garbled key: without a matching issuer and serial the
        // verifier would not find the certificate and would never get as far as its key.
        auto ids = signing::issuer_and_serial(c.cert);
        ASSERT_TRUE(ids) << c.name;
        // The signature is filler, since the key is refused before a signature could be checked
        // with it.
        auto r = verify(signing::build_pkcs7_detached(c.cert, ids->issuer, ids->serial, Bytes(256, 1), {}));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
        // The prefix alone is not enough: some reason has to follow it, even where its wording is
        // not fixed.
        EXPECT_GT(r.error().size(), std::string("Cannot parse RSA key: ").size()) << c.name;
    }
}

}  // namespace
