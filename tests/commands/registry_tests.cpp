// The registered commands as the shell calls them: by name with one JSON
// object of arguments, answered once through a callback. Real peers: a
// SoftHSM token, a loopback HTTP server for OCSP and CRL, openssl, pdfsig,
// and the fake driver for what SoftHSM cannot show.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "commands/args.hpp"
#include "commands/registry.hpp"
#include "driver_peers.hpp"
#include "ops/sign.hpp"
#include "pdf_fixtures.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/module.hpp"
#include "pkcs11/token.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "signing_fixture.hpp"
#include "soft_token.hpp"
#include "stub_server.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using util::Bytes;

// Runs registered commands through commands::invoke as a page does, with JSON arguments and one
// answer, and checks the values, the error texts and the files left behind. The Commands fixture
// holds the services, runtime and context, and its call method turns the callback into a wait.
// SigningCommands adds a private copy of the test PKI, a loopback server for revocation and a
// SoftHSM token, so that signing, saving and verifying run end to end. Answers keep their keys in
// declared order; this conversion to plain json, which sorts them, lets tests compare records by
// content alone.
json to_answer(const nlohmann::ordered_json& record) { return json(record); }

// The base is taken by value, so the caller's object stays as it was. Keys that occur in both take
// the value from extra.
json merged(json base, const json& extra) {
    base.update(extra);
    return base;
}

class Commands : public ::testing::Test {
protected:
    // Every test gets its own data folder, so none finds a stamp that another one saved.
    void SetUp() override { ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1); }

    // Calls the command and waits for its one answer.
    commands::Answer call(std::string_view name, const json& args = json::object()) {
        // The future works whether the command answers before invoke returns or later from a
        // worker. The name must be a registered one: for any other, invoke returns false without
        // calling back and the wait below would not end.
        std::promise<commands::Answer> answered;
        auto answer = answered.get_future();
        int answers = 0;
        const bool known = commands::invoke(context, name, args, [&](commands::Answer a) {
            // Only the first answer goes into the promise, since setting it twice throws. Later
            // ones are just counted, for the check after the wait.
            if (++answers == 1) answered.set_value(std::move(a));
        });
        EXPECT_TRUE(known) << name;
        auto result = answer.get();
        EXPECT_EQ(answers, 1) << name;
        return result;
    }
    // A success is turned into text as well, so a test expecting an error fails with the value in
    // its message and does not read an error that is not there.
    std::string error_of(std::string_view name, const json& args) {
        auto a = call(name, args);
        return a ? "answered " + a->dump() : a.error();
    }

    // The order of these members matters. The services take the worker pool from rt and the cache
    // path from dir, and the context is built over all of them. Destruction runs the other way, so
    // the runtime is gone before its folder is removed.
    kktest::TempDir dir;
    runtime::Runtime rt;
    ops::Services services = [this] {
        ops::Services s;
        s.temp_dir = *util::temp::dir();
        s.workers = &rt.workers();
        // Only the test authorities are trusted for revocation answers, and the list cache lies in
        // the test's own folder, where a test can delete it.
        s.revocation.trusted_cas = kktest::Pki::shared().trusted_cas();
        s.revocation.ocsp_timeout = std::chrono::seconds(5);
        s.revocation.crl_timeout = std::chrono::seconds(5);
        s.revocation.crl_cache_dir = dir / "crl";
        return s;
    }();
    std::vector<std::string> opened;
    ws_server::WsState bridge_state;
    announce::ApplicationService announcements;
    // Records the URL and reports success, so no browser starts during the tests.
    commands::Context context{services, rt, bridge_state, announcements, [this](const std::string& url) {
                                  opened.push_back(url);
                                  return util::Status{};
                              }};
};

// Gives a token in the form a page sends back as an argument.
json token_json(const pkcs11::TokenInfo& t) { return to_answer(pkcs11::to_json(t)); }
json cert_json(const pkcs11::CertInfo& c) { return to_answer(pkcs11::to_json(c)); }

