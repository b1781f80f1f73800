// Name keys and chains: the real test PKI for the standard four-certificate
// list, certificates made here for the name-encoding cases.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "revocation/chain.hpp"
#include "test_support.hpp"

namespace {

using revocation::X509Ptr;

// One attribute of a name. `type` sets the ASN.1 string type under which the bytes of `value` are
// stored, so the same text can be written in several encodings.
struct Attr {
    std::string field;
    std::string value;
    int type = V_ASN1_UTF8STRING;
    bool same_rdn = false;  // joins the previous attribute in a multi-valued RDN
};
using NameSpec = std::vector<Attr>;

using NamePtr = std::unique_ptr<X509_NAME, revocation::OpenSslDeleter<X509_NAME, X509_NAME_free>>;

// Builds the name in the order of the list. An attribute marked same_rdn needs one before it to
// join.
NamePtr make_name(const NameSpec& spec) {
    NamePtr name(X509_NAME_new());
    for (const auto& a : spec) {
        // A V_ASN1 type stores the bytes exactly as given, without converting them, and the
        // explicit length lets a value contain a zero byte, as the BMPString case does. The -1
        // before the last argument appends at the end; a final -1 joins the previous RDN, while 0
        // starts a new one.
        EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), a.field.c_str(), a.type,
                                                reinterpret_cast<const unsigned char*>(a.value.data()),
                                                static_cast<int>(a.value.size()), -1, a.same_rdn ? -1 : 0));
    }
    return name;
}

// Made once, on the first call, and kept until the process ends. Callers borrow the pointer and
// must not free it.
EVP_PKEY* signing_key() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

// A certificate with the given names; its signature is irrelevant to matching.
util::Bytes make_cert(const NameSpec& subject, const NameSpec& issuer) {
    X509Ptr cert(X509_new());
    // The encoded version counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    // The serial number and the key are the same in all these certificates, so the names are what
    // a test varies.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // The setter stores its own copy, so the temporary name may be destroyed at the end of the
    // statement.
    X509_set_subject_name(cert.get(), make_name(subject).get());
    X509_set_issuer_name(cert.get(), make_name(issuer).get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), signing_key());
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, hence the comparison with zero.
    EXPECT_GT(X509_sign(cert.get(), signing_key(), EVP_sha256()), 0);
    return revocation::encode_cert(cert.get());
}

