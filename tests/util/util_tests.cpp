/*
 * Checks the base64, hex, DER and file helpers, the parsing of install settings and a software
 * token used as a test peer, mostly against exact bytes and exact error texts. The encoding tests
 * walk tables of cases, and the DER reader is fed what the DER writer makes, so the two have to
 * agree. The file tests work on real temporary folders and read the result back from disk. The
 * temporary folder of util::temp belongs to the whole process, so the file names expected in the
 * last test hold as long as nothing earlier in the process has created the same names there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/install_settings.hpp"
#include "test_support.hpp"
#include "util/der_reader.hpp"
#include "util/der_writer.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace {

using util::Bytes;

TEST(Base64, RoundTripsAndRefusesNonCanonicalInput) {
    // Lengths 0 to 6 pass twice through the remainders modulo 3, so encodings with no, one and two
    // padding characters are all covered.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto enc = util::base64_encode(util::as_bytes(s));
        auto dec = util::base64_decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    }
    EXPECT_EQ(util::base64_encode(util::as_bytes("foobar")), "Zm9vYmFy");
    // Offsets count from 0 and symbols are given as byte values: 61 is the equals sign, 58 the
    // colon. In the last two cases the final character carries bits that belong to no byte. "Zh=="
    // holds one byte, so the low four bits of its second character must be zero, but h is 33
    // (100001); "Zg==" is the canonical form. In "Zm9=" the character 9 is 61 (111101), whose low
    // two bits should be zero.
    for (auto [bad, error] : std::vector<std::pair<std::string, std::string>>{
             {"Zm9", "Invalid padding"},
             {"Zm9v=", "Invalid padding"},
             {"====", "Invalid padding"},
             {"Zm9vY", "Invalid input length: 5"},
             {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
             {"Zg=a", "Invalid symbol 61, offset 2."},
             {"Zm9=Zm9v", "Invalid symbol 61, offset 3."},
             {"Zm\n9v", "Invalid symbol 10, offset 2."},
             {"data:image/png;base64,iVBORw0KGgo", "Invalid symbol 58, offset 4."},
             {"Zh==", "Invalid last symbol 104, offset 1."},
             {"Zm9=", "Invalid last symbol 57, offset 2."}}) {
        auto decoded = util::base64_decode(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error(), error) << bad;
    }
}

TEST(Hex, UpperLowerAndDecode) {
    Bytes b{0x00, 0xab, 0x10};
    EXPECT_EQ(util::hex_upper(b), "00AB10");
    EXPECT_EQ(util::hex_lower(b), "00ab10");
    EXPECT_EQ(*util::hex_decode("00aB10"), b);
    // An odd number of digits leaves half a byte and is refused, as is a character that is no hex
    // digit.
    EXPECT_FALSE(util::hex_decode("0"));
    EXPECT_FALSE(util::hex_decode("zz"));
}

TEST(DerWriter, LengthForms) {
    struct Case {
        std::size_t length;
        Bytes encoded;
    };
    // Lengths below 128 take one byte. From 128 on, the first byte is 0x80 plus the number of
    // length bytes, which follow with the highest first and without leading zeros: 256 needs two,
    // giving 82 01 00. The cases sit on both sides of the points where the form grows.
    for (const auto& c : std::vector<Case>{{0, {0x00}},
                                           {127, {0x7f}},
                                           {128, {0x81, 0x80}},
                                           {255, {0x81, 0xff}},
                                           {256, {0x82, 0x01, 0x00}},
                                           {65535, {0x82, 0xff, 0xff}},
                                           {65536, {0x83, 0x01, 0x00, 0x00}},
                                           {16777216, {0x84, 0x01, 0x00, 0x00, 0x00}}}) {
        Bytes out;
        util::der::append_length(out, c.length);
        EXPECT_EQ(out, c.encoded) << c.length;
    }
}

// The reader takes every length the writer makes, and refuses a header or a
// content that does not fit, however large the length claims to be.
TEST(DerReader, ReadsWhatTheWriterWritesAndNothingPastTheData) {
    for (std::size_t length : {0u, 127u, 128u, 256u, 65536u}) {
        Bytes content(length, 0xAB);
        // The integer in front takes three bytes (02 01 07), so the octet string starts at offset
        // 3. Reading it from first->end() shows that offsets count from the start of the data, not
        // of the element.
        Bytes data = util::der::concat({util::der::integer(7), util::der::octet_string(content)});
        auto first = util::der::read_element(data, 0);
        ASSERT_TRUE(first);
        auto e = util::der::read_element(data, first->end());
        ASSERT_TRUE(e) << length;
        EXPECT_EQ(e->tag, util::der::kOctetString);
        EXPECT_EQ(e->start, 3u);
        EXPECT_EQ(e->length, length);
        EXPECT_EQ(e->end(), data.size());
    }
    using enum util::der::HeaderError;
    struct Case {
        Bytes data;
        util::der::HeaderError error;
    };
    // 0x80 announces no length bytes (the indefinite form, which DER forbids) and 0x89 announces
    // nine, too many for a 64-bit length. 0x84 announces four, but three follow, so that header is
    // cut short rather than unsupported.
    for (const auto& c : std::vector<Case>{{{}, kNoTag},
                                           {{0x30}, kNoLength},
                                           {{0x30, 0x80}, kUnsupportedLength},
                                           {{0x30, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kUnsupportedLength},
                                           {{0x30, 0x84, 0x00, 0x00, 0x01}, kTruncatedLength}}) {
        auto e = util::der::read_header(c.data, 0);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), c.error);
    }
    // The third argument caps the number of length bytes. 0x83 announces three, above the cap of
    // 2, so the header is refused although all its bytes are there.
    EXPECT_EQ(util::der::read_header(Bytes{0x30, 0x83, 0, 1, 0}, 0, 2).error(), kUnsupportedLength);
    // Headers that read, with content past the end (the largest length too).
    for (const Bytes& data : {Bytes{0x04, 0x02, 0x00}, Bytes{0x04, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}) {
        // The second header claims 2^64-1 bytes of content from offset 10. Adding the two in 64
        // bits wraps round to 9, which would seem to lie inside the ten bytes of data, so the fit
        // has to be judged without such a sum.
        EXPECT_TRUE(util::der::read_header(data, 0));
        EXPECT_FALSE(util::der::read_element(data, 0));
    }
}

TEST(DerWriter, Integers) {
    struct Case {
        Bytes magnitude;
        Bytes encoded;
    };
    // The magnitude is big-endian and unsigned. Leading zeros are dropped, then one is put back if
    // the top bit is set, because DER would read 80 alone as -128. An empty magnitude encodes as
    // zero.
    for (const auto& c : std::vector<Case>{{{}, {0x02, 0x01, 0x00}},
                                           {{0x00}, {0x02, 0x01, 0x00}},
                                           {{0x00, 0x00, 0x05}, {0x02, 0x01, 0x05}},
                                           {{0x7f}, {0x02, 0x01, 0x7f}},
                                           {{0x80}, {0x02, 0x02, 0x00, 0x80}},
                                           {{0x00, 0x80}, {0x02, 0x02, 0x00, 0x80}},
                                           {{0x01, 0x00, 0x01}, {0x02, 0x03, 0x01, 0x00, 0x01}}})
        EXPECT_EQ(util::der::integer_unsigned(c.magnitude), c.encoded);
    EXPECT_EQ(util::der::integer(0), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(util::der::integer(1), (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(util::der::integer(128), (Bytes{0x02, 0x02, 0x00, 0x80}));
    // Negative values use the shortest two's complement: -1 fits in ff, while -129 is below the
    // one-byte minimum of -128 and needs ff 7f.
    EXPECT_EQ(util::der::integer(-1), (Bytes{0x02, 0x01, 0xff}));
    EXPECT_EQ(util::der::integer(-129), (Bytes{0x02, 0x02, 0xff, 0x7f}));
}

// The first two arcs share one number, 40 times the first plus the second: 1.2 gives 42 (2a) and
// 2.5 gives 85 (55). Later arcs are split into groups of seven bits, with the top bit set on all
// but the last: 840 is 6 * 128 + 72, hence 86 48.
TEST(DerWriter, OidsAndSets) {
    // sha256WithRSAEncryption
    EXPECT_EQ(util::der::oid("1.2.840.113549.1.1.11"),
              (Bytes{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}));
    EXPECT_EQ(util::der::oid("2.5.4.3"), (Bytes{0x06, 0x03, 0x55, 0x04, 0x03}));
    // DER sorts SET members by their encodings.
    auto s = util::der::set({util::der::integer(2), util::der::integer(1)});
    EXPECT_EQ(s, (Bytes{0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    kktest::TempDir dir;
    auto path = dir / "out.bin";
    ASSERT_TRUE(util::write_file_atomic(path, util::as_bytes("first version, longer")));
    // The second text is shorter on purpose: writing over the old file in place without truncating
    // it would leave the tail of the first version.
    ASSERT_TRUE(util::write_file_atomic(path, util::as_bytes("second")));
    EXPECT_EQ(kktest::read_file(path), "second");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A missing parent folder is an error; it is not created on the way.
    EXPECT_FALSE(util::write_file_atomic(dir / "missing" / "x", util::as_bytes("x")));
}

TEST(InstallSettings, ReadsValuesAndCaFilesInOrder) {
    const auto& pki = kktest::Pki::shared();
    kktest::TempDir dir;
    std::string doc = R"({"identifier":"mn.test.kk","allowed_origins":["https://portal.example"],
        "trusted_ca_files":[")" + (pki.dir / "chain.pem").string() + R"("],
        "client_p12":"client.p12","client_p12_password":"secret"})";
    auto s = config::parse_settings(doc, dir.path());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->identifier, "mn.test.kk");
    EXPECT_EQ(s->allowed_origins, std::vector<std::string>{"https://portal.example"});
    EXPECT_EQ(s->trusted_cas, pki.trusted_cas());
    // The relative client_p12 is resolved against the folder passed to parse_settings.
    EXPECT_EQ(s->client_p12_path, dir.path() / "client.p12");
    EXPECT_EQ(s->client_p12_password.view(), "secret");

    EXPECT_FALSE(config::parse_settings("[]", dir.path()));
    EXPECT_FALSE(config::parse_settings(R"({"identifier":"../x"})", dir.path()));
    EXPECT_FALSE(config::parse_settings(R"({"allowed_origins":"x"})", dir.path()));
    // A CA file that cannot be found fails the whole parse instead of being skipped.
    EXPECT_FALSE(config::parse_settings(R"({"trusted_ca_files":["nope.pem"]})", dir.path()));
}

TEST(TestPeers, SoftHsmTokenHoldsImportedKeyAndCertificate) {
    const auto& pki = kktest::Pki::shared();
    kktest::SoftHsm hsm;
    auto serial = hsm.init_token("kk-test");
    EXPECT_FALSE(serial.empty());
    hsm.import_key_and_cert("kk-test", pki.key("user"), pki.pem("user"), "0102", "Test User");
    // A separate program lists the token, so the check does not rest on the code that did the
    // import. The login is needed because PKCS#11 hides private objects from a session without
    // one.
    auto objects = kktest::run_ok({"pkcs11-tool", "--module", kktest::SoftHsm::kModule, "--token-label", "kk-test",
                                   "--login", "--pin", "1234", "--list-objects"});
    EXPECT_NE(objects.find("Certificate Object"), std::string::npos) << objects;
    EXPECT_NE(objects.find("Private Key Object"), std::string::npos) << objects;
}

}  // namespace

namespace {

TEST(Files, DataFolderIgnoresARelativeXdgDataHome) {
    struct Case {
        const char* xdg;
        std::string expected;
    };
    ::setenv("HOME", "/home/kk", 1);
    // The XDG rules ask for an absolute path, so a relative value falls back to the folder under
    // HOME, and an empty one counts as unset.
    for (const auto& c : {Case{"/data", "/data/mn.test"}, Case{"rel/data", "/home/kk/.local/share/mn.test"},
                          Case{"", "/home/kk/.local/share/mn.test"}}) {
        ::setenv("XDG_DATA_HOME", c.xdg, 1);
        EXPECT_EQ(util::app_data_dir("mn.test")->string(), c.expected) << c.xdg;
    }
}

}  // namespace

TEST(TempFolder, PrivateFolderWithExclusiveFiles) {
    auto dir = util::temp::dir();
    ASSERT_TRUE(dir) << dir.error();
    struct stat st {};
    // lstat looks at the entry itself, so a symlink in place of the folder would not pass with the
    // mode of its target.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(*util::temp::dir(), *dir);  // one folder per process

    auto first = util::temp::create_file("../../etc/.release.zip");
    ASSERT_TRUE(first) << first.error();
    // The folders in the wanted name and its leading dot are dropped, which keeps the file visible
    // and inside the private folder.
    EXPECT_EQ(first->path, *dir / "release.zip");
    ASSERT_EQ(::fstat(first->fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = util::temp::create_file("release.zip");
    ASSERT_TRUE(second);
    // The name is taken by now, so a counter goes in before the extension, which stays as it was.
    EXPECT_EQ(second->path, *dir / "release-1.zip");

    // A symlink planted under the next name is not followed.
    kktest::TempDir other;
    // The link dangles: a plain create would follow it and make the target, whose absence is
    // checked below.
    std::filesystem::create_symlink(other / "target", *dir / "viewer.pem");
    auto third = util::temp::create_file("viewer.pem");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path, *dir / "viewer-1.pem");
    EXPECT_FALSE(std::filesystem::exists(other / "target"));

    auto sub = util::temp::make_subdir();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->parent_path(), *dir);
    ASSERT_EQ(::lstat(sub->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // create_file hands over open descriptors, and closing them is left to the caller.
    for (int fd : {first->fd, second->fd, third->fd}) ::close(fd);
}