// Arguments are read one after another and the first that is missing or wrong decides the answer.
// With only filePath given, sign_file names token, although pin and cert are absent too.
TEST_F(Commands, ArgumentsAreReadInOrderWithTheirTexts) {
    // No driver exists at this path, and none is needed: the cases using this token end while the
    // arguments are still being read.
    const pkcs11::TokenInfo token{.label = "T", .serial = "S", .driver_path = "/nowhere/lib.so"};
    const json t = token_json(token);
    auto invalid = [](std::string key, std::string command, std::string reason) {
        return "invalid args `" + key + "` for command `" + command + "`: " + reason;
    };
    // A missing key is reported inside the general wording, so the key and the command each appear
    // twice in the text.
    auto missing = [&](std::string key, std::string command) {
        return invalid(key, command, "command " + command + " missing required key " + key);
    };
    struct Case {
        std::string command;
        json args;
        std::string expected;
    };
    // Complete and valid on its own, so that a placement added to it is the only thing that can be
    // refused.
    const json sign_args = {{"filePath", "/x.pdf"}, {"token", t}, {"pin", "1"},
                            {"cert", cert_json(kktest::SoftToken("unused").user_cert())}};
    // Expected texts for tokens, certificates and placements are taken from their parsers, so they
    // follow any change there. An array in place of the argument object counts as having no keys.
    // In a byte list the first element outside 0 to 255 is named, here 256. The largest u64,
    // 18446744073709551615, is still accepted as a count, so that case gets its error from the
    // command's body.
    for (const auto& c : std::vector<Case>{
             {"get_certificates", json::object(), missing("token", "get_certificates")},
             {"get_certificates", {{"token", 5}}, invalid("token", "get_certificates",
                                                          pkcs11::token_info_from_json(5).error())},
             {"get_certificates", {{"token", {1, "T"}}}, invalid("token", "get_certificates",
                                                                  pkcs11::token_info_from_json(json{1, "T"}).error())},
             {"sign_file", {{"filePath", "/x"}}, missing("token", "sign_file")},
             {"sign_file", {{"filePath", "/x"}, {"token", t}, {"pin", 1234}},
              invalid("pin", "sign_file", "invalid type: integer `1234`, expected a string")},
             {"sign_file", merged(sign_args, {{"placement", "first"}}),
              invalid("placement", "sign_file", signing::pdf::placement_from_json("first").error())},
             {"change_pin", {{"token", t}}, missing("oldPin", "change_pin")},
             {"change_so_pin", {{"token", t}, {"oldSoPin", false}, {"newSoPin", "1"}},
              invalid("oldSoPin", "change_so_pin", "invalid type: boolean `false`, expected a string")},
             {"unblock_pin", {{"token", t}, {"newPin", "1"}}, missing("puk", "unblock_pin")},
             {"finalize_signed_file", {{"tempPath", "/a"}}, missing("destPath", "finalize_signed_file")},
             {"create_certificate", {{"token", t}, {"pin", "1"}, {"password", "p"}},
              missing("username", "create_certificate")},
             {"verify_file", {{"filePath", nullptr}, {"sigPath", "/b"}},
              invalid("filePath", "verify_file", "invalid type: null, expected a string")},
             {"check_revocation", {{"cert", json::object()}},
              invalid("cert", "check_revocation", pkcs11::cert_info_from_json(json::object()).error())},
             {"open_cert_viewer", {{"rawDer", {1, 256}}}, invalid("rawDer", "open_cert_viewer",
                                                                  "invalid type: integer `256`, expected u8")},
             {"read_pdf_b64", json::array(), missing("path", "read_pdf_b64")},
             {"preview_image", {{"path", {{"a", 1}}}}, invalid("path", "preview_image",
                                                               "invalid type: map, expected a string")},
             {"save_stamp", json::object(), missing("srcPath", "save_stamp")},
             {"open_external_url", {{"url", "http://example.org"}}, "Зөвхөн https холбоос нээх боломжтой"},
             {"set_announcement_unread", json::object(), missing("count", "set_announcement_unread")},
             {"set_announcement_unread", json::array({3}), missing("count", "set_announcement_unread")},
             {"set_announcement_unread", {{"count", -1}},
              invalid("count", "set_announcement_unread", "invalid type: integer `-1`, expected u64")},
             {"set_announcement_unread", {{"count", 2.5}},
              invalid("count", "set_announcement_unread", "invalid type: floating point `2.5`, expected u64")},
             {"set_announcement_unread", {{"count", "3"}},
              invalid("count", "set_announcement_unread", "invalid type: string \"3\", expected u64")},
             {"set_announcement_unread", {{"count", nullptr}},
              invalid("count", "set_announcement_unread", "invalid type: null, expected u64")},
             // Valid arguments reach the body, whose own text comes back; extra keys change nothing.
             {"verify_file", {{"filePath", "/nonexistent"}, {"sigPath", "/nonexistent.p7s"}, {"more", true}},
              "Cannot read file: No such file or directory"},
             {"set_announcement_unread", {{"count", 18446744073709551615ull}}, "the announcements are not ready"},
         }) {
        EXPECT_EQ(error_of(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
    }
}

TEST_F(Commands, SynchronousAnswersAndExactNames) {
    // A command without parameters accepts an object with unknown keys and, in the next line, null
    // in place of the object.
    EXPECT_EQ(*call("get_card_present", {{"anything", 1}}), json(false));
    EXPECT_EQ(*call("get_card_present", json()), json(false));
    EXPECT_TRUE(call("get_available_drivers")->is_array());
    auto health = call("token_health");
    ASSERT_TRUE(health);
    // Only the presence of the keys is checked, as their values depend on the state of the token
    // scan.
    EXPECT_TRUE(health->contains("scanning") && health->contains("stalled") && health->contains("log_path"));
    EXPECT_EQ(*call("open_external_url", {{"url", "https://example.org/a"}}), json(nullptr));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/a"});
    EXPECT_EQ(*call("get_ws_request_details", {{"id", "5"}}), json(nullptr)) << "no request shown";

    // Names must match in full, including case and spaces. For a near miss invoke returns false
    // and must not call back as well, which FAIL would report.
    for (std::string_view name : {"Sign_file", " sign_file", "sign", "sign_file ", "approve_ws_requests"})
        EXPECT_FALSE(commands::invoke(context, name, json::object(), [](commands::Answer) { FAIL(); })) << name;
    std::set<std::string_view> names;
    for (const auto& c : commands::command_table()) names.insert(c.name);
    // The comparison is exact in both directions, so a command that is added, renamed or removed
    // has to be changed here too.
    EXPECT_EQ(names, (std::set<std::string_view>{"list_tokens", "get_certificates", "get_available_drivers",
                                                  "token_health", "get_card_present", "sign_file",
                                                  "finalize_signed_file", "check_revocation", "verify_file",
                                                  "change_pin", "change_so_pin", "unblock_pin", "save_stamp",
                                                  "get_stamp", "clear_stamp", "preview_image", "read_pdf_b64",
                                                  "open_external_url", "open_cert_viewer", "get_fonts",
                                                  "create_certificate", "get_announcements",
                                                  "set_announcement_unread", "approve_ws_request",
                                                  "reject_ws_request", "get_ws_request_details",
                                                  "submit_bulk_placement", "cancel_bulk_placement",
                                                  "get_token_facts", "get_signature_signer",
                                                  "get_enrollment_setup"}));
}

TEST_F(Commands, JobsThatNeverRunAnswerByTheirRules) {
    // With the workers stopped first, no job posted below can run, yet a page is still waiting and
    // every command has to answer.
    rt.workers().shutdown();
    const json t = token_json({.label = "T", .serial = "S", .driver_path = "/nowhere/lib.so"});
    // The two listings fall back to an empty list, which a page can show like any other result.
    EXPECT_EQ(*call("list_tokens"), json::array());
    EXPECT_EQ(*call("get_fonts"), json::array());
    // The PIN commands answer with a value holding an "error" key, not with a failure, the same
    // shape they use for unexpected driver errors.
    for (auto [name, second, third] : {std::tuple{"change_pin", "oldPin", "newPin"},
                                       std::tuple{"change_so_pin", "oldSoPin", "newSoPin"},
                                       std::tuple{"unblock_pin", "puk", "newPin"}})
        EXPECT_EQ(*call(name, {{"token", t}, {second, "1"}, {third, "2"}}), json({{"error", "thread error"}})) << name;
    // These commands fail outright, with a text that begins with "task ".
    for (auto [name, args] : {std::pair{"get_certificates", json{{"token", t}}},
                              std::pair{"verify_file", json{{"filePath", "/a"}, {"sigPath", "/b"}}},
                              std::pair{"finalize_signed_file", json{{"tempPath", "/a"}, {"destPath", "/b"}}},
                              std::pair{"open_cert_viewer", json{{"rawDer", {1}}}}}) {
        auto a = call(name, args);
        ASSERT_FALSE(a) << name;
        EXPECT_TRUE(a.error().starts_with("task ")) << name << ": " << a.error();
    }
}

TEST_F(Commands, FifoIsNoPdfToRead) {
    // The FIFO has no writer, so a plain blocking read would never return and call would wait with
    // it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto a = call("read_pdf_b64", {{"path", (dir / "fifo").string()}});
    EXPECT_FALSE(a);
}

// A token's facts: set up or not, and its PIN length rule. SoftHSM keeps one
// spare slot whose token was never set up beside every token it holds.
TEST_F(Commands, TokenFactsTellASpareSlotAndThePinLengths) {
    kktest::SoftToken soft("kk-facts");
    auto facts = call("get_token_facts", {{"token", token_json(soft.token)}});
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->at("initialized"), json(true));
    EXPECT_EQ(facts->at("min_pin_len"), json(4));  // SoftHSM's rule
    EXPECT_EQ(facts->at("max_pin_len"), json(255));

    // The driver is also opened directly, because the test needs the flags of every slot to find
    // the one whose token was never set up.
    auto module = pkcs11::load_module(kktest::SoftHsm::kModule);
    ASSERT_TRUE(module) << module.error();
    auto slots = (*module)->slots_with_token();
    ASSERT_TRUE(slots);
    int spare = 0;
    for (CK_SLOT_ID slot : *slots) {
        auto info = (*module)->token_info(slot);
        ASSERT_TRUE(info);
        // The token made above is initialized and is passed over; only the spare one goes on.
        if (info->flags & CKF_TOKEN_INITIALIZED) continue;
        // The driver reports these texts in fixed-width padded fields, so they are converted
        // before they can be compared or sent.
        auto texts = pkcs11::token_texts(*info);
        ASSERT_TRUE(texts);
        // The slot id is set to 0 and not to the slot just found, which leaves the texts and the
        // driver path to identify the token.
        pkcs11::TokenInfo unset{0, texts->label, texts->manufacturer, texts->model, texts->serial, soft.token.driver_path};
        auto answer = call("get_token_facts", {{"token", token_json(unset)}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->at("initialized"), json(false));
        ++spare;
    }
    // Without this count the loop could pass without having checked a single spare slot.
    EXPECT_EQ(spare, 1);

    // A driver that is not there is a failure with a fixed code, not a set of facts with defaults.
    auto no_driver = soft.token;
    no_driver.driver_path = (dir / "missing.so").string();
    EXPECT_EQ(error_of("get_token_facts", {{"token", token_json(no_driver)}}), "library_not_found");
}

// The page learns whether an enrollment can be made, never the values.
TEST_F(Commands, EnrollmentSetupSaysWhatTheInstallationNames) {
    EXPECT_EQ(to_answer(*call("get_enrollment_setup")), json({{"endpoint", false}, {"client_identity", false}}));
    // The settings are changed after the context was built, and the next call sees them: the
    // context refers to the services and the answer is worked out anew each time.
    services.settings.ca_enroll_url = "https://ca.example/enroll";
    EXPECT_EQ(to_answer(*call("get_enrollment_setup")), json({{"endpoint", true}, {"client_identity", false}}));
    // No file is created at this path. It is enough that the setting names one.
    services.settings.client_p12_path = dir / "client.p12";
    EXPECT_EQ(to_answer(*call("get_enrollment_setup")), json({{"endpoint", true}, {"client_identity", true}}));
}

// The steps build on one another. The user PIN goes from its first value to 5678 and then, through
// the SO PIN, to 1111, which is why the last change gives 1111 as the old one. Expected outcomes
// come back as plain words and others as an object with an error text, but all of them are
// successful answers.
TEST_F(Commands, PinOutcomesFromSoftHsm) {
    kktest::SoftToken soft("kk-pins");
    const json t = token_json(soft.token);
    // Adds the PINs of one step to the token that all steps share.
    auto with = [&](json extra) {
        json args = {{"token", t}};
        args.update(extra);
        return args;
    };
    EXPECT_EQ(*call("change_pin", with({{"oldPin", "0000"}, {"newPin", "5678"}})), json("wrong_pin"));
    EXPECT_EQ(*call("change_pin", with({{"oldPin", kktest::SoftHsm::kUserPin}, {"newPin", "5678"}})), json("success"));
    EXPECT_EQ(*call("change_so_pin", with({{"oldSoPin", "0000"}, {"newSoPin", "87654321"}})), json("wrong_pin"));
    EXPECT_EQ(*call("unblock_pin", with({{"puk", kktest::SoftHsm::kSoPin}, {"newPin", "1111"}})), json("success"));
    // An empty new PIN fits none of the plain words, so the answer is an object.
    EXPECT_TRUE((*call("change_pin", with({{"oldPin", "1111"}, {"newPin", ""}}))).is_object());

    // The driver loads but holds no token with this label, so the error names the label that was
    // looked for.
    auto gone = soft.token;
    gone.label = "pulled out";
    EXPECT_EQ(*call("change_pin", {{"token", token_json(gone)}, {"oldPin", "1"}, {"newPin", "2"}}),
              json({{"error", "Token 'pulled out' not found"}}));
    // Here the driver itself is missing, which has a word of its own and is not reported as a
    // missing token.
    auto no_driver = soft.token;
    no_driver.driver_path = (dir / "missing.so").string();
    EXPECT_EQ(*call("unblock_pin", {{"token", token_json(no_driver)}, {"puk", "1"}, {"newPin", "2"}}),
              json("library_not_found"));
}

TEST_F(Commands, PinOutcomesFromTheFakeDriver) {
    kktest::FakeDriver driver(dir / "libfake.so");
    // The label and serial have to equal those the fake driver reports, as the token is looked up
    // before any PIN is used.
    const json t = token_json({.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()});
    const json args = {{"token", t}, {"oldPin", "1234"}, {"newPin", "5678"}};
    // Makes the driver's login return this code. Each forced result is taken back before the next
    // one is set, so a single call fails at a time.
    driver.set("rv.Login", "0xa4");  // CKR_PIN_LOCKED
    EXPECT_EQ(*call("change_pin", args), json("pin_locked"));
    driver.set("rv.Login", "");
    driver.set("rv.SetPIN", "0x30");  // CKR_DEVICE_ERROR
    auto refused = call("change_pin", args);
    // A result code without a word of its own gives an object whose text contains the name of the
    // driver call that failed.
    ASSERT_TRUE(refused->is_object()) << refused->dump();
    EXPECT_TRUE(refused->at("error").get<std::string>().find("SetPIN") != std::string::npos) << refused->dump();
    driver.set("rv.SetPIN", "");
    // The same arguments now succeed, so the two earlier outcomes came from the forced codes
    // alone.
    EXPECT_EQ(*call("change_pin", args), json("success"));
}

// A copy of the test PKI whose certificates name a loopback OCSP responder
// (answering 404) and CRL (listing one revoked certificate).
class SigningCommands : public Commands {
protected:
    void SetUp() override {
        // The base sets the data folder and has to run here, because this override replaces it.
        Commands::SetUp();
        // Issuing and revoking change the authority's files, so they are done on a copy and the
        // PKI shared with other tests stays untouched.
        fs::copy(kktest::Pki::shared().dir, pki, fs::copy_options::recursive);
        ::setenv("KK_CA_DIR", pki.c_str(), 1);
        // The addresses go into the certificates themselves, so the server must exist before they
        // are issued. It does, being a member built ahead of SetUp.
        const std::string ext = "authorityInfoAccess = OCSP;URI:" + stub.url("/ocsp") +
                                "\ncrlDistributionPoints = URI:" + stub.url("/crl");
        kktest::issue_cert(pki, "good", "/C=MN/O=Test Org/CN=Good User", "user", "subca", ext);
        kktest::issue_cert(pki, "revoked", "/C=MN/O=Test Org/CN=Revoked User", "user", "subca", ext);
        // Revoking comes before the list is made, since the list holds what the authority has
        // recorded as revoked by then.
        ca({"-revoke", (pki / "revoked.pem").string(), "-crl_reason", "keyCompromise"});
        ca({"-gencrl", "-out", (pki / "list.crl.pem").string()});
        // openssl ca writes the list as PEM; it is converted because the server hands out the
        // binary DER form.
        kktest::run_ok({"openssl", "crl", "-in", (pki / "list.crl.pem").string(), "-outform", "DER", "-out",
                        (pki / "list.crl").string()});
        // With no usable OCSP answer, the check has to go on to the list, which is why the revoked
        // text in these tests names CRL.
        stub.set("/ocsp", {404, "", "text/plain"});
        stub.set("/crl", {200, kktest::read_file(pki / "list.crl")});

        // The id "01" given to the token and the byte 0x01 in the certificate record below must
        // agree, as they tie the certificate to its private key.
        soft.hsm.import_key_and_cert(soft.token.label, pki / "good.key", pki / "good.pem", "01", "Good User");
        good = *pkcs11::cert_info_from_der(0, kktest::read_bytes(pki / "good.der"), Bytes{0x01});
    }
    void ca(std::vector<std::string> args) {
        // The common options go in front of the caller's. With -batch openssl does not stop to ask
        // for confirmation.
        args.insert(args.begin(), {"openssl", "ca", "-config", std::string(KK_PEERS_DIR) + "/pki.cnf", "-batch"});
        kktest::run_ok(args);
    }
    // The smallest set of arguments sign_file accepts. Tests add a stamp and a placement when they
    // need them.
    json sign_args(const fs::path& file) {
        return {{"filePath", file.string()}, {"token", token_json(soft.token)}, {"pin", kktest::SoftHsm::kUserPin},
                {"cert", cert_json(good)}};
    }
    // sign_file, then finalize_signed_file to `dest`; answers the temp output.
    std::string sign_and_save(const json& args, const fs::path& dest) {
        auto signed_file = call("sign_file", args);
        EXPECT_TRUE(signed_file) << (signed_file ? "" : signed_file.error());
        // The method returns a value, so an ASSERT cannot end it. An empty name goes back after
        // the failure has been recorded.
        if (!signed_file) return {};
        const std::string temp = signed_file->at("output_path");
        // The signed file first lies in the services' temporary folder and reaches its place only
        // through the second command, which also removes it from there.
        EXPECT_EQ(fs::path(temp).parent_path(), services.temp_dir);
        EXPECT_EQ(*call("finalize_signed_file", {{"tempPath", temp}, {"destPath", dest.string()}}), json(nullptr));
        EXPECT_FALSE(fs::exists(temp));
        return temp;
    }

    // Initialized from dir, which is ready because it belongs to the base class.
    fs::path pki = dir / "pki";
    kktest::StubServer stub;
    kktest::SoftToken soft{"kk-commands"};
    pkcs11::CertInfo good;
};

TEST_F(SigningCommands, PdfWithGivenSavedOrNoStampAndAnotherFileAreSignedAndSaved) {
    // The extension in capitals still selects PDF signing; the output is checked below to end in
    // ".pdf".
    auto pdf = dir / "Contract.PDF";
    kktest::write_file(pdf, pdftest::document(2));
    const Bytes png = pdftest::png(30, 20, 255, 0, 0);
    // The height is null, so the placement fixes only the corner and the width, with the stamp
    // wanted on all pages.
    const json placement = {{"nx", 0.1}, {"ny", 0.1}, {"nw", 0.3}, {"nh", nullptr}, {"page", "all"}};
    const std::string png_text(png.begin(), png.end());

    struct Case {
        std::string name;
        json extra;
        bool saved_stamp;
        bool stamped;
    };
    // A null stamp with a placement falls back to the saved one. With neither of them given, the
    // file is signed without a drawing.
    for (const auto& c : std::vector<Case>{
             {"given stamp", {{"stampB64", util::base64_encode(png)}, {"placement", placement}}, false, true},
             {"saved stamp", {{"stampB64", nullptr}, {"placement", placement}}, true, true},
             {"no stamp", json::object(), false, false},
         }) {
        // Removes what the case before saved, so that a stamp can come only from the case at hand.
        fs::remove_all(dir / "data");
        if (c.saved_stamp) {
            // The path is built from the identifier in the settings, so the file is put where the
            // command will look for it.
            const auto saved = commands::stamp_path(services.settings.identifier);
            fs::create_directories(saved.parent_path());
            kktest::write_file(saved, png_text);
        }
        json args = sign_args(pdf);
        args.update(c.extra);
        auto dest = dir / ("saved " + c.name + ".pdf");
        auto temp = sign_and_save(args, dest);
        EXPECT_TRUE(fs::path(temp).filename().string().starts_with("Contract_signed_")) << temp;
        EXPECT_EQ(fs::path(temp).extension(), ".pdf");
        EXPECT_EQ(pdftest::pdfsig(dest).valid, 1) << c.name;
        // An image object in the raw file stands for the stamp. The case without one shows that
        // the fixture document has no image of its own.
        EXPECT_EQ(kktest::read_file(dest).find("/Subtype /Image") != std::string::npos, c.stamped) << c.name;
        // A signature can verify in a file whose structure is damaged, so the structure is checked
        // separately.
        kktest::run_ok({"qpdf", "--check", dest.string()});
    }

    auto other = dir / "archive.tar.gz";
    // Any file that is not a PDF gets a separate signature. Only its last extension is dropped, so
    // "archive.tar.gz" gives a name starting with "archive.tar_signed_".
    kktest::write_file(other, std::string(100000, 'z'));
    auto dest = dir / "archive.p7s";
    auto temp = sign_and_save(sign_args(other), dest);
    EXPECT_TRUE(fs::path(temp).filename().string().starts_with("archive.tar_signed_")) << temp;
    // openssl checks the signature against the original file, independently of the application's
    // own verify command used next.
    auto verified = signing_test::openssl_verify(other, dest);
    EXPECT_EQ(verified.exit_code, 0) << verified.output;

    EXPECT_EQ(*call("verify_file", {{"filePath", other.string()}, {"sigPath", dest.string()}}), json(true));
    // The length stays at 100000 bytes and only the last one changes, so the refusal must come
    // from the content and not from the size.
    kktest::write_file(other, std::string(99999, 'z') + "y");
    auto changed = call("verify_file", {{"filePath", other.string()}, {"sigPath", dest.string()}});
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("Signature invalid")) << changed.error();
}

// With no saved stamp the page sends the default stamp image it carries: the
// signed PDF shows it where it was placed, and nothing is drawn elsewhere.
TEST_F(SigningCommands, DefaultStampIsDrawnWhereItIsPlaced) {
    auto pdf = dir / "report_2024_final.pdf";
    kktest::write_file(pdf, pdftest::document(1));
    const Bytes stamp = kktest::read_bytes(fs::path(KK_SOURCE_DIR) / "frontend/public/default_stamp.png");
    ASSERT_EQ(call("get_stamp")->dump(), "null");  // nothing saved in this data folder
    json args = sign_args(pdf);
    // A square box in the lower right of a 612 x 792 page (fractions from the top left).
    const double nx = 0.6, ny = 0.7, nw = 0.25, nh = nw * 612 / 792;
    args["stampB64"] = util::base64_encode(stamp);
    args["placement"] = {{"nx", nx}, {"ny", ny}, {"nw", nw}, {"nh", nh}, {"page", "1"}};
    auto answer = call("sign_file", args);
    ASSERT_TRUE(answer) << answer.error();
    // The stamp went where it was asked to go, so the key is absent altogether and not an empty
    // list.
    EXPECT_FALSE(answer->contains("warnings")) << answer->dump();
    auto dest = dir / "signed.pdf";
    ASSERT_EQ(*call("finalize_signed_file", {{"tempPath", answer->at("output_path")}, {"destPath", dest.string()}}),
              json(nullptr));
    EXPECT_EQ(pdftest::pdfsig(dest).valid, 1);

    // Blue stamp pixels (blue clearly above red) inside the box, none outside it.
    const auto pages = pdftest::render_mupdf(dest);
    ASSERT_EQ(pages.size(), 1u);
    const pdftest::Raster& page = pages[0];
    // Takes fractions of the page and scales them to the rendered pixels. The right and bottom
    // edges are left out of the count.
    auto blue_in = [&](double x0, double y0, double x1, double y1) {
        int count = 0;
        for (int y = static_cast<int>(y0 * page.height); y < static_cast<int>(y1 * page.height); ++y)
            for (int x = static_cast<int>(x0 * page.width); x < static_cast<int>(x1 * page.width); ++x) {
                const std::uint8_t* p = page.at(x, y);
                // Blue must exceed red by more than 60 as well as being bright, so white paper,
                // with 255 in both, is not counted, and neither is black or grey text.
                if (p[2] > 120 && p[2] > p[0] + 60) ++count;
            }
        return count;
    };
    const int box_area = static_cast<int>(nw * page.width * nh * page.height);
    // A twentieth of the box is enough, as a stamp image need not fill its area with blue.
    EXPECT_GT(blue_in(nx, ny, nx + nw, ny + nh), box_area / 20);
    // Looks at the strips above and to the left of the box, with a margin of 0.01 for blurred
    // edges. Had the fractions been measured from the bottom, the stamp would lie between about
    // 0.107 and 0.3 from the top and be counted here.
    EXPECT_EQ(blue_in(0, 0, 1, ny - 0.01), 0);
    EXPECT_EQ(blue_in(0, 0, nx - 0.01, 1), 0);
}

// What did not stop the signing but moved the stamp reaches the page.
TEST_F(SigningCommands, SigningWarningsAreAnswered) {
    auto pdf = dir / "certified.pdf";
    // The document already carries a certification, which limits what a later signature may
    // change, while the placement asks for the stamp on all pages.
    kktest::write_file(pdf, pdftest::certified_document(2, 2, false));
    json args = sign_args(pdf);
    args["stampB64"] = util::base64_encode(pdftest::png(30, 20, 0, 0, 255));
    args["placement"] = {{"nx", 0.1}, {"ny", 0.1}, {"nw", 0.3}, {"nh", 0.1}, {"page", "all"}};
    auto answer = call("sign_file", args);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->contains("warnings")) << answer->dump();
    // The signing succeeds and the list holds exactly one text, the constant the signing code
    // uses.
    EXPECT_EQ(answer->at("warnings"), json::array({std::string(signing::pdf::kCertifiedStampOnOnePage)}));
}

