// Failures carry the kind callers react to, while their texts stay exactly
// what pages and commands have always received. Real peers throughout:
// SoftHSM, the fake driver, the file system, stalled loopback sockets and the
// worker pool.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "driver_peers.hpp"
#include "loopback.hpp"
#include "pkcs11/certificates.hpp"
#include "pkcs11/login.hpp"
#include "pkcs11/pin.hpp"
#include "pkcs11/sign.hpp"
#include "runtime/runtime.hpp"
#include "signing/sign_file.hpp"
#include "signing/verify.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "updater/updater.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
using util::Kind;

// Turns any Result into its Error, so failures of different value types fit one table. An
// unexpected success is recorded here without stopping the test, and the placeholder text then
// fails the comparison in check as well.
template <class T>
util::Error error_of(const util::Result<T>& result) {
    EXPECT_FALSE(result) << "expected a failure";
    // error() may be read only when there is no value, so success is tested first.
    return result ? util::Error("(succeeded)") : result.error();
}

struct Case {
    const char* what;
    // Run by check, not while the table is built. The lambdas mostly capture the test's locals by
    // reference, so those must outlive the check call.
    std::function<util::Error()> fail;
    Kind kind;
    std::string text;  // byte for byte what a page or command receives
};

// Runs the rows in order. EXPECT rather than ASSERT lets the later rows run after a mismatch, and
// the trace names the row that failed.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called once per row: provoking a failure can change the peer's state, and kind and text
        // must come from the same failure.
        util::Error e = c.fail();
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.text(), c.text);
    }
}

// SoftHSM answers for the wrong PIN, the missing token and the missing key. The fake drivers
// supply the locked PIN and the refused mechanism, which are set by hand.
TEST(ErrorKinds, TokenFailures) {
    kktest::SoftToken soft;
    soft.import_user();
    // Parentheses give 32 bytes of value 7, the length of a SHA-256 digest; braces would give two
    // bytes, 32 and 7.
    const util::Bytes digest(32, 7);

    kktest::TempDir dir;
    kktest::FakeDriver fake(dir / "libfake.so"), locked(dir / "liblocked.so");
    const pkcs11::TokenInfo fake_token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = fake.path().string()};
    // Differs from fake_token only in driver_path, so the path alone decides that a call meets the
    // locked driver.
    pkcs11::TokenInfo locked_token = fake_token;
    locked_token.driver_path = locked.path().string();
    locked.set("token.0.flags", "0x40000");  // CKF_USER_PIN_LOCKED
    const util::SecureString pin("1234");
    const util::Bytes key_id{0x0a, 0x0b};
    // The mechanism row needs a private key under the ID its certificate names. Without one,
    // signing would have no key to pass to SignInit and the row would test the wrong failure.
    ASSERT_EQ(kktest::create_object(fake_token, {pkcs11::Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                                 pkcs11::Attr::bytes(CKA_ID, key_id)}),
              "");
    pkcs11::CertInfo fake_cert = soft.user_cert();
    fake_cert.key_id = key_id;
    // Only the label is changed; serial and driver path still match a real token, so the label
    // alone must make the search fail.
    pkcs11::TokenInfo missing = soft.token;
    missing.label = "Nobody";
    // Used with the right token and PIN, so the key is the one thing left that can be missing.
    pkcs11::CertInfo unknown_key = soft.user_cert("Nobody's key", "0102");

    check({
        {"SoftHSM refuses the PIN",
         [&] { return error_of(pkcs11::sign_digest(soft.token, util::SecureString("9999"), soft.user_cert(), digest)); },
         Kind::WrongPin, "wrong_pin"},
        {"the PIN is locked",
         [&] { return error_of(pkcs11::check_pin(locked_token, util::SecureString("0000"))); }, Kind::PinLocked,
         "pin_locked"},
        {"no such token", [&] { return error_of(pkcs11::sign_digest(missing, soft.pin, soft.user_cert(), digest)); },
         Kind::NotFound, R"(Error("Token 'Nobody' not found"))"},
        {"no such key", [&] { return error_of(pkcs11::sign_digest(soft.token, soft.pin, unknown_key, digest)); },
         Kind::NotFound, "Private key not found"},
        {"the token refuses the mechanism",
         [&] {
             // Set inside the last row, so no earlier row runs with SignInit refusing.
             fake.set("rv.SignInit", "0x70");  // CKR_MECHANISM_INVALID
             return error_of(pkcs11::sign_digest(fake_token, pin, fake_cert, digest));
         },
         Kind::MechanismRefused, "Function::SignInit: PKCS11 error: An invalid mechanism was specified to the cryptographic operation"},
    });
}

