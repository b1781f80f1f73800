/*
 * Runs the PIN commands against a real SoftHSM token and against a scriptable fake driver. SoftHSM
 * shows that a changed PIN really takes effect; the fake driver supplies token flags and return
 * codes on demand and counts the calls it receives. Changing and unblocking return a PinStatus,
 * compared here through its JSON form, while verify_pin and check_pin return an error string. The
 * SoftHSM cases share one token and build on each other's PIN changes, so their order matters.
 */
#include <gtest/gtest.h>

#include "driver_peers.hpp"
#include "pkcs11/pin.hpp"
#include "soft_token.hpp"

namespace {

using pkcs11::PinStatus;
using util::SecureString;

// Plain outcomes come out as a JSON string such as "wrong_pin"; any other failure is an object
// with its text under "error".
std::string json(const PinStatus& s) { return pkcs11::to_json(s).dump(); }

TEST(PinOperations, ChangeUnblockAndSoChangeOnSoftHsm) {
    kktest::SoftToken t;
    // Each copy differs from the real token in one field, so just one step can fail: loading the
    // driver here, finding the token in the copy below. The PINs passed with them are not tested,
    // because both steps come before the login.
    auto missing_driver = t.token;
    missing_driver.driver_path = "/nonexistent/libgone.so";
    auto pulled_out = t.token;
    pulled_out.label = "Gone";
    struct Case {
        std::string name;
        // Stored as a function so that building the table runs nothing; the loop makes the calls
        // one by one, in table order.
        std::function<PinStatus()> op;
        std::string json;
    };
    // The user PIN goes 1234, 5678, 4321, 1234 and the SO PIN ends as 87654321. Refused rows must
    // leave the PINs alone: the row after "change, new too short" still logs in with 1234. A new
    // row has to fit the PINs valid at its place, and the user PIN must end as 1234 for the checks
    // after the loop. t.so_pin keeps the old SO PIN and no longer opens the token after "SO
    // change".
    std::vector<Case> cases{
        {"change, wrong old", [&] { return pkcs11::change_pin(t.token, SecureString("0000"), SecureString("5678")); },
         R"("wrong_pin")"},
        {"change, new too short",
         [&] { return pkcs11::change_pin(t.token, SecureString("1234"), SecureString("1")); },
         R"({"error":"Function::SetPIN: PKCS11 error: The specified PIN is too long or too short"})"},
        {"change", [&] { return pkcs11::change_pin(t.token, SecureString("1234"), SecureString("5678")); },
         R"("success")"},
        {"old PIN no longer works",
         [&] { return pkcs11::change_pin(t.token, SecureString("1234"), SecureString("5678")); }, R"("wrong_pin")"},
        {"unblock, wrong PUK", [&] { return pkcs11::unblock_pin(t.token, SecureString("0000"), SecureString("4321")); },
         R"("wrong_pin")"},
        {"unblock, new too short", [&] { return pkcs11::unblock_pin(t.token, t.so_pin, SecureString("12")); },
         R"({"error":"Function::InitPIN: PKCS11 error: The specified PIN is too long or too short"})"},
        {"unblock", [&] { return pkcs11::unblock_pin(t.token, t.so_pin, SecureString("4321")); }, R"("success")"},
        {"PIN set by unblock works",
         [&] { return pkcs11::change_pin(t.token, SecureString("4321"), SecureString("1234")); }, R"("success")"},
        {"SO change, wrong old",
         [&] { return pkcs11::change_so_pin(t.token, SecureString("00000000"), SecureString("87654321")); },
         R"("wrong_pin")"},
        {"SO change, new too short", [&] { return pkcs11::change_so_pin(t.token, t.so_pin, SecureString("1")); },
         R"({"error":"Function::SetPIN: PKCS11 error: The specified PIN is too long or too short"})"},
        {"SO change", [&] { return pkcs11::change_so_pin(t.token, t.so_pin, SecureString("87654321")); },
         R"("success")"},
        {"new SO PIN unblocks",
         [&] { return pkcs11::unblock_pin(t.token, SecureString("87654321"), SecureString("1234")); }, R"("success")"},
        {"driver gone", [&] { return pkcs11::change_pin(missing_driver, t.pin, t.pin); }, R"("library_not_found")"},
        {"token pulled out", [&] { return pkcs11::unblock_pin(pulled_out, t.so_pin, t.pin); },
         R"({"error":"Token 'Gone' not found"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json(c.op()), c.json) << c.name;

    EXPECT_TRUE(pkcs11::verify_pin(t.token, t.pin));
    // verify_pin reports a refusal as plain wrong_pin; check_pin below also reports what the token
    // says about the tries left.
    EXPECT_EQ(pkcs11::verify_pin(t.token, SecureString("0000")).error(), "wrong_pin");
    // SoftHSM flags the count as low after a refused PIN (and never locks it).
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(pkcs11::check_pin(t.token, SecureString("0000")).error(), "wrong_pin_count_low");
    // The right PIN still works after all those refusals, and the wrong PINs have not changed the
    // token's state for good.
    EXPECT_TRUE(pkcs11::check_pin(t.token, t.pin));
    // An empty PIN reaches the driver as a PIN of length 0 (a null pointer
    // would mean "use the PIN pad"), and the driver refuses it as wrong.
    EXPECT_EQ(pkcs11::verify_pin(t.token, SecureString("")).error(), "wrong_pin");
    EXPECT_EQ(json(pkcs11::change_pin(t.token, SecureString(""), SecureString("5678"))), R"("wrong_pin")");
    // The two functions word the same kinds of failure differently: verify_pin wraps the text in
    // Error("..."), check_pin names a missing driver LibraryNotFound, and the PIN status above
    // says library_not_found.
    EXPECT_EQ(pkcs11::verify_pin(pulled_out, t.pin).error(), R"(Error("Token 'Gone' not found"))");
    EXPECT_EQ(pkcs11::check_pin(missing_driver, t.pin).error(), "LibraryNotFound");
}

TEST(PinOperations, CheckTellsRefusedPinsApartByTheTokenFlags) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    struct Case {
        // Several flags can be set at once, and the most serious one decides: 0x30000 is 0x10000
        // plus 0x20000 and gives the final try, 0x60000 is 0x20000 plus 0x40000 and gives
        // pin_locked.
        std::string flags;     // token flags after the refusal
        std::string login_rv;  // what C_Login answers (empty: checks the PIN)
        std::string pin;
        std::string result;  // empty: accepted
    };
    for (const auto& c : std::vector<Case>{
             {"", "", "1234", ""},
             {"", "", "0000", "wrong_pin"},
             {"0x10000", "", "0000", "wrong_pin_count_low"},
             {"0x20000", "", "0000", "wrong_pin_final_try"},
             {"0x30000", "", "0000", "wrong_pin_final_try"},
             {"0x60000", "", "0000", "pin_locked"},
             {"0x40000", "0xA4", "1234", "pin_locked"},
             {"", "0x100", "0000", "Function::Login: PKCS11 error: The user is already logged in"},
             {"", "0x30", "1234", "Function::Login: PKCS11 error: Some problem has occurred with the token and/or slot"},
         }) {
        driver.set("token.0.flags", c.flags);
        driver.set("rv.Login", c.login_rv);
        // The driver's call record is kept in this file. Removing it makes the counts below cover
        // one case, although the driver is used by all of them.
        std::filesystem::remove(driver.path().string() + ".calls");
        auto r = pkcs11::check_pin(token, SecureString(c.pin));
        EXPECT_EQ(r ? "" : r.error(), c.result) << c.flags << " " << c.login_rv;
        // The session is always closed; the flags are read only after a refused PIN.
        auto calls = driver.calls();
        EXPECT_EQ(driver.count("CloseSession"), 1);
        // One read finds the token by label and serial. A second follows when the PIN itself was
        // refused, to fetch the flags; when Login answers with a set code, even 0xA4 for a locked
        // PIN, the code alone decides and the count stays 1.
        EXPECT_EQ(driver.count("GetTokenInfo"), c.login_rv.empty() && !c.result.empty() ? 2 : 1) << c.result;
        // Logout belongs to a login that succeeded; after a refusal there is no login to end.
        EXPECT_EQ(driver.count("Logout"), c.result.empty() ? 1 : 0);
    }
    driver.set("rv.Login", "0xA4");
    EXPECT_EQ(json(pkcs11::change_pin(token, SecureString("1234"), SecureString("5678"))), R"("pin_locked")");
    EXPECT_EQ(pkcs11::verify_pin(token, SecureString("1234")).error(), "pin_locked");
    // The locked answer for Login is still switched on, so getting the OpenSession text shows that
    // the check stops before it tries the PIN.
    driver.set("rv.OpenSession", "0xE0");
    EXPECT_EQ(pkcs11::check_pin(token, SecureString("1234")).error(),
              "Function::OpenSession: PKCS11 error: The token was not present in its slot at the time that the function was invoked");
}

// The old PIN or PUK is tested by a login first, and a refusal must end the command there. Each of
// the two commands logs in once, hence 2 logins and no SetPIN or InitPIN.
TEST(PinOperations, AWrongOldPinNeverReachesTheChange) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    EXPECT_EQ(json(pkcs11::change_pin(token, SecureString("0000"), SecureString("5678"))), R"("wrong_pin")");
    EXPECT_EQ(json(pkcs11::unblock_pin(token, SecureString("0000"), SecureString("5678"))), R"("wrong_pin")");
    EXPECT_EQ(driver.count("Login"), 2);
    EXPECT_EQ(driver.count("SetPIN"), 0);
    EXPECT_EQ(driver.count("InitPIN"), 0);

    // The counter does move once the old PIN is right, so the zeros above are not just a call that
    // goes unrecorded.
    EXPECT_EQ(json(pkcs11::change_pin(token, SecureString("1234"), SecureString("5678"))), R"("success")");
    EXPECT_EQ(driver.count("SetPIN"), 1);
}

}  // namespace
