/*
 * Puts certificates on a throwaway software token and checks the records that get_certificates
 * returns, the log line it leaves and the errors it gives. Expected records come from
 * cert_info_from_der run on the same DER bytes, so the token path and the direct decoder are held
 * to the same result. Further cases feed names with malformed string values, which must be listed
 * lossily, and check that parse errors are not mixed up with errors a driver left behind. A test
 * that reads the log has to call diag::init on its own directory before the first token call.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "cert_maker.hpp"
#include "diag/log.hpp"
#include "pkcs11/certificates.hpp"
#include "pkcs11/lock.hpp"
#include "pkcs11/sign.hpp"
#include "soft_token.hpp"

namespace {

using util::Bytes;

std::string log_text(const kktest::TempDir& dir) { return kktest::read_file(dir / "kavrelkey.log"); }

TEST(CertificateReading, RecordsMatchWhatWasPutOnTheToken) {
    kktest::TempDir logs;
    diag::init(logs.path());
    kktest::SoftToken t;
    // The expected records below are built with the same 4, so the listing has to carry over the
    // number in the TokenInfo it was given.
    t.token.slot_id = 4;

    auto empty = pkcs11::get_certificates(t.token);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    // The search stops at "in " because what follows differs from run to run.
    EXPECT_NE(log_text(logs).find("[pkcs11] get_certificates: 0 cert(s) [] in "), std::string::npos);

    t.import_user();  // by softhsm2-util and pkcs11-tool
    struct Put {
        Bytes der;
        std::string label;
        Bytes id;
        std::string expected_label;
    };
    // Each entry aims at one rule. The CN is two UTF-16 characters in a BMPString, the serial 8C21
    // has its top bit set, and the label byte FF is not valid UTF-8, so it must read back as EF BF
    // BD (U+FFFD). The second entry has no CN, label or id. The third is well-formed DER, a
    // SEQUENCE holding the INTEGER 1, but no certificate.
    std::vector<Put> puts{
        {kktest::make_cert({.subject = {{"C", "MN", V_ASN1_PRINTABLESTRING},
                                        {"CN", std::string("\x04\x11\x04\x30", 4), V_ASN1_BMPSTRING}},
                            .serial = {0x8C, 0x21},
                            .not_after = "20610101000000Z"}),
         "Latin\xFF label", {0x01, 0x02}, "Latin\xEF\xBF\xBD label"},
        {kktest::make_cert({.subject = {{"O", "Без CN", V_ASN1_UTF8STRING}}, .serial = {0x0A, 0x1B}}), "", {}, ""},
        {{0x30, 0x03, 0x02, 0x01, 0x01}, "not a certificate", {0x09}, ""},
    };
    for (const auto& p : puts) ASSERT_EQ(kktest::create_object(t.token, kktest::cert_object(p.der, p.label, p.id)), "");

    auto certs = pkcs11::get_certificates(t.token);
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_EQ(certs->size(), 3u);  // the value that is no certificate is left out
    auto user_der = kktest::Pki::shared().der_bytes("user");
    // Holds the imported user's certificate and the first two entries of puts, which makes the
    // three records counted above.
    std::vector<pkcs11::CertInfo> expected{
        *pkcs11::cert_info_from_der(4, user_der, *util::hex_decode(kktest::kUserKeyIdHex)),
        *pkcs11::cert_info_from_der(4, puts[0].der, puts[0].id),
        *pkcs11::cert_info_from_der(4, puts[1].der, {}),
    };
    // cert_info_from_der takes the label from the CN, while a listing reports the label stored on
    // the token, so the labels that differ are set by hand before comparing whole records.
    expected[0].label = "Test User";
    expected[1].label = puts[0].expected_label;
    for (const auto& e : expected) {
        // Matching goes by DER bytes, so this test does not depend on the order in which the token
        // returns its objects.
        auto it = std::find_if(certs->begin(), certs->end(), [&](const auto& c) { return c.raw_der == e.raw_der; });
        ASSERT_NE(it, certs->end());
        EXPECT_EQ(*it, e);
    }
    // DER integers are signed, so 8C 21 is encoded as 00 8C 21 and the serial shows that leading
    // zero byte.
    EXPECT_EQ(expected[1].serial_number, "008C21");
    // The BMPString value is kept as its four raw bytes, not converted to UTF-8.
    EXPECT_EQ(expected[1].subject, (pkcs11::NamePairs{{"C", "MN"}, {"CN", std::string("\x04\x11\x04\x30", 4)}}));
    EXPECT_EQ(expected[1].not_after, "20610101000000Z");
    EXPECT_EQ(expected[2].label, "");

    std::string serials;
    // Joined in the order of the returned vector, so the log line must name the serials in that
    // same order.
    for (const auto& c : *certs) serials += (serials.empty() ? "" : ", ") + c.serial_number;
    EXPECT_NE(log_text(logs).find("get_certificates: 3 cert(s) [" + serials + "] in "), std::string::npos)
        << log_text(logs);
}

TEST(CertificateReading, FailuresAndTheBusyTokenLock) {
    kktest::TempDir logs;
    diag::init(logs.path());
    kktest::SoftToken t;
    auto gone = t.token;
    gone.label = "Gone";
    EXPECT_EQ(pkcs11::get_certificates(gone).error(), "Token 'Gone' not found");
    auto no_driver = t.token;
    no_driver.driver_path = "/nonexistent/libgone.so";
    auto r = pkcs11::get_certificates(no_driver);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("libgone.so"), std::string::npos) << r.error();

    // The lock is held by the very thread that makes the next call, and that call must still time
    // out after 60 ms.
    auto held = pkcs11::lock_with_timeout(std::chrono::seconds(1));
    ASSERT_TRUE(held);
    EXPECT_EQ(pkcs11::get_certificates(t.token, std::chrono::milliseconds(60)).error(), "token_busy");
    EXPECT_NE(log_text(logs).find("[pkcs11] get_certificates: gave up waiting for the scan lock"), std::string::npos);
    // Without this release the last call would meet the held lock again.
    held.reset();
    EXPECT_TRUE(pkcs11::get_certificates(t.token));
}

// Certificates whose names hold values that fail their string type's check,
// as some CAs' encoders write them, are listed with those values decoded
// lossily, while a certificate broken elsewhere is still left out.
TEST(CertificateReading, SloppyNameValuesAreListedLossily) {
    kktest::SoftToken t;
    // Builds OpenSSL config text for a subject of two RDNs: a fixed country MN, then the attribute
    // under test.
    auto atv = [](const std::string& type, const std::string& value) {
        return "[subject]\nrdn1=SET:rdn1\nrdn2=SET:rdn2\n[rdn1]\natv=SEQUENCE:atv1\n[rdn2]\natv=SEQUENCE:atv2\n"
               "[atv1]\ntype=OID:countryName\nvalue=PRINTABLESTRING:MN\n"
               "[atv2]\ntype=OID:" + type + "\nvalue=" + value + "\n" + kktest::kGenconfRsaSpki;
    };
    // IMPLICIT:12U gives the octets the UTF8String tag. C3 opens a two-byte sequence but 28 cannot
    // continue it, so 41 C3 28 42 reads as "A", U+FFFD, "(B".
    Bytes bad_utf8 = kktest::genconf_cert(atv("commonName", "IMPLICIT:12U,FORMAT:HEX,OCTETSTRING:41C32842"));
    Bytes odd_bmp = kktest::genconf_cert(atv("organizationName", "FORMAT:HEX,OCTETSTRING:0041004200"));
    kktest::retag(odd_bmp, {0x05, 0x00, 0x41, 0x00, 0x42, 0x00}, 0x1E);  // BMPString of 5 bytes
    // The content bytes are 41 FF: "A", then a byte that is not valid UTF-8 and becomes U+FFFD.
    Bytes integer = kktest::genconf_cert(atv("serialNumber", "INTEGER:0x41FF"));
    Bytes cut_short = bad_utf8;  // the same names, but the last byte missing
    cut_short.pop_back();

    struct Case {
        std::string name;
        Bytes der;
        pkcs11::NamePairs subject;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The BMPString value begins with a NUL, so its length of 5 is passed explicitly; otherwise
    // the string would end up empty.
    std::vector<Case> cases{
        {"invalid UTF-8 in a UTF8String", bad_utf8, {{"C", "MN"}, {"CN", "A" + fffd + "(B"}}},
        {"odd-length BMPString", odd_bmp, {{"C", "MN"}, {"O", std::string("\0A\0B\0", 5)}}},
        {"INTEGER value", integer, {{"C", "MN"}, {"2.5.4.5", "A" + fffd}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // OpenSSL on its own refuses each of them.
        kktest::write_file(t.hsm.dir() / "c.der", std::string(cases[i].der.begin(), cases[i].der.end()));
        EXPECT_NE(kktest::run({"openssl", "x509", "-inform", "DER", "-in", (t.hsm.dir() / "c.der").string(), "-noout"})
                      .exit_code,
                  0)
            << cases[i].name;
        ASSERT_EQ(kktest::create_object(t.token, kktest::cert_object(cases[i].der, cases[i].name,
                                                                     Bytes{static_cast<std::uint8_t>(i)})),
                  "");
    }
    ASSERT_EQ(kktest::create_object(t.token, kktest::cert_object(cut_short, "cut short", {})), "");

    auto certs = pkcs11::get_certificates(t.token);
    ASSERT_TRUE(certs) << certs.error();
    // Equal sizes show that the cut-short certificate was dropped, and they guard the indexing
    // below, which relies on creation order.
    ASSERT_EQ(certs->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& cert = (*certs)[i];
        EXPECT_EQ(cert.label, cases[i].name);
        EXPECT_EQ(cert.subject, cases[i].subject) << cases[i].name;
        EXPECT_EQ(cert.issuer, (pkcs11::NamePairs{{"CN", "Issuer CA"}})) << cases[i].name;
        EXPECT_EQ(cert.serial_number, "0A1B");
        EXPECT_EQ(cert.not_after, "20360101000000Z");
        EXPECT_EQ(cert.raw_der, cases[i].der);
        auto from_der = pkcs11::cert_info_from_der(0, cases[i].der, {});
        ASSERT_TRUE(from_der) << cases[i].name << ": " << from_der.error();
        EXPECT_EQ(from_der->subject, cases[i].subject);
    }
    EXPECT_EQ(pkcs11::cert_info_from_der(0, bad_utf8, {})->label, "A" + fffd + "(B");
}

// A driver's login leaves OpenSSL errors of its own in the thread's queue
// (SoftHSM's "could not load the shared library"); the text of a refused
// certificate is the decoder's own.
TEST(CertificateReading, ParseCertTextIsTheDecodersOwnAfterALogin) {
    kktest::SoftToken t;
    t.import_user();
    // Signing needs a login, which puts the driver's errors into this thread's queue before the
    // decoder runs.
    auto signature = pkcs11::sign_data(t.token, t.pin, t.user_cert(), util::as_bytes(std::string("x")));
    ASSERT_TRUE(signature) << signature.error();
    // 04 00 is an empty OCTET STRING where a SEQUENCE must start.
    EXPECT_EQ(pkcs11::cert_info_from_der(0, Bytes{0x04, 0x00}, {}).error(),
              "parse cert: error:068000A8:asn1 encoding routines::wrong tag");
    // The header announces 5 content bytes but only one follows.
    EXPECT_EQ(pkcs11::cert_info_from_der(0, Bytes{0x30, 0x05, 0x02}, {}).error(),
              "parse cert: error:0680009B:asn1 encoding routines::too long");
}

}  // namespace
