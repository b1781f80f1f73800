/*
 * Exercises the updater against a loopback HTTPS server and real minisign signatures. The fixture
 * publishes a package and its manifest, then tests pass through check, download and install, or
 * download_and_install, and look at the file left in place. Refusals must give a known error and,
 * where a package was offered, leave the old program's bytes untouched. The last tests need no
 * server: they feed release documents, version texts and public keys straight to the parsers.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "update_peers.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "util/encoding.hpp"
#include "test_support.hpp"


namespace {

namespace fs = std::filesystem;
using kktest::b64;
using kktest::kReleaseComment;
using kktest::SigningKey;
using kktest::UpdateServer;

// Members are built in the order declared, so dir must stay first: the key, the server and the
// installed path all lie inside it.
class Updater : public testing::Test {
protected:
    kktest::TempDir dir;
    SigningKey key{dir.path(), "release"};
    UpdateServer server{dir.path()};
    fs::path installed = dir / "installed" / "kavrelkey";

    // The known old content lets a refused update be told from an installed one by reading the
    // file.
    void SetUp() override {
        fs::create_directories(installed.parent_path());
        kktest::write_file(installed, "old program");
    }

    // Trusts the server double's own certificate and the fixture's key. The current version and
    // the package cap keep their defaults unless a test sets them.
    updater::Config config(const std::string& endpoint) const {
        updater::Config c;
        c.endpoints = {endpoint};
        c.pubkey = key.installed_form();
        c.ca_file = server.cert();
        return c;
    }

    // Publishes a package and a manifest for linux-x86_64 naming it.
    std::string publish(const std::string& content, const std::string& signature_b64, bool platforms = true) {
        // The signature is taken as given and not made here, so a test can serve a package with a
        // signature that does not belong to it. The returned URL is the manifest's, ready for
        // config().
        kktest::write_file(server.root() / "kavrelkey-3.1.0.AppImage", content);
        nlohmann_like_manifest(signature_b64, platforms);
        return server.url("/client/update/latest.json");
    }
    // Writes the manifest in one of two shapes: the url and signature under platforms, beside a
    // darwin entry that must not be picked, or both at the top level. The signature is pasted into
    // the JSON unescaped, so it must hold no quotes or backslashes.
    void nlohmann_like_manifest(const std::string& sig, bool platforms) {
        std::string download = R"("url":")" + server.url("/kavrelkey-3.1.0.AppImage") + R"(","signature":")" + sig + "\"";
        std::string body = platforms ? R"({"version":"3.1.0","notes":"fixes","pub_date":"2026-12-01T00:00:00Z",)"
                                       R"("platforms":{"darwin-x86_64":{"url":"https://x/y","signature":"z"},)"
                                       R"("linux-x86_64":{)" + download + "}}}"
                                     : R"({"version":"3.1.0",)" + download + "}";
        fs::create_directories(server.root() / "client/update");
        kktest::write_file(server.root() / "client/update/latest.json", body);
    }
    // The input and its .minisig keep fixed names in dir, so a later call replaces both. The
    // returned text is the base64 form that the manifest carries.
    std::string sign_content(const std::string& content, bool legacy = false,
                             const std::string& comment = kReleaseComment) {
        fs::path f = dir / "to-sign";
        kktest::write_file(f, content);
        return key.sign(f, legacy, comment);
    }
};

TEST_F(Updater, NoContentMeansNoUpdate) {
    // Having no update is a success holding an empty optional; an error is kept for checks that
    // fail.
    auto result = updater::check(config(server.url("/none")));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());
}

TEST_F(Updater, SignedUpdateIsInstalled) {
    struct Case { const char* name; bool platforms; bool legacy; };
    // The two cases cross the manifest's shape with the signature's kind: prehashed signatures
    // cover a hash of the file, legacy ones the file itself. The second case installs over the
    // package left by the first.
    for (auto c : {Case{"platforms, prehashed", true, false}, Case{"top level, legacy", false, true}}) {
        SCOPED_TRACE(c.name);
        // Large enough to arrive in several pieces, each one told.
        const std::string package = std::string("new program ") + c.name + std::string(512 * 1024, 'x');
        auto endpoint = publish(package, sign_content(package, c.legacy), c.platforms);
        auto found = updater::check(config(endpoint));
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->version, "3.1.0");
        std::vector<std::uint64_t> received;
        // A set collapses repeats, so ending with one member proves that the same total was told
        // on every call.
        std::set<std::optional<std::uint64_t>> totals;
        auto verified = updater::download(**found, config(endpoint), [&](std::uint64_t n, std::optional<std::uint64_t> total) {
            received.push_back(n);
            totals.insert(total);
        });
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_GT(received.size(), 1u);
        // The counts are running totals and not piece sizes: they may not fall, and the last
        // equals the whole package.
        EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
        EXPECT_EQ(received.back(), package.size());
        EXPECT_EQ(totals, (std::set<std::optional<std::uint64_t>>{package.size()})) << "the announced size";
        auto done = updater::install(*verified, installed);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(kktest::read_file(installed), package);
        EXPECT_TRUE((fs::status(installed).permissions() & fs::perms::owner_exec) != fs::perms::none);
    }
}

TEST_F(Updater, PackageThatDoesNotVerifyIsNotInstalled) {
    SigningKey stranger(dir.path(), "stranger");
    fs::path stranger_file = dir / "stranger-signed";
    kktest::write_file(stranger_file, "evil");
    // Signing comes before the read, since sign_content is what leaves to-sign.minisig behind.
    auto good = sign_content("good");
    auto good_text = kktest::read_file(dir / "to-sign.minisig");
    auto edited_comment = good_text;
    // The 13 characters replaced are exactly "version:3.1.0". The package signature still fits,
    // but the second signature, which covers the trusted comment, no longer does.
    edited_comment.replace(edited_comment.find("version:3.1.0"), 13, "version:3.1.1");

    struct Case { const char* name; std::string content; std::string signature; const char* error; };
    // In the first case the signature was made over "good" while "evil" is served. In the second
    // the signature does fit "evil", so only the key can be the ground for refusal.
    std::vector<Case> cases{
        {"tampered package", "evil", good, "the update's signature does not verify"},
        {"another key", "evil", stranger.sign(stranger_file), "signed with another key"},
        {"edited trusted comment", "good", b64(edited_comment), "trusted comment's signature does not verify"},
        {"garbage signature", "good", "not base64!", "invalid signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto endpoint = publish(c.content, c.signature);
        auto found = updater::check(config(endpoint));
        // Even the garbage signature gets through check, because signatures are judged only once
        // the package is fetched.
        ASSERT_TRUE(found && found->has_value());
        auto done = updater::download_and_install(**found, config(endpoint), installed);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
        EXPECT_EQ(kktest::read_file(installed), "old program");
    }
}

TEST_F(Updater, PackageSignedForAnotherReleaseIsNotInstalled) {
    struct Case { const char* name; std::string comment; };
    // Here the signatures are genuine and cover the served bytes, so the trusted comment alone
    // decides. The last case has the right file and version but joins them with a comma, which
    // does not separate fields.
    const std::vector<Case> cases{
        {"older version", "timestamp:1 file:kavrelkey-3.1.0.AppImage version:2.0.0"},
        {"another file", "timestamp:1 file:kavrelkey-2.0.0.AppImage version:3.1.0"},
        {"names neither", "kavrelkey test release"},
        {"version glued to the file", "file:kavrelkey-3.1.0.AppImage,version:3.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto endpoint = publish("signed package", sign_content("signed package", false, c.comment));
        auto found = updater::check(config(endpoint));
        ASSERT_TRUE(found && found->has_value());
        auto done = updater::download_and_install(**found, config(endpoint), installed);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), updater::kSignedForAnotherRelease);
        EXPECT_EQ(kktest::read_file(installed), "old program");
    }
    // The signed version is compared with ours, not only with the document's.
    updater::Release offered;
    offered.version = "3.1.0";
    // The query is no part of the file name: with ?x=1 cut off, the URL still ends in the name the
    // comment gives.
    offered.url = "https://example.org/kavrelkey-3.1.0.AppImage?x=1";
    updater::Config newer;
    // Running 3.1.0, a release signed as 3.1.0 is not newer and is refused; running 3.0.9, the
    // same release passes.
    newer.current_version = "3.1.0";
    EXPECT_FALSE(updater::check_signed_release(kReleaseComment, offered, newer));
    newer.current_version = "3.0.9";
    EXPECT_TRUE(updater::check_signed_release(kReleaseComment, offered, newer));
}

TEST_F(Updater, RefusedEndpointsAndFailedChecks) {
    auto endpoint = publish("x", sign_content("x"));
    struct Case { const char* name; std::string endpoint; bool trust; std::string error; };
    // The first two cases expect the scheme error and not a connection error, so nothing has to
    // listen at those addresses.
    std::vector<Case> cases{
        {"plain http", "http://127.0.0.1:1/client/update/latest.json", true, updater::kInsecureEndpoint},
        {"no scheme", "127.0.0.1/latest.json", true, updater::kInsecureEndpoint},
        {"server status", server.url("/status/500"), true, "update check failed: HTTP 500"},
        {"untrusted certificate", endpoint, false, "update check failed: http: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config(c.endpoint);
        // An empty CA file leaves no certificate to trust, so the TLS handshake fails. The comma
        // keeps the file's creation under the same if.
        if (!c.trust) cfg.ca_file = dir / "empty.pem", kktest::write_file(dir / "empty.pem", "");
        auto result = updater::check(cfg);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
}

TEST_F(Updater, SameOrOlderVersionIsNoUpdate) {
    auto endpoint = publish("x", sign_content("x"));
    // The manifest offers 3.1.0. The beta still ranks higher because its minor number decides
    // before the pre-release part counts, and 10.0.0 ranks higher only if numbers are compared as
    // numbers, since as text "10" sorts before "3".
    for (const char* running : {"3.1.0", "3.2.0-beta.1", "10.0.0"}) {
        auto cfg = config(endpoint);
        cfg.current_version = running;
        auto result = updater::check(cfg);
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(result->has_value()) << running;
    }
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so a large buffer shows up even after its release.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(Updater, OversizedDocumentIsRefusedFromItsSize) {
    const long before = peak_rss_kib();
    // One path is refused for its announced size, the other for what it streams, and both must end
    // in the same error at the 1 MiB limit.
    for (const char* path : {"/huge", "/endless"}) {
        SCOPED_TRACE(path);
        auto result = updater::check(config(server.url(path)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "update check failed: http: the answer is larger than 1048576 bytes");
    }
    EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "KiB";
}

TEST_F(Updater, PackagesComeOnlyOverHttpsAndWithinTheCap) {
    const std::string content = "new program";
    publish(content, sign_content(content));
    auto release = updater::check(config(server.url("/client/update/latest.json")));
    ASSERT_TRUE(release && *release) << (release ? "no release" : release.error());

    // The redirect case starts on https and names its plain http target in the query, so it is the
    // second hop that must be refused.
    struct Case {
        const char* name;
        std::string url;
        const char* error;
    } cases[] = {
        {"plain http", "http://127.0.0.1:1/kavrelkey-3.1.0.AppImage", "download failed: http: "},
        {"redirect to http", server.url("/redirect?http://127.0.0.1:1/kavrelkey-3.1.0.AppImage"), "download failed: http: "},
        {"announced too large", server.url("/huge"), "download failed: http: the answer is larger than 4096 bytes"},
        {"streamed too large", server.url("/endless"), "download failed: http: the answer is larger than 4096 bytes"},
    };
    // The endpoint can stay empty because downloading takes its URL from the release. The cap of
    // 4096 bytes leaves ample room for the 11-byte genuine package used at the end.
    auto small = config("");
    small.max_package = 4096;
    const long before = peak_rss_kib();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Working on a copy changes the URL alone; version and signature stay valid, so a refusal
        // comes from the transfer.
        auto offered = **release;
        offered.url = c.url;
        auto done = updater::download_and_install(offered, small, installed);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
        EXPECT_EQ(kktest::read_file(installed), "old program");
    }
    EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "KiB";

    // Followed redirects within https still arrive (the offered URL still ends
    // in the file name the signature's trusted comment names).
    auto offered = **release;
    offered.url = server.url("/redirect/kavrelkey-3.1.0.AppImage?" + server.url("/kavrelkey-3.1.0.AppImage"));
    auto done = updater::download_and_install(offered, small, installed);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(kktest::read_file(installed), content);
}

TEST(ReleaseDocument, MissingFieldsAreNamed) {
    struct Case { const char* json; const char* error; };
    // Once a platforms object is present, the fields are looked for in the target's entry. A
    // document that lists only darwin therefore gets an error naming the platform, not one about a
    // missing url.
    for (auto c : {
             Case{R"({"version":"3.1.0","signature":"s"})", "the `url` field was not set on the updater response"},
             Case{R"({"version":"3.1.0","url":"https://h/p"})", "the `signature` field was not set on the updater response"},
             Case{R"({"version":"3.1.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
                  "the `signature` field was not set on the updater response"},
             Case{R"({"version":"3.1.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
                  "the platform `linux-x86_64` was not found in the response `platforms` object"},
         }) {
        auto r = updater::parse_release(c.json, "linux-x86_64");
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ReleaseDocument, VersionPrecedence) {
    struct Case { const char* a; const char* b; int order; };
    // Order is the sign of a against b, by semantic versioning. Numbers compare as numbers, so
    // 3.0.10 beats 3.0.9 and beta.11 beats beta.2. A pre-release ranks below its release, a word
    // such as alpha ranks above a number, build metadata does not count, and a leading v is
    // accepted.
    for (auto c : {Case{"3.0.5", "3.0.5", 0}, Case{"3.0.10", "3.0.9", 1}, Case{"v3.1.0", "3.0.99", 1},
                   Case{"3.1.0-beta.2", "3.1.0", -1}, Case{"3.1.0-beta.11", "3.1.0-beta.2", 1},
                   Case{"3.1.0-alpha", "3.1.0-1", 1}, Case{"3.1.0+build.7", "3.1.0", 0}}) {
        auto a = updater::parse_version(c.a), b = updater::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(updater::compare(*a, *b), c.order) << c.a << " vs " << c.b;
    }
    // Refused are too few or too many parts, a leading zero, a letter among the numbers, an empty
    // pre-release after the dash, and empty text.
    for (const char* bad : {"3.0", "3.0.5.1", "03.0.5", "3.x.5", "3.0.5-", ""})
        EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

TEST(MinisignKey, InstallationAndFileFormsAgree) {
    kktest::TempDir dir;
    SigningKey key(dir.path(), "k");
    auto file = kktest::read_file(key.pub);
    // The installed form is base64 of the whole key file, while the other call gets the file's
    // plain text; the parser must accept either and reach the same key.
    auto from_installed = updater::minisign::parse_public_key(key.installed_form());
    auto from_file = updater::minisign::parse_public_key(file);
    ASSERT_TRUE(from_installed && from_file);
    EXPECT_EQ(from_installed->key, from_file->key);
    // The key line is 56 base64 characters; the comment line above it varies,
    // minisign writing the key id without leading zeros.
    const auto key_line = file.substr(file.find('\n') + 1);
    // 56 base64 characters hold 42 bytes: a 2-byte algorithm mark, an 8-byte key id and the
    // 32-byte Ed25519 key.
    EXPECT_EQ(key_line.substr(0, key_line.find('\n')).size(), 56u);
    EXPECT_FALSE(updater::minisign::parse_public_key("bm90IGEga2V5"));
}

}  // namespace
