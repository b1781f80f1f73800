// Driver modules, token lookup, the token lock, sessions and driver error
// texts, against SoftHSM and the scriptable fake driver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver_peers.hpp"
#include "pkcs11/errors.hpp"
#include "pkcs11/lock.hpp"
#include "pkcs11/module.hpp"
#include "pkcs11/pin_status.hpp"
#include "pkcs11/session.hpp"
#include "pkcs11/token.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using pkcs11::DriverError;
namespace fs = std::filesystem;

// Two loads of one path must give the same module object, and the driver must see a single
// GetFunctionList and a single Initialize. The counts are checked as well as the pointers because
// PKCS#11 allows C_Initialize once per process until it is finalised; a second call gets an error
// back.
TEST(DriverModule, LoadsOncePerPathAndReinitialisesNothing) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    auto first = pkcs11::load_module(driver.path());
    ASSERT_TRUE(first) << first.error();
    auto second = pkcs11::load_module(driver.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(driver.count("GetFunctionList"), 1);
    EXPECT_EQ(driver.count("Initialize"), 1);
}

// The rows fail at successive stages of a load: no file, a library that is no driver, an error
// from GetFunctionList, an error from Initialize. The last two use the same path as the load after
// the loop, so a failure remembered for that path would show up there.
TEST(DriverModule, FailedLoadsAreNotCachedAndSayWhy) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    fs::path not_driver = dir / "libnot.so";
    fs::copy_file(kktest::not_a_driver_library(), not_driver);

    struct Case {
        fs::path path;
        std::string setting;  // switch that makes the fake driver fail, if any
        // Compared as a part of the message, not the whole: the missing-file row gives just the
        // opening and leaves the detail in the brackets open.
        std::string error;
    } cases[] = {
        {dir / "missing.so", "", "Error loading PKCS#11 library ("},
        {not_driver, "", not_driver.string() + ": not a valid PKCS#11 module"},
        {driver.path(), "rv.GetFunctionList",
         "Function::GetFunctionList: PKCS11 error: The requested function could not be performed"},
        {driver.path(), "rv.Initialize",
         "Function::Initialize: PKCS11 error: Some horrible, unrecoverable error has occurred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + c.setting);
        // The switch holds the return value the driver is to answer with, and each of the two
        // codes has its own text in the table: 0x5 is the unrecoverable error, 0x6 the function
        // that could not be performed.
        if (!c.setting.empty()) driver.set(c.setting, c.setting == "rv.Initialize" ? "0x5" : "0x6");
        auto module = pkcs11::load_module(c.path);
        ASSERT_FALSE(module);
        EXPECT_NE(module.error().find(c.error), std::string::npos) << module.error();
        // An empty value turns the switch off. Without this the GetFunctionList failure would
        // still be active in the Initialize row, and that load would stop one stage too early.
        if (!c.setting.empty()) driver.set(c.setting, "");
    }
    // Nothing was cached for the fake driver: the next call loads and initialises it again.
    auto module = pkcs11::load_module(driver.path());
    ASSERT_TRUE(module) << module.error();
    // The first two rows never reach the fake driver. GetFunctionList is called by the two failing
    // rows and by the load above, which makes 3; Initialize is called by the last row and by that
    // load, which makes 2.
    EXPECT_EQ(driver.count("GetFunctionList"), 3);
    EXPECT_EQ(driver.count("Initialize"), 2);
}

// Another component in the process may have initialised the driver already. C_Initialize then
// answers 0x191, "already initialised", and the load must take that as success.
TEST(DriverModule, AlreadyInitialisedDriverIsUsable) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    driver.set("rv.Initialize", "0x191");
    auto module = pkcs11::load_module(driver.path());
    ASSERT_TRUE(module) << module.error();
    // With the switch off a fresh Initialize would succeed, so the count of 1 below proves that
    // the second load reused the module instead of trying again.
    driver.set("rv.Initialize", "");
    EXPECT_EQ(pkcs11::load_module(driver.path())->get(), module->get());
    EXPECT_EQ(driver.count("Initialize"), 1);
}