// Who signed a ".p7s": the signer's certificate, for its name, dates and revocation.
TEST_F(SigningCommands, SignatureSignerIsTheCertificateTheSignatureNames) {
    auto file = dir / "note.txt";
    kktest::write_file(file, "hello");
    auto dest = dir / "note.p7s";
    sign_and_save(sign_args(file), dest);
    auto signer = call("get_signature_signer", {{"sigPath", dest.string()}});
    ASSERT_TRUE(signer) << signer.error();
    // Comparing the whole encoded certificate leaves no room for another one with the same name or
    // serial number.
    EXPECT_EQ(signer->at("raw_der"), json(good.raw_der));
    EXPECT_EQ(signer->at("not_after"), good.not_after);
    // The answer can be passed on unchanged as the certificate argument of another command.
    EXPECT_EQ(*call("check_revocation", {{"cert", *signer}}), json(nullptr));

    // A file that can be read but is no signature and a file that is not there give different
    // texts.
    EXPECT_TRUE(error_of("get_signature_signer", {{"sigPath", file.string()}}).starts_with("Cannot parse .p7s: "));
    EXPECT_EQ(error_of("get_signature_signer", {{"sigPath", (dir / "none.p7s").string()}}),
              "Cannot read .p7s: No such file or directory");
}

TEST_F(SigningCommands, RevocationComesFirstAndAloneTellsTheStatus) {
    // The OCSP responder answers 404, so null here means that the list was fetched and does not
    // name this certificate.
    EXPECT_EQ(*call("check_revocation", {{"cert", cert_json(good)}}), json(nullptr));
    auto revoked = *pkcs11::cert_info_from_der(0, kktest::read_bytes(pki / "revoked.der"), Bytes{0x01});
    EXPECT_EQ(error_of("check_revocation", {{"cert", cert_json(revoked)}}), "Гэрчилгээ хүчингүй болсон (revoked, CRL)");

    // Revoked: nothing else happens, not even the stamp's decoding.
    auto pdf = dir / "a.pdf";
    kktest::write_file(pdf, pdftest::document(1));
    json args = sign_args(pdf);
    args["cert"] = cert_json(revoked);
    // Undecodable on purpose: if the stamp were decoded before the revocation check, its error
    // would come back in place of the expected one.
    args["stampB64"] = "not base64";
    // The entries of the temporary folder are counted before and after, so a file left by the
    // refused signing would show.
    const auto before = std::distance(fs::directory_iterator(services.temp_dir), fs::directory_iterator());
    EXPECT_EQ(error_of("sign_file", args), "Гэрчилгээ хүчингүй болсон (revoked, CRL)");
    EXPECT_EQ(std::distance(fs::directory_iterator(services.temp_dir), fs::directory_iterator()), before);

    // Arguments that are all valid reach the body; extra keys change nothing.
    args["cert"] = cert_json(good);
    // The stamp must be bare base64, without a data URL prefix. The letters of "data" take offsets
    // 0 to 3, so the first bad symbol is the colon, character 58, at offset 4.
    args["stampB64"] = "data:image/png;base64,AA";
    args["extra"] = 1;
    EXPECT_EQ(error_of("sign_file", args), "Invalid symbol 58, offset 4.");

    // Taking the list off the server is not enough: a copy cached by the checks above could still
    // answer, so the cache is removed as well.
    stub.set("/crl", {503, "", "text/plain"});
    fs::remove_all(dir / "crl");
    // When neither source can be reached the answer is an error, not the null that stands for a
    // valid certificate.
    EXPECT_EQ(error_of("check_revocation", {{"cert", cert_json(good)}}),
              "Гэрчилгээний хүчинтэйг шалгах боломжгүй (OCSP/CRL холбогдсонгүй)");
}

