/*
 * Takes the CMS encoder's output apart again and compares it field by field, then lets OpenSSL
 * judge a finished signature. members() splits a constructed value into whole elements and
 * content_of() strips one header; parse() chains the two to get from the outer ContentInfo down to
 * the fields of the first SignerInfo. The layout tests use filler signature bytes, while the last
 * two tests sign with real keys, once with the matching certificate and once with a different one.
 */
#include <gtest/gtest.h>

#include "signing/cms.hpp"
#include "signing/der_reader.hpp"
#include "signing/digest.hpp"
#include "signing_fixture.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"

namespace {

using signing::ByteView;
using util::Bytes;

// The members of a constructed value's content, each as a whole TLV.
std::vector<Bytes> members(ByteView content) {
    std::vector<Bytes> out;
    for (std::size_t pos = 0; pos < content.size();) {
        std::size_t start = pos;
        // Passing the element's own first byte as the expected tag lets an element of any type
        // through. The call moves pos past header and content, so start to pos spans the whole
        // element.
        auto r = signing::read_der_header(content, pos, content[pos]);
        // A failed read leaves pos where it was, so carrying on would loop forever.
        if (!r) throw std::runtime_error(r.error());
        out.emplace_back(content.begin() + start, content.begin() + pos);
    }
    return out;
}

// Returns a copy, so calls can be nested over temporaries and the result kept. The input needs at
// least one byte, because its tag is read before the header is checked.
Bytes content_of(ByteView tlv) {
    std::size_t pos = 0;
    auto r = signing::read_der_header(tlv, pos, tlv[0]);
    if (!r) throw std::runtime_error(r.error());
    return {r->begin(), r->end()};
}

// ContentInfo -> SignedData fields -> first SignerInfo's fields.
struct Parsed {
    std::vector<Bytes> signed_data;
    std::vector<Bytes> signer_info;
};
Parsed parse(const Bytes& cms) {
    auto ci = members(content_of(cms));
    // Two headers come off here: the explicit [0] tag and the SignedData SEQUENCE inside it.
    auto sd = members(content_of(content_of(ci.at(1))));
    // Index 4 is signerInfos only while certificates are present and no crls field follows them.
    auto si = members(content_of(members(content_of(sd.at(4))).at(0)));
    return {sd, si};
}

TEST(CmsEncoder, Sha256AlgorithmIdentifier) {
    EXPECT_EQ(util::hex_upper(signing::sha256_algorithm_id()), "300D06096086480165030402010500");
}

// DER orders a SET OF by comparing encodings byte by byte. The attributes all start with 0x30, so
// the length byte decides: 0x18, 0x1C, 0x2F and 0x37 for totals of 26, 30, 49 and 57. The digest
// and the time sit further in and cannot change the order, whatever their values.
TEST(CmsEncoder, SignedAttributesComeOutInDerSetOrder) {
    const Bytes cert = kktest::Pki::shared().der_bytes("user");
    // Oids of contentType, signingTime, messageDigest, signingCertificateV2.
    const std::vector<std::string> order = {"2A864886F70D010903", "2A864886F70D010905", "2A864886F70D010904",
                                            "2A864886F70D010910022F"};
    for (const Bytes& digest : {Bytes(32, 0x00), Bytes(32, 0xFF), signing::sha256(util::as_bytes("x"))}) {
        for (const char* time : {"000101000000Z", "991231235959Z", "261217200000Z"}) {
            auto attrs = signing::build_signed_attrs(digest, time, cert);
            // Has to stop the test on a mismatch: std::equal below is given no end for its second
            // range and would read past it.
            ASSERT_EQ(attrs.set_form.size(), attrs.context_form.size());
            EXPECT_EQ(attrs.set_form[0], 0x31);
            EXPECT_EQ(attrs.context_form[0], 0xA0);
            // CMS signs the attributes under the SET tag but stores them under the implicit [0]
            // tag, so the first byte alone may differ. Any other difference would leave the
            // signature covering bytes that a verifier does not rebuild.
            EXPECT_TRUE(std::equal(attrs.set_form.begin() + 1, attrs.set_form.end(), attrs.context_form.begin() + 1));

            auto list = members(content_of(attrs.set_form));
            ASSERT_EQ(list.size(), 4u);
            std::vector<std::size_t> sizes;
            for (std::size_t i = 0; i < 4; ++i) {
                sizes.push_back(list[i].size());
                EXPECT_EQ(util::hex_upper(content_of(members(content_of(list[i]))[0])), order[i]);
            }
            // For messageDigest: 11 bytes of OID, a 34-byte OCTET STRING with 2 bytes of SET
            // header, and 2 for the SEQUENCE make 49.
            EXPECT_EQ(sizes, (std::vector<std::size_t>{26, 30, 49, 57}));
        }
    }
}

TEST(CmsEncoder, DetachedAndPdfShapesDifferOnlyWhereTheyShould) {
    const auto& pki = kktest::Pki::shared();
    const Bytes cert = pki.der_bytes("user");
    auto ids = signing::issuer_and_serial(cert);
    ASSERT_TRUE(ids) << ids.error().text;
    const Bytes signature(256, 0x5A);
    const Bytes ca = pki.der_bytes("subca");
    auto attrs = signing::build_signed_attrs(Bytes(32, 1), "261217200000Z", cert);

    struct Case {
        Bytes cms;
        std::vector<Bytes> chain;
        // With attributes present, the signature algorithm moves from index 3 to index 4 of the
        // SignerInfo.
        bool has_attrs;
        std::string signature_oid;
    };
    std::vector<Case> cases = {
        {signing::build_pkcs7_detached(cert, ids->issuer, ids->serial, signature, {}), {}, false,
         "2A864886F70D01010B"},
        {signing::build_pkcs7_detached(cert, ids->issuer, ids->serial, signature, {ca}), {ca}, false,
         "2A864886F70D01010B"},
        {signing::build_pkcs7_with_attrs(cert, ids->issuer, ids->serial, attrs.context_form, signature, {ca}), {ca},
         true, "2A864886F70D010101"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.cms);
        ASSERT_EQ(p.signed_data.size(), 5u);  // version, digestAlgorithms, encapContentInfo, certificates, signerInfos
        EXPECT_EQ(util::hex_upper(p.signed_data[0]), "020101");
        EXPECT_EQ(p.signed_data[1], signing::der_tlv(0x31, signing::sha256_algorithm_id()));
        EXPECT_EQ(util::hex_upper(p.signed_data[2]), "300B06092A864886F70D010701");  // detached: no eContent
        std::vector<Bytes> certs{cert};
        certs.insert(certs.end(), c.chain.begin(), c.chain.end());
        // The signer's certificate comes first and the chain follows in the order given.
        EXPECT_EQ(members(content_of(p.signed_data[3])), certs);

        ASSERT_EQ(p.signer_info.size(), c.has_attrs ? 6u : 5u);
        EXPECT_EQ(util::hex_upper(p.signer_info[0]), "020101");
        EXPECT_EQ(members(content_of(p.signer_info[1])), (std::vector<Bytes>{ids->issuer, ids->serial}));
        EXPECT_EQ(p.signer_info[2], signing::sha256_algorithm_id());
        if (c.has_attrs) {
            EXPECT_EQ(p.signer_info[3], attrs.context_form);
        }
        const Bytes& algorithm = p.signer_info[c.has_attrs ? 4 : 3];
        EXPECT_EQ(util::hex_upper(content_of(members(content_of(algorithm))[0])), c.signature_oid);
        EXPECT_EQ(util::hex_upper(members(content_of(algorithm))[1]), "0500");
        EXPECT_EQ(p.signer_info.back(), signing::der_tlv(0x04, signature));
    }
}

// The PDF path hands over a digest of content it hashed itself; OpenSSL must
// accept the result as a detached signature over that content.
TEST(CmsEncoder, SignatureOverDigestWithAttributesVerifiesInOpenssl) {
    kktest::TempDir dir;
    std::string content = "byte ranges of a document\n";
    kktest::write_file(dir / "content", content);
    auto signer = signing_test::pki_signer();
    auto cms = signing::sign_digest_with_attrs(signer, signing::sha256(util::as_bytes(content)), "261217200000Z",
                                               signing_test::user_chain());
    ASSERT_TRUE(cms) << cms.error();
    kktest::write_file(dir / "sig.der", std::string(cms->begin(), cms->end()));
    auto r = signing_test::openssl_verify(dir / "content", dir / "sig.der");
    EXPECT_EQ(r.exit_code, 0) << r.output;

    // One letter changes case and the length stays the same, so only the digest can give the
    // change away.
    kktest::write_file(dir / "content", "Byte ranges of a document\n");
    EXPECT_NE(signing_test::openssl_verify(dir / "content", dir / "sig.der").exit_code, 0);
}

TEST(CmsEncoder, SignatureByAnotherKeyIsRefused) {
    // The OCSP responder's key with the user's certificate: two keys, one label.
    auto mismatched = signing_test::pki_signer("ocsp", "user");
    // Any 32 bytes will do as the digest: the certificate holds another key, so the signature
    // cannot match it whatever was signed.
    auto cms = signing::sign_digest_with_attrs(mismatched, Bytes(32, 7), "261217200000Z", {});
    ASSERT_FALSE(cms);
    EXPECT_EQ(cms.error(), signing::kWrongKeyText);
}

}  // namespace
