/*
 * Checks how certificates are read back from a SoftHSM token: the returned records, the log line
 * and the errors. Objects written through make_cert and create_object are read by get_certificates
 * and compared with records that cert_info_from_der builds from the same DER. The second test
 * covers a missing token, a missing driver and a scan lock held elsewhere.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "cert_maker.hpp"
#include "diag/log.hpp"
#include "pkcs11/certificates.hpp"
#include "pkcs11/lock.hpp"
#include "soft_token.hpp"

namespace {

using util::Bytes;

std::string log_text(const kktest::TempDir& dir) { return kktest::read_file(dir / "kavrelkey.log"); }

TEST(CertificateReading, RecordsMatchWhatWasPutOnTheToken) {
    kktest::TempDir logs;
    diag::init(logs.path());
    kktest::SoftToken t;
    // The expected records below are built with slot 4 too, since the slot comes from the token
    // record and not from the certificate.
    t.token.slot_id = 4;

    auto empty = pkcs11::get_certificates(t.token);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_NE(log_text(logs).find("[pkcs11] get_certificates: 0 cert(s) [] in "), std::string::npos);

    t.import_user();  // by softhsm2-util and pkcs11-tool
    struct Put {
        Bytes der;
        std::string label;
        Bytes id;
        std::string expected_label;
    };
    // The byte 0xFF is not valid UTF-8, so the label must come back with U+FFFD (EF BF BD) in its
    // place.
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
    std::vector<pkcs11::CertInfo> expected{
        *pkcs11::cert_info_from_der(4, user_der, *util::hex_decode(kktest::kUserKeyIdHex)),
        *pkcs11::cert_info_from_der(4, puts[0].der, puts[0].id),
        *pkcs11::cert_info_from_der(4, puts[1].der, {}),
    };
    // Labels are token attributes and not part of the DER, so they are set by hand.
    expected[0].label = "Test User";
    expected[1].label = puts[0].expected_label;
    for (const auto& e : expected) {
        // Matching by DER keeps the test free of the order in which the token lists its objects.
        auto it = std::find_if(certs->begin(), certs->end(), [&](const auto& c) { return c.raw_der == e.raw_der; });
        ASSERT_NE(it, certs->end());
        EXPECT_EQ(*it, e);
    }
    // 0x8C has its top bit set, so the DER INTEGER needs a leading zero byte to stay positive:
    // 8C21 reads as 008C21.
    EXPECT_EQ(expected[1].serial_number, "008C21");
    EXPECT_EQ(expected[1].subject, (pkcs11::NamePairs{{"C", "MN"}, {"CN", std::string("\x04\x11\x04\x30", 4)}}));
    EXPECT_EQ(expected[1].not_after, "20610101000000Z");
    EXPECT_EQ(expected[2].label, "");

    // The log names the serials in the order of the returned records, so the text is built from
    // those.
    std::string serials;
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

    // The lock is not re-entrant for this caller: while it is held here, a scan that waits 60 ms
    // gives up. It must be released before the last call can succeed.
    auto held = pkcs11::lock_with_timeout(std::chrono::seconds(1));
    ASSERT_TRUE(held);
    EXPECT_EQ(pkcs11::get_certificates(t.token, std::chrono::milliseconds(60)).error(), "token_busy");
    EXPECT_NE(log_text(logs).find("[pkcs11] get_certificates: gave up waiting for the scan lock"), std::string::npos);
    held.reset();
    EXPECT_TRUE(pkcs11::get_certificates(t.token));
}

}  // namespace