TEST_F(SigningCommands, FinalizeTakesOnlyOutputsOfThisProcess) {
    auto file = dir / "note.txt";
    kktest::write_file(file, "hello");
    auto signed_file = call("sign_file", sign_args(file));
    ASSERT_TRUE(signed_file) << signed_file.error();
    const std::string temp = signed_file->at("output_path");
    // One text serves every refused source, the same as for a file that does not exist, even when
    // the file is there.
    const std::string unreadable = "Гарын үсэгтэй файлыг унших боломжгүй: No such file or directory (os error 2)";

    // A file that sign_file never returned, even one in the temp folder: refused, nothing touched.
    auto stranger = services.temp_dir / "stranger.p7s";
    // Lies in the right folder but was never returned by sign_file, so its location alone does not
    // admit it.
    kktest::write_file(stranger, "x");
    auto dest = dir / "dest.p7s";
    kktest::write_file(dest, "old");
    ::chmod(dest.c_str(), 0640);
    EXPECT_EQ(error_of("finalize_signed_file", {{"tempPath", stranger.string()}, {"destPath", dest.string()}}), unreadable);
    EXPECT_EQ(error_of("finalize_signed_file", {{"tempPath", "/etc/passwd"}, {"destPath", dest.string()}}), unreadable);
    EXPECT_TRUE(fs::exists(stranger));
    // The old content shows that the source is judged before the destination is opened.
    EXPECT_EQ(kktest::read_file(dest), "old");

    // Into a folder that does not exist: the output stays for another try.
    EXPECT_EQ(error_of("finalize_signed_file", {{"tempPath", temp}, {"destPath", (dir / "no" / "x.p7s").string()}}),
              "Хадгалах боломжгүй: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(temp));

    // Onto an existing file: replaced, its permissions kept; the output is gone.
    const std::string bytes = kktest::read_file(temp);
    // Succeeds with the same output whose first save failed, so a failure does not use up the
    // permission to save it.
    EXPECT_EQ(*call("finalize_signed_file", {{"tempPath", temp}, {"destPath", dest.string()}}), json(nullptr));
    EXPECT_EQ(kktest::read_file(dest), bytes);
    // These three bits are the mode 0640 given above. A file put in place with default permissions
    // would usually differ.
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(temp));
    // A completed save ends the output's life: the same path is refused the second time.
    EXPECT_EQ(error_of("finalize_signed_file", {{"tempPath", temp}, {"destPath", dest.string()}}), unreadable);

    // The destination is the output itself under another name: kept, not lost.
    auto again = call("sign_file", sign_args(file));
    ASSERT_TRUE(again);
    const std::string temp2 = again->at("output_path");
    auto link = dir / "link.p7s";
    // Both names lead to the same file, so truncating the destination, or copying and then
    // treating the source as spare, must not cost the user the signature.
    fs::create_hard_link(temp2, link);
    EXPECT_EQ(*call("finalize_signed_file", {{"tempPath", temp2}, {"destPath", link.string()}}), json(nullptr));
    EXPECT_EQ(kktest::read_file(link), kktest::read_file(temp2));
}