TEST(NameKey, TextForm) {
    struct Case {
        const char* what;
        NameSpec name;
        std::string key;
    };
    // An attribute without a short name, or with a value that is not text, is written as its OID
    // and the hex of its DER value. The serialNumber "AA00" gives tag 13, length 04 and then
    // 41413030. A leading number sign is escaped so that plain text cannot be mistaken for this
    // hex form.
    const std::vector<Case> cases = {
        {"RDNs last to first", {{"C", "MN", V_ASN1_PRINTABLESTRING}, {"CN", "Test User"}}, "cn=test user,c=mn"},
        {"multi-valued RDN", {{"O", "Org"}, {"CN", "A"}, {"UID", "b", V_ASN1_UTF8STRING, true}}, "cn=a+uid=b,o=org"},
        {"escapes", {{"CN", "a,b+c\\d;e"}}, "cn=a\\,b\\+c\\\\d\\;e"},
        {"leading number sign", {{"CN", "#1"}}, "cn=\\#1"},
        {"full Unicode lower case", {{"CN", "ӨЛЗИЙ ХХК"}, {"L", "ULAANBAATAR"}}, "l=ulaanbaatar,cn=өлзий ххк"},
        {"no short name", {{"serialNumber", "AA00", V_ASN1_PRINTABLESTRING}}, "2.5.4.5=#130441413030"},
        {"not a text type", {{"CN", std::string("\0A", 2), V_ASN1_BMPSTRING}}, "2.5.4.3=#1e020041"},
        {"empty name", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(revocation::name_key(make_name(c.name).get()), c.key) << c.what;
}

TEST(NameKey, EncodingsOfOneNameAreEqual) {
    // The reference spelling; every variant below has to produce the same key as this one.
    const NameSpec base = {{"C", "MN", V_ASN1_PRINTABLESTRING}, {"L", "Ulaanbaatar"}, {"CN", "Test Sub CA"}};
    struct Case {
        const char* what;
        NameSpec other;
    };
    // Each variant changes one aspect of the encoding: string type, letter case, inner spacing or
    // outer spacing. A run such as space, tab, space shrinks to a single space, and a no-break
    // space at the edge is trimmed like an ordinary one.
    const std::vector<Case> cases = {
        {"string types", {{"C", "MN", V_ASN1_UTF8STRING}, {"L", "Ulaanbaatar", V_ASN1_PRINTABLESTRING}, {"CN", "Test Sub CA", V_ASN1_IA5STRING}}},
        {"letter case", {{"C", "mn"}, {"L", "ULAANBAATAR"}, {"CN", "test sub ca"}}},
        {"runs of spaces", {{"C", "MN"}, {"L", "Ulaanbaatar"}, {"CN", "Test   Sub \t CA"}}},
        {"leading and trailing spaces", {{"C", " MN"}, {"L", "Ulaanbaatar  "}, {"CN", "\u00a0Test Sub CA "}}},
    };
    const std::string expected = revocation::name_key(make_name(base).get());
    EXPECT_EQ(expected, "cn=test sub ca,l=ulaanbaatar,c=mn");
    for (const auto& c : cases) EXPECT_EQ(revocation::name_key(make_name(c.other).get()), expected) << c.what;

    // Runs of spaces shrink to one but do not vanish, so "SubCA" and "Sub CA" remain different
    // names.
    const NameSpec different = {{"C", "MN"}, {"L", "Ulaanbaatar"}, {"CN", "Test SubCA"}};
    EXPECT_NE(revocation::name_key(make_name(different).get()), expected);
}

TEST(CertChain, StandardListFromTestPki) {
    const auto& pki = kktest::Pki::shared();
    const auto trusted = pki.trusted_cas();  // subca, inter, natca, root
    auto chain_of = [&](const std::string& name) { return revocation::cert_chain(pki.der_bytes(name), trusted); };

    EXPECT_EQ(chain_of("user"), trusted);
    // The chain starts with the issuer and leaves out the certificate itself, so for the sub-CA it
    // begins at the second entry of the list.
    EXPECT_EQ(chain_of("subca"), (std::vector<util::Bytes>{trusted[1], trusted[2], trusted[3]}));
    EXPECT_TRUE(chain_of("root").empty()) << "self-signed, even though it is in the list";
    // Input that is not a certificate, and an empty list of CAs, both give an empty chain.
    EXPECT_TRUE(revocation::cert_chain(util::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, trusted).empty());
    EXPECT_TRUE(revocation::cert_chain(pki.der_bytes("user"), {}).empty());

    auto user = util::decode_certificate(pki.der_bytes("user"));
    ASSERT_TRUE(user);
    auto issuer = revocation::find_issuer(user->get(), trusted);
    ASSERT_TRUE(issuer);
    // Comparing the re-encoded issuer with the list entry shows that it is that very certificate
    // and not just one of the same name.
    EXPECT_EQ(revocation::encode_cert(issuer.get()), trusted[0]);
}

TEST(CertChain, NameMatchingCases) {
    const NameSpec root = {{"C", "MN"}, {"CN", "Root"}};
    // Three spellings of one issuer name. The CA certificate carries the first, and the leaves
    // below name their issuer by the others.
    const NameSpec ca_utf8 = {{"C", "MN"}, {"L", "Ulaanbaatar", V_ASN1_UTF8STRING}, {"CN", "Issuing CA"}};
    const NameSpec ca_printable = {{"C", "MN"}, {"L", "Ulaanbaatar", V_ASN1_PRINTABLESTRING}, {"CN", "Issuing CA"}};
    const NameSpec ca_spaced = {{"C", "mn"}, {"L", " ulaanBAATAR"}, {"CN", "ISSUING   CA "}};
    const NameSpec leaf = {{"CN", "Leaf"}};
    const NameSpec a = {{"CN", "CA A"}}, b = {{"CN", "CA B"}};

    const util::Bytes root_cert = make_cert(root, root);
    const util::Bytes ca_cert = make_cert(ca_utf8, root);
    // Each of these two names the other as its issuer, so following issuers from either one never
    // reaches a self-signed certificate.
    const util::Bytes a_cert = make_cert(a, b), b_cert = make_cert(b, a);
    const util::Bytes garbage = {0x01, 0x02};

    struct Case {
        const char* what;
        util::Bytes cert;
        std::vector<util::Bytes> trusted;
        std::vector<util::Bytes> chain;
    };
    // The garbage entry ahead of the CA shows that an unreadable list item is skipped without
    // ending the search. In the last case only a limit stops the walk: the two CAs alternate until
    // the chain holds eight entries.
    const std::vector<Case> cases = {
        {"issuer written with another string type", make_cert(leaf, ca_printable), {garbage, ca_cert, root_cert}, {ca_cert, root_cert}},
        {"issuer written with other case and spacing", make_cert(leaf, ca_spaced), {ca_cert, root_cert}, {ca_cert, root_cert}},
        {"issued directly by the root", make_cert(leaf, root), {ca_cert, root_cert}, {root_cert}},
        {"issuer outside the list", make_cert(leaf, {{"CN", "Elsewhere"}}), {ca_cert, root_cert}, {}},
        {"self-signed, not in the list", make_cert(leaf, leaf), {ca_cert, root_cert}, {}},
        {"two CAs naming each other", make_cert(leaf, a), {a_cert, b_cert},
         {a_cert, b_cert, a_cert, b_cert, a_cert, b_cert, a_cert, b_cert}},
    };
    for (const auto& c : cases) EXPECT_EQ(revocation::cert_chain(c.cert, c.trusted), c.chain) << c.what;
}

TEST(FindIssuer, FirstMatchInListOrderOrNone) {
    const NameSpec ca = {{"CN", "Issuing CA"}};
    // Both candidates match the leaf's issuer once letter case is ignored. Their own issuers
    // differ, which plays no part in the match, and the position in the list decides.
    const util::Bytes first = make_cert(ca, {{"CN", "Root 1"}});
    const util::Bytes second = make_cert({{"CN", "issuing ca"}}, {{"CN", "Root 2"}});
    auto leaf = util::decode_certificate(make_cert({{"CN", "Leaf"}}, ca));
    ASSERT_TRUE(leaf);

    const std::vector<util::Bytes> both = {first, second};
    auto found = revocation::find_issuer(leaf->get(), both);
    ASSERT_TRUE(found);
    EXPECT_EQ(revocation::encode_cert(found.get()), first);
    // The only candidate was issued by the wanted CA but has another subject. The subject is what
    // must match, so the result is null.
    EXPECT_EQ(revocation::find_issuer(leaf->get(), std::vector<util::Bytes>{make_cert({{"CN", "Other"}}, ca)}), nullptr);
}

}  // namespace