// Each return value means one thing to every caller: the text, the kind code
// reacts to, the short code and the PIN commands' outcome agree.
TEST(DriverErrors, TextsKindsShortCodesAndPinStatuses) {
    using util::Kind;
    using pkcs11::PinStatus;
    // These texts are named because they stand three times in their rows: an error with no short
    // code of its own is passed on word for word as text, as code and inside the PIN status.
    const std::string pin_expired = "Function::SetPIN: PKCS11 error: The specified PIN has expired";
    const std::string pin_length = "Function::InitPIN: PKCS11 error: The specified PIN is too long or too short";
    // CKR_VENDOR_DEFINED is 0x80000000, so the row that adds 7 must print 0x80000007. Codes in
    // that range have no standard text, and the number is what a reader can look up.
    const std::string vendor = "Function::GetSlotList: PKCS11 error: Vendor defined error 0x80000007";
    const std::string no_function = "Calling a NULL function pointer";
    struct Case {
        // The function name may come with or without its C_ prefix: "C_Login" and "Login" both
        // print as "Function::Login".
        DriverError error;
        std::string text;
        Kind kind;
        std::string code;  // error_code_or_text
        // Can be more specific than the kind: a failed library load is Kind::Other with its full
        // text as code, yet its status is library_not_found.
        PinStatus status;
    } cases[] = {
        {DriverError::pkcs11("C_Login", CKR_PIN_INCORRECT), "Function::Login: PKCS11 error: The specified PIN is incorrect",
         Kind::WrongPin, "wrong_pin", PinStatus::wrong_pin()},
        {DriverError::pkcs11("Login", CKR_PIN_LOCKED),
         "Function::Login: PKCS11 error: The specified PIN is locked and cannot be used", Kind::PinLocked, "pin_locked",
         PinStatus::pin_locked()},
        {DriverError::pkcs11("SetPIN", CKR_PIN_EXPIRED), pin_expired, Kind::Other, pin_expired,
         PinStatus::failure(pin_expired)},
        {DriverError::pkcs11("InitPIN", CKR_PIN_LEN_RANGE), pin_length, Kind::Other, pin_length,
         PinStatus::failure(pin_length)},
        {DriverError::pkcs11("GetSlotList", CKR_VENDOR_DEFINED + 7), vendor, Kind::Other, vendor,
         PinStatus::failure(vendor)},
        {DriverError::missing_function(), no_function, Kind::Other, no_function, PinStatus::failure(no_function)},
        {DriverError::library_load("no such file"), "Error loading PKCS#11 library (no such file)", Kind::Other,
         "Error loading PKCS#11 library (no such file)", PinStatus::library_not_found()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pkcs11::error_text(c.error), c.text);
        EXPECT_EQ(pkcs11::error_kind(c.error), c.kind);
        // The text carries its kind along, and so does the short code below. A caller that holds
        // just the string can still tell a wrong PIN from a locked one without parsing it.
        EXPECT_EQ(pkcs11::error_text(c.error).kind(), c.kind);
        EXPECT_EQ(pkcs11::error_code_or_text(c.error), c.code);
        EXPECT_EQ(pkcs11::error_code_or_text(c.error).kind(), c.kind);
        EXPECT_EQ(pkcs11::pin_status_from_error(c.error), c.status);
    }
}

// The slot_id of 99 is filler: the token is identified by label and serial, and the slot to use is
// the one the lookup returns.
TEST(TokenLookup, FindsSoftHsmTokenByLabelAndSerial) {
    kktest::SoftHsm hsm;
    std::string serial = hsm.init_token("Lookup One");
    hsm.init_token("Lookup Two");
    pkcs11::TokenInfo token{.slot_id = 99, .label = "Lookup One", .serial = serial,
                            .driver_path = kktest::SoftHsm::kModule};

    auto located = pkcs11::locate_token(token);
    ASSERT_TRUE(located) << located.error().text;
    auto info = located->module->token_info(located->slot);
    ASSERT_TRUE(info);
    EXPECT_EQ(pkcs11::token_texts(*info)->label, "Lookup One");

    // The label still matches a real token here, so the failure shows that the serial has to match
    // too. The message names just the label.
    token.serial = "0000000000000000";
    auto gone = pkcs11::locate_token(token);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, pkcs11::LookupFailure::Kind::Error);
    EXPECT_EQ(gone.error().text, "Token 'Lookup One' not found");

    // The serial is still the wrong one, but the driver has to load before tokens can be compared,
    // so the result is LibraryNotFound and not "not found".
    token.driver_path = "/nonexistent/libdriver.so";
    auto no_driver = pkcs11::locate_token(token);
    ASSERT_FALSE(no_driver);
    EXPECT_EQ(no_driver.error().kind, pkcs11::LookupFailure::Kind::LibraryNotFound);
}