// A driver hanging inside one operation makes the next ones on that token
// give up after their wait with the busy texts.
TEST(ErrorKinds, HangingDriverGivesTokenBusy) {
    kktest::TempDir dir;
    kktest::FakeDriver fake(dir / "libhang.so");
    const pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = fake.path().string()};
    const util::SecureString pin("1234");

    // Set before the thread starts, so the first login cannot slip past the hang.
    fake.hang("Login");
    // launch::async forces a thread of its own. A deferred call would run only at get(), and the
    // loop below would wait for a Login that never comes.
    auto first = std::async(std::launch::async, [&] { return pkcs11::TokenLogin::open(token, CKU_USER, pin).has_value(); });
    while (fake.count("Login") == 0) std::this_thread::sleep_for(5ms);
    // By now the first login is inside the driver, so this one can only wait for its turn, here at
    // most 100 ms.
    auto later = pkcs11::TokenLogin::open(token, CKU_USER, pin, 100ms);
    ASSERT_FALSE(later);
    util::Error login = pkcs11::failure_text(later.error());
    // Passed on unchanged through a caller's util::fail, the kind stays.
    util::Status passed_on = util::fail(login);
    // Must come before first.get(), which would otherwise wait on a call still held in the driver.
    fake.release();
    // The login that was held still succeeds once let go; the one that gave up did not spoil it.
    EXPECT_TRUE(first.get());

    // The same steps for a scan. The loop below holds only while nothing earlier has called
    // FindObjectsInit on this driver, or it would end before the scan hangs.
    fake.hang("FindObjectsInit");
    auto scan = std::async(std::launch::async, [&] { return pkcs11::get_certificates(token).has_value(); });
    while (fake.count("FindObjectsInit") == 0) std::this_thread::sleep_for(5ms);
    // Taken while the first scan is still held, and kept for the table, which runs after the
    // release.
    util::Error certificates = error_of(pkcs11::get_certificates(token, 60ms));
    fake.release();
    EXPECT_TRUE(scan.get());

    // These rows only hand back errors caught above, since by now no call hangs and the busy state
    // could not be provoked again.
    check({
        {"login turn", [&] { return login; }, Kind::TokenBusy, "token_busy"},
        {"passed on", [&] { return passed_on.error(); }, Kind::TokenBusy, "token_busy"},
        {"certificate scan", [&] { return certificates; }, Kind::TokenBusy, "token_busy"},
    });
}

