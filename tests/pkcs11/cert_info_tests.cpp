/*
 * Checks the conversion of DER certificates into CertInfo records and JSON, along with lossy UTF-8
 * decoding and the texts of PinStatus. Certificates come from the shared test PKI, from make_cert
 * for hand-picked fields, and from the openssl command for encodings as it writes them. Each goes
 * through cert_info_from_der, and the test compares the fields or the error text. The JSON test
 * takes one record through to_json and cert_info_from_json, then spoils one part of it at a time.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <openssl/asn1.h>

#include "cert_maker.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/pin_status.hpp"
#include "pkcs11/text.hpp"
#include "test_support.hpp"

namespace {

using pkcs11::NamePairs;
using util::Bytes;

TEST(CertInfo, ReadsTheTestPkiUserCertificate) {
    const auto& pki = kktest::Pki::shared();
    auto der = pki.der_bytes("user");
    auto info = pkcs11::cert_info_from_der(7, der, Bytes{0xAB, 0xCD});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->slot_id, 7u);
    EXPECT_EQ(info->label, "Test User");
    EXPECT_EQ(info->subject,
              (NamePairs{{"C", "MN"}, {"O", "Test Org"}, {"CN", "Test User"}, {"2.5.4.5", "AA00112233"}}));
    EXPECT_EQ(info->issuer,
              (NamePairs{{"C", "MN"}, {"O", "Test Trust Services"}, {"CN", "Test Issuing Sub-CA"}}));
    EXPECT_EQ(info->raw_der, der);
    EXPECT_EQ(info->key_id, (Bytes{0xAB, 0xCD}));

    // Serial and times as openssl prints them (openssl drops a leading 00 byte).
    auto pem = pki.pem("user").string();
    auto serial = kktest::run_ok({"openssl", "x509", "-in", pem, "-noout", "-serial"});
    std::string hex = serial.substr(serial.find('=') + 1);
    hex.erase(hex.find_last_not_of("\n") + 1);
    std::string ours = info->serial_number;
    // The reader keeps the sign byte of the DER INTEGER, so one leading 00 is removed before the
    // comparison.
    if (ours.starts_with("00")) ours.erase(0, 2);
    EXPECT_EQ(ours, hex);
    // Thirteen characters are the UTCTime form YYMMDDHHMMSSZ, with its two-digit year left alone.
    EXPECT_EQ(info->not_before.size(), 13u);
    EXPECT_TRUE(info->not_before.ends_with("Z"));
}

// A DER INTEGER is signed, so a magnitude with its top bit set gets a 00 byte in front: 8C 21
// reads 008C21, while 7F FF FF needs none. The two times are a UTCTime of 13 characters and a
// GeneralizedTime of 15; a reader that brought them to one form would fail here.
TEST(CertInfo, SerialKeepsItsEncodedLeadingZeroAndTimesKeepTheirForm) {
    struct Case {
        Bytes serial;
        std::string hex;
    };
    for (const auto& c : std::vector<Case>{{{0x01}, "01"},
                                           {{0x0A, 0x1B}, "0A1B"},
                                           {{0x8C, 0x21}, "008C21"},
                                           {{0x7F, 0xFF, 0xFF}, "7FFFFF"}}) {
        kktest::CertSpec spec{.subject = {{"CN", "x", V_ASN1_UTF8STRING}}, .serial = c.serial};
        spec.not_before = "991231235959Z";
        spec.not_after = "20600101120000Z";
        auto info = pkcs11::cert_info_from_der(0, kktest::make_cert(spec), {});
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->serial_number, c.hex);
        EXPECT_EQ(info->not_before, "991231235959Z");
        EXPECT_EQ(info->not_after, "20600101120000Z");
    }
}

TEST(CertInfo, NameValuesOfEveryStringTypeAndShortNames) {
    // An attribute type whose dotted text runs past 128 characters.
    std::string long_oid = "1.3.6.1.4.1.99999";
    // 17 characters plus 12 times 11 make 149, so a fixed 128-byte buffer would cut the text.
    for (int i = 0; i < 12; ++i) long_oid += ".1234567890";
    kktest::CertSpec spec{.subject = {
                              {"C", "MN", V_ASN1_PRINTABLESTRING},
                              {"O", "Улаанбаатар ХХК", V_ASN1_UTF8STRING},
                              {"2.5.4.5", "AA00112233", V_ASN1_PRINTABLESTRING},
                              {"SN", "Бат", V_ASN1_UTF8STRING},
                              {"GN", "Dorj", V_ASN1_T61STRING},
                              {"2.5.4.97", "NTRMN-123", V_ASN1_UTF8STRING},
                              {"emailAddress", "a@b.mn", V_ASN1_IA5STRING},
                              {"OU", std::string("\x00O\x00U", 4), V_ASN1_BMPSTRING},
                              {"L", "caf\xE9", V_ASN1_T61STRING},
                              {"street", "a@b", V_ASN1_PRINTABLESTRING},
                              {"ST", "12345", V_ASN1_NUMERICSTRING},
                              {"title", "Dr", V_ASN1_UTF8STRING},
                              {"description", "d", V_ASN1_UTF8STRING},
                              {"1.3.6.1.4.1.99999.1", "custom", V_ASN1_UTF8STRING},
                              {long_oid, "long", V_ASN1_UTF8STRING},
                              {"CN", "First", V_ASN1_UTF8STRING},
                              {"CN", "Second", V_ASN1_UTF8STRING},
                          }};
    auto info = pkcs11::cert_info_from_der(0, kktest::make_cert(spec), {});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->subject, (NamePairs{{"C", "MN"},
                                        {"O", "Улаанбаатар ХХК"},
                                        {"2.5.4.5", "AA00112233"},
                                        {"SN", "Бат"},
                                        {"GN", "Dorj"},
                                        {"OrgId", "NTRMN-123"},
                                        {"E", "a@b.mn"},
                                        // BMPString bytes are not read as UTF-16.
                                        {"OU", std::string("\x00O\x00U", 4)},
                                        // Latin-1 bytes are not UTF-8; a PrintableString's content is kept as it is.
                                        {"L", "caf\xEF\xBF\xBD"},
                                        {"2.5.4.9", "a@b"},
                                        {"ST", "12345"},
                                        {"T", "Dr"},
                                        {"Description", "d"},
                                        {"1.3.6.1.4.1.99999.1", "custom"},
                                        {long_oid, "long"},
                                        {"CN", "First"},
                                        {"CN", "Second"}}));
    // The first of two CN entries supplies the label, though both stay in the subject. A subject
    // without a CN gives an empty label, not an error.
    EXPECT_EQ(info->label, "First");
    EXPECT_EQ(pkcs11::cert_info_from_der(0, kktest::make_cert({.subject = {{"O", "no cn", V_ASN1_UTF8STRING}}}), {})
                  ->label,
              "");
}

TEST(CertInfo, UnusualStringTypesFromOpensslRequests) {
    // Under its "default" string mask openssl writes non-ASCII text as a BMPString.
    kktest::TempDir dir;
    struct Case {
        std::string mask;
        std::string subject;
        NamePairs expected;
    };
    auto key = (dir / "k.pem").string();
    kktest::run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key});
    // 04 11, 04 30 and 04 42 are the big-endian UTF-16 units of the three Cyrillic letters, kept
    // raw. In the second case OU and CN share one RDN; the reader lists them as two ordinary
    // pairs, so NamePairs does not show the grouping.
    for (const auto& c : std::vector<Case>{
             {"default", "/CN=Бат/O=Zz", {{"CN", std::string("\x04\x11\x04\x30\x04\x42", 6)}, {"O", "Zz"}}},
             {"utf8only", "/OU=xyz+CN=Бат", {{"OU", "xyz"}, {"CN", "Бат"}}},
         }) {
        auto cnf = dir / "req.cnf";
        kktest::write_file(cnf, "[req]\ndistinguished_name=dn\nstring_mask=" + c.mask + "\n[dn]\n");
        auto out = (dir / "c.der").string();
        kktest::run_ok({"openssl", "req", "-new", "-x509", "-key", key, "-subj", c.subject, "-utf8",
                        "-multivalue-rdn", "-config", cnf.string(), "-outform", "DER", "-out", out});
        auto info = pkcs11::cert_info_from_der(0, kktest::read_bytes(out), {});
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->subject, c.expected) << c.mask;
    }
}

TEST(CertInfo, RefusesBytesThatAreNotACertificate) {
    // No bytes, a SEQUENCE that holds just an INTEGER, and an empty OCTET STRING. The last two are
    // well-formed DER, so valid encoding alone is not enough.
    for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, Bytes{0x04, 0x00}}) {
        auto info = pkcs11::cert_info_from_der(0, bad, {});
        ASSERT_FALSE(info);
        EXPECT_TRUE(info.error().starts_with("parse cert: ")) << info.error();
    }
    auto der = kktest::Pki::shared().der_bytes("user");
    der.push_back(0);
    EXPECT_FALSE(pkcs11::cert_info_from_der(0, der, {}));

    // A validity time whose characters are no time (here a byte that is not even UTF-8).
    der.pop_back();
    // Tag 0x17 is UTCTime and 0x0d its length, 13, so at[3] is the second year digit. Overwriting
    // it in place leaves the surrounding lengths right, and the time itself is what gets refused.
    const Bytes utc_header{0x17, 0x0d};
    auto at = std::search(der.begin(), der.end(), utc_header.begin(), utc_header.end());
    ASSERT_NE(at, der.end());
    at[3] = 0xff;
    auto bad_time = pkcs11::cert_info_from_der(0, der, {});
    ASSERT_FALSE(bad_time);
    EXPECT_EQ(bad_time.error(), "parse cert: malformed validity time");

    // The same certificate with an indefinite-length outer SEQUENCE (BER).
    auto good = kktest::Pki::shared().der_bytes("user");
    // 0x82 says that two length bytes follow, so the outer header takes 4 bytes and the content
    // starts at offset 4. The replacement 30 80 opens an indefinite length, which 00 00 closes.
    // The content is the same, so the refusal rests on the form alone.
    ASSERT_EQ(good[1], 0x82);
    Bytes ber{0x30, 0x80};
    ber.insert(ber.end(), good.begin() + 4, good.end());
    ber.insert(ber.end(), {0x00, 0x00});
    auto not_der = pkcs11::cert_info_from_der(0, ber, {});
    // gtest evaluates the streamed text just when the assertion fails, and then not_der holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(not_der) << not_der->serial_number;
    EXPECT_EQ(not_der.error(), "parse cert: not in DER form");
}

TEST(CertInfo, JsonRoundTripAndStrictReader) {
    auto info = *pkcs11::cert_info_from_der(3, kktest::Pki::shared().der_bytes("user"), Bytes{1, 2, 255});
    auto j = pkcs11::to_json(info);
    auto text = j.dump();
    EXPECT_TRUE(text.starts_with(R"({"slot_id":3,"label":"Test User","serial_number":")")) << text;
    EXPECT_NE(text.find(R"("subject":[["C","MN"],["O","Test Org"],)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("key_id":[1,2,255]})"));

    auto back = pkcs11::cert_info_from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, info);

    // The array form, in declared order.
    auto arr = nlohmann::json::array();
    // ordered_json keeps the keys as written, whereas nlohmann::json sorts them by name and would
    // put values in the wrong positions. Dumping and parsing each value converts it between the
    // two types.
    for (const auto& v : nlohmann::ordered_json::parse(text)) arr.push_back(nlohmann::json::parse(v.dump()));
    EXPECT_EQ(*pkcs11::cert_info_from_json(arr), info);

    struct Bad {
        std::function<void(nlohmann::json&)> change;
        std::string message;
    };
    nlohmann::json obj = nlohmann::json::parse(text);
    // The name lists are built with json::array because a braced list of pairs that start with a
    // string would turn into an object. Messages are matched as substrings, so the reader may put
    // text around them.
    for (const auto& b : std::vector<Bad>{
             {[](auto& v) { v.erase("key_id"); }, "missing field `key_id`"},
             {[](auto& v) { v["slot_id"] = -1; }, "expected u64"},
             {[](auto& v) { v["slot_id"] = 1.5; }, "expected u64"},
             {[](auto& v) { v["label"] = 5; }, "expected a string"},
             {[](auto& v) { v["raw_der"] = {1, 256}; }, "expected u8"},
             {[](auto& v) { v["subject"] = nlohmann::json::array({nlohmann::json::array({"CN"})}); }, "expected a tuple of 2 strings"},
             {[](auto& v) { v["issuer"] = nlohmann::json::array({nlohmann::json::array({"CN", 1})}); }, "expected a tuple of 2 strings"},
             {[](auto& v) { v = "x"; }, "expected struct CertInfo"},
         }) {
        auto v = obj;
        b.change(v);
        auto r = pkcs11::cert_info_from_json(v);
        ASSERT_FALSE(r) << b.message;
        EXPECT_NE(r.error().find(b.message), std::string::npos) << r.error();
    }
    obj["extra"] = true;  // other keys are ignored
    EXPECT_TRUE(pkcs11::cert_info_from_json(obj));
    // In the array form the position alone says which field a value is, so one element too few and
    // one too many are both refused, unlike an extra key in an object.
    for (std::size_t n : {8u, 10u}) {
        auto a = arr;
        if (n == 8) {
            a.erase(a.end() - 1);
        } else {
            a.push_back(0);
        }
        auto r = pkcs11::cert_info_from_json(a);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().ends_with("struct CertInfo with 9 elements")) << r.error();
    }
}

// A valid start that is cut short gets one replacement for its bytes together, as with E2 82.
// Otherwise each byte is replaced singly: two for C0 80, three for the surrogate ED A0 80, and
// four for F4 90 80 80, which lies above U+10FFFF.
TEST(CertInfo, LossyUtf8ReplacesEachBadSequence) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                           {"Бат", "Бат"},
                                           {"\xFF", R},
                                           {"a\xC3", "a" + R},
                                           {"\xE2\x82", R},
                                           {"\xE2\x82x", R + "x"},
                                           {"\xC0\x80", R + R},
                                           {"\xED\xA0\x80", R + R + R},
                                           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                           {"\xF4\x90\x80\x80", R + R + R + R}})
        EXPECT_EQ(pkcs11::utf8_lossy(c.in), c.out) << c.in;
}

TEST(PinStatus, JsonAndDebugTexts) {
    using pkcs11::PinStatus;
    struct Case {
        PinStatus status;
        std::string json, debug;
    };
    // A plain state becomes a JSON string, a failure an object with its message under "error". The
    // message contains double quotes because both outputs must escape them, while single quotes
    // pass unchanged.
    for (const auto& c : std::vector<Case>{
             {PinStatus::success(), R"("success")", "Success"},
             {PinStatus::wrong_pin(), R"("wrong_pin")", "WrongPin"},
             {PinStatus::pin_locked(), R"("pin_locked")", "PinLocked"},
             {PinStatus::library_not_found(), R"("library_not_found")", "LibraryNotFound"},
             {PinStatus::failure("Token 'My \"T\"' not found"), R"({"error":"Token 'My \"T\"' not found"})",
              R"(Error("Token 'My \"T\"' not found"))"},
         }) {
        EXPECT_EQ(pkcs11::to_json(c.status).dump(), c.json);
        EXPECT_EQ(pkcs11::debug_text(c.status), c.debug);
    }
}

}  // namespace