// Slot 1 has the wanted label and serial and comes first, so the search would stop there if its
// malformed clock did not rule it out. Slot 2 then matches once the four stored blanks after
// "Same" are trimmed.
TEST(TokenLookup, MatchesTrimmedFieldsAndSkipsUnreadableSlots) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    driver.set("tokens", "3");
    driver.set("rv.GetTokenInfo.0", "0x30");                 // unreadable slot
    driver.set("token.1.label", "Same");
    driver.set("token.1.utc_time", "2026X2171200000");        // malformed clock: skipped
    driver.set("token.1.serial", "S1");
    driver.set("token.2.label_hex", "53616d6520202020");      // "Same" + stored blanks
    driver.set("token.2.serial", "S1");
    driver.set("token.2.slot_id", "42");
    auto module = pkcs11::load_module(driver.path());
    ASSERT_TRUE(module) << module.error();

    pkcs11::TokenInfo token{.label = "Same", .serial = "S1"};
    auto slot = pkcs11::find_slot(**module, token);
    ASSERT_TRUE(slot) << slot.error();
    // The result is the driver's own slot ID, 42, and not the position 2 in the slot list.
    EXPECT_EQ(*slot, 42u);

    // One unreadable slot is skipped, but a failure to list the slots at all leaves nothing to
    // search. It is returned as the driver's error and not as a missing token.
    driver.set("rv.GetSlotList", "0x30");
    EXPECT_EQ(pkcs11::find_slot(**module, token).error(),
              "Function::GetSlotList: PKCS11 error: Some problem has occurred with the token and/or slot");
}

TEST(TokenLock, TimesOutAfterTheDeadlineWhileHeldElsewhere) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
        auto lock = pkcs11::lock_with_timeout(0s);
        ASSERT_TRUE(lock);
        // Set only once the lock is taken, so the main thread cannot start its timed attempt
        // before the lock is really held.
        held = true;
        std::this_thread::sleep_for(1s);
    });
    while (!held) std::this_thread::sleep_for(1ms);

    auto start = std::chrono::steady_clock::now();
    auto lock = pkcs11::lock_with_timeout(250ms);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(lock);
    EXPECT_GE(waited, 250ms);
    // The holder sleeps for 1 s, so a wait below 900 ms means the attempt ended at its own 250 ms
    // deadline and not because the lock came free.
    EXPECT_LT(waited, 900ms);
    // The holder's lock is released when its lambda returns, so after the join the lock is free
    // for the last check.
    holder.join();

    EXPECT_TRUE(pkcs11::lock_with_timeout(0s)) << "a free lock is taken even with a zero timeout";
}

TEST(SessionGuard, ClosesWhatItOpensAndReportsDriverErrors) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    auto module = pkcs11::load_module(driver.path());
    ASSERT_TRUE(module) << module.error();
    {
        auto session = pkcs11::Session::open(*module, 100);
        ASSERT_TRUE(session) << pkcs11::error_text(session.error());
        // The block ends with two session objects, the moved-from one and its successor. Just one
        // CloseSession may follow, so the move has to hand over the duty to close.
        auto moved = std::move(*session);
        EXPECT_TRUE(moved.call(&CK_FUNCTION_LIST::C_Logout, "C_Logout"));
    }
    EXPECT_EQ(driver.count("OpenSession"), 1);
    EXPECT_EQ(driver.count("CloseSession"), 1);

    driver.set("rv.OpenSession", "0xE0");
    auto refused = pkcs11::Session::open(*module, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(pkcs11::error_text(refused.error()),
              "Function::OpenSession: PKCS11 error: The token was not present in its slot at the time that the "
              "function was invoked");
    // A refused open yields no session handle, so there is nothing to close and the count stays at
    // the 1 from the block above.
    EXPECT_EQ(driver.count("CloseSession"), 1);
}

// A driver may leave an entry of its function list null. The call must check the pointer and
// return an error, since calling through it would crash the process.
TEST(SessionGuard, MissingFunctionIsAnError) {
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    driver.set("null.Logout", "1");
    auto module = pkcs11::load_module(driver.path());
    ASSERT_TRUE(module) << module.error();
    auto session = pkcs11::Session::open(*module, 100);
    ASSERT_TRUE(session);
    auto status = session->call(&CK_FUNCTION_LIST::C_Logout, "C_Logout");
    ASSERT_FALSE(status);
    EXPECT_EQ(pkcs11::error_text(status.error()), "Calling a NULL function pointer");
}