// The keys of the object at `pointer` in a page's answer text, in the order the text has them.
std::vector<std::string> keys_in(const std::string& text, const std::string& pointer) {
    // Parsed as ordered_json because plain json would sort the keys and hide the order under test.
    // A pointer such as "/value/0" selects the first record of a list.
    const auto value = nlohmann::ordered_json::parse(text).at(nlohmann::ordered_json::json_pointer(pointer));
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Records reach the page with their keys in declared order, from the command's
// answer through the text the shell hands the page.
TEST_F(SigningCommands, PagesReceiveRecordsWithTheirKeysInDeclaredOrder) {
    auto page_text = [&](std::string_view name, const json& args = json::object()) {
        auto answer = call(name, args);
        EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
        // Goes through the shell's own conversion to text, where an order kept by the command
        // could still be lost.
        return shell::answer_text(answer);
    };
    using Keys = std::vector<std::string>;
    // Sorted keys would begin with "driver_path" here and with "issuer" in the certificate list,
    // so sorting anywhere on the way is noticed.
    const Keys token_keys{"slot_id", "label", "manufacturer", "model", "serial", "driver_path"};
    const Keys cert_keys{"slot_id", "label",    "serial_number", "subject", "issuer",
                         "not_before", "not_after", "raw_der",    "key_id"};

    kktest::softhsm_driver_folder();  // SoftHSM beside the test binary, where the token scan looks
    const auto tokens = page_text("list_tokens");
    // Checks the raw text, including the wrapper with "ok" and "value", and that the list is not
    // empty before its first record is read.
    ASSERT_TRUE(tokens.starts_with(R"({"ok":true,"value":[{"slot_id":)")) << tokens;
    EXPECT_EQ(keys_in(tokens, "/value/0"), token_keys);

    const auto certs = page_text("get_certificates", {{"token", token_json(soft.token)}});
    EXPECT_EQ(keys_in(certs, "/value/0"), cert_keys) << certs;

    EXPECT_EQ(keys_in(page_text("token_health"), "/value"),
              (Keys{"scanning", "scan_ms", "last_ok_ms", "card_present", "card_busy", "stalled", "last_error",
                    "log_path"}));

    auto file = dir / "note.txt";
    kktest::write_file(file, "note");
    const auto signed_text = page_text("sign_file", sign_args(file));
    // The comparison covers the full list, so it also shows that no warnings key is sent when
    // there is nothing to warn about.
    EXPECT_EQ(keys_in(signed_text, "/value"), (Keys{"output_path", "algorithm"})) << signed_text;
}

}  // namespace