TEST(ErrorKinds, FileJsonNetworkAndJoinFailures) {
    kktest::TempDir dir;
    kktest::Listener silent;  // connected (the kernel completes the handshake), never answered
    // A port with no listener behind it, so connecting is refused at once instead of timing out.
    const std::string refused = "http://127.0.0.1:" + std::to_string(kktest::free_port()) + "/";
    // Answers that begin, promise 100 bytes, send 2 and close.
    auto begun_answer = [](int client) {
        // The request is read before answering: closing a socket with unread input can reset the
        // connection, and the client would then report that instead of a partial body.
        char request[4096];
        (void)::read(client, request, sizeof request);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab";
        (void)::write(client, head.data(), head.size());
    };
    // Same answer, two outcomes. The second fetch allows 10 bytes: 2 arrive but 100 are promised,
    // so its refusal must come from the declared length, not from what was received.
    kktest::Listener broken_off(begun_answer), over_cap(begun_answer);

    // The JSON texts pin positions too: in {"a":1,} the closing brace is the 8th character, hence
    // column 8.
    check({
        {"missing file", [&] { return error_of(util::read_file(dir / "gone.txt")); }, Kind::Io,
         "open " + (dir / "gone.txt").string() + ": No such file or directory"},
        {"file in a missing folder",
         [&] { return error_of(util::write_file_atomic(dir / "no" / "out.bin", util::Bytes{1})); }, Kind::Io,
         "create " + (dir / "no" / "out.bin").string() + ": No such file or directory"},
        {"bad JSON", [] { return error_of(util::json::parse("{\"a\":1,}")); }, Kind::Parse,
         "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing object key - "
         "unexpected '}'; expected string literal"},
        {"repeated key", [] { return error_of(util::json::parse(R"({"a":1,"a":2})")); }, Kind::Parse,
         "duplicate field `a`"},
        {"peer that never answers",
         [&] { return error_of(util::http::fetch({.url = silent.url()}, {.total_timeout = 300ms})); }, Kind::Timeout,
         "http: Timeout was reached"},
        {"nobody listening", [&] { return error_of(util::http::fetch({.url = refused}, {})); }, Kind::Network,
         "http: Couldn't connect to server"},
        {"answer broken off", [&] { return error_of(util::http::fetch({.url = broken_off.url()}, {})); },
         Kind::AnswerIncomplete, "http: Transferred a partial file"},
        {"answer over the cap",
         [&] { return error_of(util::http::fetch({.url = over_cap.url()}, {.max_body = 10})); },
         Kind::AnswerIncomplete, "http: the answer is larger than 10 bytes"},
        {"job that throws",
         [] {
             // A fresh pool in each row, which is why both messages speak of task 1.
             runtime::Workers workers(1);
             return error_of(workers.run_and_wait([]() -> util::Result<int> { throw std::runtime_error("boom"); }));
         },
         Kind::Join, "task 1 failed: boom"},
        {"job on a pool that is shut down",
         [] {
             // The job would return 1 if it ran, and error_of would report that success. The
             // refused job still gets a number for its message.
             runtime::Workers workers(1);
             workers.shutdown();
             return error_of(workers.run_and_wait([] { return 1; }));
         },
         Kind::Join, "task 1 failed: the worker pool is shut down"},
    });
}

