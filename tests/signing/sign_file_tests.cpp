/*
 * Tests signing a file into a detached ".p7s": the choice of output path, the round trip through
 * OpenSSL and through the program's own verifier, and the state of the folder after a failure.
 * CountingSigner wraps a real signer to count how often the key is asked, and can hash the content
 * itself to take the streaming route. The failure cases pin the order of the work: the file is
 * read, the key is asked, the certificate is examined, and the output is written last.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "signing/sign_file.hpp"
#include "signing/verify.hpp"
#include "signing_fixture.hpp"
#include "test_support.hpp"

namespace {

using util::Bytes;

TEST(SignFile, PdfPathsAreRecognisedInAnyCase) {
    struct Case {
        std::string path;
        bool pdf;
    };
    // Only the final extension counts and its dot is required: "a.pdf.txt" and "pdf" are not PDF
    // paths, while a bare ".pdf" is one.
    for (const auto& c : std::vector<Case>{{"Scan.PDF", true},
                                           {"a.Pdf", true},
                                           {".pdf", true},
                                           {"/home/u/Бичиг.pdf", true},
                                           {"a.pdf.txt", false},
                                           {"pdf", false},
                                           {"report.docx", false},
                                           {"", false}})
        EXPECT_EQ(signing::is_pdf_path(c.path), c.pdf) << c.path;
    // The suffix is appended rather than swapped for the old extension, so files that differ only
    // in extension get separate signature names.
    EXPECT_EQ(signing::default_p7s_path("a.pdf.txt"), "a.pdf.txt.p7s");
}

// Our ".p7s" passes OpenSSL's check with the chain up to the root, and our own;
// a one-byte change of the file fails both.
TEST(SignFile, DetachedSignatureVerifiesInOpensslAndOursAndCatchesAOneByteChange) {
    kktest::TempDir dir;
    auto file = dir / "report.docx";
    std::string content(100000, 'k');
    kktest::write_file(file, content);
    auto signer = signing_test::pki_signer();

    auto result = signing::sign_detached(file.string(), signer, signing_test::user_chain(), std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output_path, file.string() + ".p7s");
    EXPECT_EQ(result->algorithm, "SHA256withRSA");
    auto p7s = kktest::fs::path(result->output_path);

    auto ossl = signing_test::openssl_verify(file, p7s);
    EXPECT_EQ(ossl.exit_code, 0) << ossl.output;
    // The result carries a bool, so it is checked twice: first that there is a value at all, then
    // that the value is true.
    auto ours = signing::verify_file(file, p7s);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_TRUE(*ours);

    // Turns one 'k' (0x6B) into 'j' (0x6A); the size stays 100000.
    content[54321] ^= 0x01;
    kktest::write_file(file, content);
    EXPECT_NE(signing_test::openssl_verify(file, p7s).exit_code, 0);
    // A mismatch comes back as an error, not as the value false.
    ours = signing::verify_file(file, p7s);
    ASSERT_FALSE(ours);
    // rfind from position 0 can match only at the very start, which makes this a prefix test; the
    // rest of the text is left open.
    EXPECT_EQ(ours.error().rfind("Signature invalid: ", 0), 0u) << ours.error();
}

TEST(SignFile, ResultSerialisesInDeclaredOrder) {
    nlohmann::ordered_json j = signing::SignResult{"/tmp/a.p7s", "SHA256withRSA"};
    EXPECT_EQ(j.dump(), R"({"output_path":"/tmp/a.p7s","algorithm":"SHA256withRSA"})");
    // The sorted JSON type would write `algorithm` first, so it cannot take the record.
    static_assert(!std::is_constructible_v<nlohmann::json, signing::SignResult>);
}

// Wraps a signer to record whether the token was asked; optionally it hashes
// for itself, reading the content it is given.
class CountingSigner final : public signing::Signer {
public:
    // Keeps a reference to inner, which must outlive this object, but owns the certificate. The
    // two need not belong together: the failure cases pair a key with a certificate that does not
    // fit it.
    CountingSigner(signing::Signer& inner, Bytes certificate, bool hashes_itself = false)
        : inner_(inner), certificate_(std::move(certificate)), hashes_itself_(hashes_itself) {}
    // A view into certificate_, valid only as long as this signer lives.
    signing::ByteView certificate() const override { return certificate_; }
    util::Result<Bytes> sign(signing::ByteView data) override {
        // Counted before the call, so a refused request counts too.
        ++calls;
        return inner_.sign(data);
    }
    util::Result<Bytes> sign_digest(signing::ByteView digest) override {
        ++calls;
        return inner_.sign_digest(digest);
    }
    util::Result<Bytes> sign_content(signing::ByteView digest, const signing::ContentSource& source) override {
        // The qualified name runs the base version; an unqualified call would land in this
        // override again without end.
        if (!hashes_itself_) return Signer::sign_content(digest, source);
        // Disregards the digest handed in and computes its own from a reader opened on the source.
        // A read failure returns before sign_digest(), so the count stays as it was.
        auto hashed = signing::sha256_chunks(source());
        if (!hashed) return util::fail(hashed.error());
        return sign_digest(*hashed);
    }
    int calls = 0;

private:
    signing::Signer& inner_;
    Bytes certificate_;
    bool hashes_itself_;
};

// A signer that hashes for itself gets the file in chunks, and the result is
// the same signature.
TEST(SignFile, SignerThatHashesItselfIsStreamedTheFile) {
    kktest::TempDir dir;
    auto file = dir / "big.bin";
    std::string content(3 * signing::FileReader::kChunk + 12345, '\0');
    // i * 31 alone repeats every 256 bytes; the shifted term adds one more every 8192 bytes. Byte
    // 0 is 0 and byte 8192 is 1, so neighbouring blocks differ and a block read twice or skipped
    // shows in the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 13));
    kktest::write_file(file, content);
    auto key = signing_test::pki_signer();
    const Bytes user = kktest::Pki::shared().der_bytes("user");

    CountingSigner direct(key, user);
    auto a = signing::sign_detached(file.string(), direct, {}, (dir / "a.p7s").string());
    CountingSigner streaming(key, user, true);
    auto b = signing::sign_detached(file.string(), streaming, {}, (dir / "b.p7s").string());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(direct.calls, 1);
    EXPECT_EQ(streaming.calls, 1);
    // The files can be equal byte for byte because this RSA signature has no random part and the
    // detached form carries no signing time.
    EXPECT_EQ(kktest::read_file(dir / "a.p7s"), kktest::read_file(dir / "b.p7s"));
    EXPECT_TRUE(signing::verify_file(file, dir / "b.p7s"));
}

// Every failure leaves what was at the output path untouched.
TEST(SignFile, FailuresWriteNothing) {
    kktest::TempDir dir;
    auto file = dir / "data.bin";
    kktest::write_file(file, "payload");
    auto out = dir / "data.bin.p7s";
    auto good = signing_test::pki_signer();
    auto other_key = signing_test::pki_signer("ocsp", "user");

    struct Case {
        std::string name;
        std::string path;
        signing::Signer* signer;
        Bytes certificate;
        std::string output;
        // A text ending in ": " is matched as a prefix, since a reason follows it; any other text
        // must match in full.
        std::string error_prefix;
        // 0 when the file cannot be read, because that is found before the key is used; 1 for the
        // failures found later.
        int token_calls;
    };
    const Bytes user = kktest::Pki::shared().der_bytes("user");
    std::vector<Case> cases = {
        {"missing file", (dir / "nope.bin").string(), &good, user, out.string(),
         "Cannot read file: No such file or directory", 0},
        {"folder as file", dir.path().string(), &good, user, out.string(), "Cannot read file: Is a directory", 0},
        // The token signs first; the certificate is examined afterwards.
        {"undecodable certificate", file.string(), &good, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, out.string(),
         "Cannot parse certificate: ", 1},
        {"key of another certificate", file.string(), &other_key, user, out.string(),
         std::string(signing::kWrongKeyText), 1},
        // The write goes through a temporary name, which the text does not show.
        {"output folder missing", file.string(), &good, user, (dir / "no" / "x.p7s").string(),
         "Cannot write .p7s: No such file or directory", 1},
    };
    for (auto& c : cases) {
        // Written anew for each case, so damage done by one cannot show up in the next.
        kktest::write_file(out, "previous signature");
        CountingSigner signer(*c.signer, c.certificate);
        auto r = signing::sign_detached(c.path, signer, {}, c.output);
        ASSERT_FALSE(r) << c.name;
        if (c.error_prefix.ends_with(": "))
            EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error_prefix) << c.name;
        EXPECT_EQ(signer.calls, c.token_calls) << c.name;
        EXPECT_EQ(kktest::read_file(out), "previous signature") << c.name;
        // The two expected entries are data.bin and the earlier signature.
        std::size_t entries = std::distance(kktest::fs::directory_iterator(dir.path()), {});
        EXPECT_EQ(entries, 2u) << c.name << ": a temporary file was left behind";
    }
}

TEST(SignFile, EmptyFileAndExplicitOutput) {
    kktest::TempDir dir;
    auto file = dir / "empty";
    kktest::write_file(file, "");
    auto signer = signing_test::pki_signer();
    auto out = dir / "chosen.p7s";
    // An empty file is signed like any other, over the digest of zero bytes.
    auto r = signing::sign_detached(file.string(), signer, {}, out.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_path, out.string());
    // With an explicit output, nothing may appear under the default name.
    EXPECT_FALSE(kktest::fs::exists(dir / "empty.p7s"));
    auto v = signing::verify_file(file, out);
    EXPECT_TRUE(v) << v.error();
}

}  // namespace