namespace {

// A driver path from a page that is none of the installation's drivers is
// never loaded, whatever the command: a planted library that would leave a
// marker file when loaded leaves none, and each command answers as for a
// driver that cannot be loaded.
TEST_F(Commands, PlantedDriverPathIsNeverLoaded) {
    // A library that does exist is used, so the refusals below cannot be put down to a missing
    // file.
    const auto planted = dir / "libplanted.so";
    fs::copy_file(KK_PLANTED_LIBRARY, planted);
    const auto marker = dir / "loaded";
    ::setenv("KK_PLANTED_MARKER", marker.c_str(), 1);
    const json t = token_json({.label = "T", .serial = "S", .driver_path = planted.string()});

    auto certs = call("get_certificates", {{"token", t}});
    ASSERT_FALSE(certs);
    // The reason is in the text here, while the PIN commands below reduce the same refusal to
    // their usual word.
    EXPECT_NE(certs.error().find("libplanted.so: not one of this installation's drivers"), std::string::npos)
        << certs.error();
    EXPECT_EQ(*call("change_pin", {{"token", t}, {"oldPin", "1"}, {"newPin", "2"}}), json("library_not_found"));
    EXPECT_EQ(*call("unblock_pin", {{"token", t}, {"puk", "1"}, {"newPin", "2"}}), json("library_not_found"));
    kktest::write_file(dir / "a.txt", "a");
    // Signing is called beneath the command layer, so the refusal has to come from the operation
    // itself and not from reading the arguments.
    auto signed_file = ops::sign_file(services, {*pkcs11::token_info_from_json(t), kktest::SoftToken("x").user_cert(),
                                                 util::SecureString("1")},
                                      {dir / "a.txt", {}, {}, ""});
    ASSERT_FALSE(signed_file);
    EXPECT_EQ(signed_file.error(), "LibraryNotFound");
    // Checked last, after all four attempts, since any one of them could have loaded the library
    // and left the marker.
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace

namespace {

// The readers kept for the commands registered with their own modules
// (counts, flags, file lists).
TEST(ArgumentReaders, NumbersFlagsAndLists) {
    // The largest u64 fits neither a signed 64-bit integer nor, exactly, a double, so it must be
    // read as unsigned from the start.
    EXPECT_EQ(*commands::read_u64(json::parse("18446744073709551615")), 18446744073709551615u);
    EXPECT_EQ(commands::read_u64(json(-1)).error(), "invalid type: integer `-1`, expected u64");
    EXPECT_EQ(commands::read_u64(json(2.5)).error(), "invalid type: floating point `2.5`, expected u64");
    // Digits in a string are not converted, and the quotes in the message tell the string from a
    // number.
    EXPECT_EQ(commands::read_u64(json("3")).error(), "invalid type: string \"3\", expected u64");
    EXPECT_EQ(*commands::read_bool(json(true)), true);
    // The number 1 does not count as true.
    EXPECT_EQ(commands::read_bool(json(1)).error(), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(*commands::read_text_list(json{"a", "b"}), (std::vector<std::string>{"a", "b"}));
    // A single wrong element fails the whole list, and the message names that element's value.
    EXPECT_EQ(commands::read_text_list(json{"a", 2}).error(), "invalid type: integer `2`, expected a string");
}

}  // namespace