// A caller adds what it was doing in front of the text; the kind it reacts to
// stays, through any number of callers and into any Result.
TEST(ErrorKinds, EveryKindSurvivesAContextPrefix) {
    struct Row {
        Kind kind;
        std::string text;
    };
    const Row rows[] = {
        {Kind::Other, "Signature invalid"},
        {Kind::TokenBusy, "token_busy"},
        {Kind::WrongPin, "wrong_pin_final_try"},
        {Kind::PinLocked, "pin_locked"},
        {Kind::NotFound, "Private key not found"},
        {Kind::MechanismRefused, "Function::SignInit: PKCS11 error: An invalid mechanism was specified"},
        {Kind::Io, "open /x/in.pdf: No such file or directory"},
        {Kind::Parse, "duplicate field `a`"},
        {Kind::Network, "http: Couldn't connect to server"},
        {Kind::Timeout, "http: Timeout was reached"},
        {Kind::Revoked, "certificate revoked"},
        {Kind::Join, "task 1 failed: boom"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const util::Error inner(row.kind, row.text);
        // context returns a new error and leaves the inner one alone, which the last check of this
        // block confirms.
        const util::Error once = inner.context("write");
        EXPECT_EQ(once.kind(), row.kind);
        EXPECT_EQ(once.text(), "write: " + row.text);
        EXPECT_EQ(inner.text(), row.text) << "the inner error is left as it was";

        // The outermost caller comes first: "duplicate field `a`" becomes "write: duplicate field
        // `a`", then "Cannot write .p7s: write: duplicate field `a`".
        util::Status passed = util::fail(once.context("Cannot write .p7s"));
        EXPECT_EQ(util::kind_of(passed), row.kind);
        EXPECT_EQ(passed.error(), "Cannot write .p7s: write: " + row.text);
    }
}

// Callers that say what they were doing keep the kind of what failed under it.
TEST(ErrorKinds, CallersContextKeepsTheKind) {
    kktest::TempDir dir;
    kktest::Listener silent;
    const std::string nobody = "https://127.0.0.1:" + std::to_string(kktest::free_port()) + "/kavrelkey.AppImage";
    const auto gone = dir / "gone.docx";
    auto signer = kktest::pki_signer();
    updater::Config config;
    util::Bytes key{'E', 'd'};  // a minisign Ed25519 public key: its id, then the key
    // 2 letters, 8 bytes of id and 32 of key make 42. The filler has the right length but is no
    // real key, which is enough because no download here gets as far as a signature.
    key.resize(42, 7);
    config.pubkey = util::base64_encode(key);
    // Bounds the last row, where the peer accepts the connection and then stays silent.
    config.timeout = 1s;
    auto package = [&](std::string url) {
        return error_of(updater::download({.version = "9.0.0", .url = std::move(url)}, config));
    };

    // The read failures leave out the path that read_file's own text carries. In the last row
    // substr(4) drops "http" from the listener's URL and "https" takes its place, so the client
    // waits for a TLS handshake that is never answered.
    check({
        {"the file to sign is gone",
         [&] { return error_of(signing::sign_detached(gone.string(), signer, {}, std::nullopt)); }, Kind::Io,
         "Cannot read file: No such file or directory"},
        {"the signed file is gone",
         [&] { return error_of(signing::verify_file(gone, dir / "gone.docx.p7s")); }, Kind::Io,
         "Cannot read file: No such file or directory"},
        {"nobody serves the update", [&] { return package(nobody); }, Kind::Network,
         "download failed: http: Couldn't connect to server"},
        {"the update server never answers",
         [&] { return package("https" + silent.url("/kavrelkey.AppImage").substr(4)); },
         Kind::Timeout, "download failed: http: Timeout was reached"},
    });
}

// Code that only passes texts on keeps working, and what it builds is Other.
int fail(const std::string&) { return 2; }  // a caller's own helper of that name

TEST(ErrorKinds, TextsStillPassAsPlainStrings) {
    util::Result<int> io = util::fail(Kind::Io, "open x: gone");
    // Converting to a plain expected keeps the text and drops the kind, so code declared with
    // string errors still compiles.
    std::expected<int, std::string> plain = io;
    EXPECT_EQ(plain.error(), "open x: gone");
    std::expected<int, std::string> unexpected = std::unexpected(io.error());
    EXPECT_EQ(unexpected.error(), "open x: gone");
    std::unexpected<std::string> as_text = util::fail("no kind");
    EXPECT_EQ(as_text.error(), "no kind");

    // Joining with + yields a plain string, so the Io kind is lost and the new error is Other. Use
    // context() where the kind must survive.
    util::Result<int> prefixed = util::fail("Cannot read file: " + io.error());
    EXPECT_EQ(prefixed.error(), "Cannot read file: open x: gone");
    EXPECT_EQ(util::kind_of(prefixed), Kind::Other);
    EXPECT_EQ(util::kind_of(io), Kind::Io);
    // A success also reports Other, so the kind alone does not tell whether a call failed.
    EXPECT_EQ(util::kind_of(util::Result<int>(1)), Kind::Other);
    // An unqualified call also searches the namespace of its argument's type; the local helper
    // must still be the one chosen.
    EXPECT_EQ(fail(io.error()), 2) << "util::fail is not found through the error's type";
}

}  // namespace
