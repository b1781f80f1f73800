// The token scan and its health record: SoftHSM found through discovery, and
// the fake driver for what SoftHSM cannot show (hangs, failures, odd records).
// Each case runs in its own process, so the cache and counters start empty.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "diag/log.hpp"
#include "driver_peers.hpp"
#include "pkcs11/lock.hpp"
#include "pkcs11/module.hpp"
#include "pkcs11/scan.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A private diagnostic log whose lines the test can read back.
struct LogFile {
    // The folder exists before the constructor body runs, as the log is opened inside it.
    kktest::TempDir dir;
    LogFile() { diag::init(dir.path()); }
    std::string text() const { return kktest::read_file(dir / "kavrelkey.log"); }
    int count(const std::string& pattern) const {
        // Kept in a local because the regex iterators point into the string and would dangle if
        // they were given the temporary from text().
        std::string t = text();
        std::regex re(pattern);
        return static_cast<int>(std::distance(std::sregex_iterator(t.begin(), t.end(), re), std::sregex_iterator()));
    }
};

pkcs11::ScanSettings drivers(std::vector<fs::path> paths) {
    pkcs11::ScanSettings settings;
    // Replaces driver discovery with a fixed list. The lambda holds its own copy, so the settings
    // stay valid after the argument is gone.
    settings.driver_paths = [paths] { return paths; };
    return settings;
}

// Waits (at most 10 s) until the driver has been called `calls` times in all
// with that function, e.g. until a scan is blocked inside it.
void wait_for_calls(const kktest::FakeDriver& driver, const std::string& function, int calls) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (driver.count(function) < calls && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    // The loop also ends when the time is up, so this check tells the two endings apart. It makes
    // a test fail instead of waiting forever for a call that does not come.
    ASSERT_GE(driver.count(function), calls);
}

// Reduces tokens to label and serial in list order, so that a comparison does not depend on the
// driver path or the slot.
std::vector<std::pair<std::string, std::string>> identities(const std::vector<pkcs11::TokenInfo>& tokens) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : tokens) out.emplace_back(t.label, t.serial);
    return out;
}

}  // namespace

TEST(TokenScan, ListsSoftHsmTokensFoundByDiscovery) {
    LogFile log;
    fs::path driver = kktest::softhsm_driver_folder() / "libsofthsm2.so";
    kktest::SoftHsm hsm;
    std::string alpha = hsm.init_token("Alpha");
    std::string beta = hsm.init_token("Бета токен");

    auto tokens = pkcs11::list_tokens();
    ASSERT_EQ(tokens.size(), 3u) << "two tokens and SoftHSM's uninitialised spare slot";
    // SoftHSM orders its slots by its own IDs; slot_id is the position in that list.
    auto by_label = [&](const std::string& label) {
        auto it = std::find_if(tokens.begin(), tokens.end(), [&](const auto& t) { return t.label == label; });
        // A missing label throws, which fails the test, because the end iterator must not be
        // dereferenced below.
        if (it == tokens.end()) throw std::runtime_error("no token " + label);
        EXPECT_EQ(it->slot_id, static_cast<std::uint64_t>(it - tokens.begin()));
        return *it;
    };
    auto a = by_label("Alpha");
    // Compares the whole JSON text, so a field that is lost, swapped or left untrimmed shows up
    // along with the driver path that discovery found.
    EXPECT_EQ(pkcs11::to_json_text(a),
              pkcs11::to_json_text({a.slot_id, "Alpha", "SoftHSM project", "SoftHSM v2", alpha, driver.string()}));
    EXPECT_EQ(by_label("Бета токен").serial, beta);
    // The spare slot has no label yet, so it is found under the empty one.
    EXPECT_EQ(by_label("").model, "SoftHSM v2");

    // Unchanged tokens: the "scan:" line is written only the first time.
    EXPECT_EQ(pkcs11::list_tokens(), tokens);
    // Two scans have run by now. A count of 1 shows that an unchanged result adds no second line,
    // so regular polling does not fill the log.
    EXPECT_EQ(log.count(R"(\[pkcs11\] scan: 3 token\(s\) in \d+ms\n)"), 1) << log.text();
    auto health = pkcs11::health();
    EXPECT_FALSE(health.scanning);
    EXPECT_TRUE(health.last_ok_ms);
    EXPECT_FALSE(health.last_error);
    EXPECT_EQ(health.log_path, (log.dir / "kavrelkey.log").string());
}

TEST(TokenScan, SameTokenFromTwoDriversIsListedOnce) {
    kktest::TempDir dir;
    fs::path first = kktest::softhsm_driver_folder() / "libsofthsm2.so";
    fs::path again = dir / "libsofthsm2-again.so";
    // The link gives the same SoftHSM library a second path, so both drivers report the same
    // tokens and the scan has to recognise them by their contents.
    fs::create_symlink(kktest::SoftHsm::kModule, again);
    kktest::SoftHsm hsm;
    hsm.init_token("Twice");

    auto tokens = pkcs11::list_tokens(drivers({again, first}));
    // Two drivers with two slots each would give 4 entries; the token and the spare slot are each
    // kept once. The first driver in the list wins, as the path below shows.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].label, "Twice");
    EXPECT_EQ(tokens[0].driver_path, again.string());
}

// Of the five slots, 0 to 2 are listed. Slots 0 and 1 share a label but differ in serial, so they
// count as two tokens, and the blank label of slot 2 is trimmed to an empty one. The two broken
// drivers must not cost the good one its tokens.
TEST(TokenScan, ReadsOddRecordsAndReportsDriverErrors) {
    LogFile log;
    kktest::TempDir dir;
    kktest::FakeDriver odd(dir / "libodd.so");
    odd.set("tokens", "5");
    odd.set("token.0.label", "Same");           // two tokens, same label, other serials
    odd.set("token.0.serial", "S0");
    odd.set("token.1.label", "Same");
    odd.set("token.1.serial", "S1");
    odd.set("token.2.label_hex", "20202020");   // all blanks
    odd.set("token.2.serial", "S2");
    odd.set("token.3.utc_time", "20261217X2000000");  // malformed clock: skipped, no error
    odd.set("rv.GetTokenInfo.4", "0x30");       // unreadable: skipped, no error
    kktest::FakeDriver failing(dir / "libfail.so");
    failing.set("rv.GetSlotList", "0x30");
    fs::path not_driver = dir / "libnot.so";
    fs::copy_file(kktest::not_a_driver_library(), not_driver);

    auto settings = drivers({odd.path(), failing.path(), not_driver});
    auto tokens = pkcs11::list_tokens(settings);
    EXPECT_EQ(identities(tokens), (std::vector<std::pair<std::string, std::string>>{
                                      {"Same", "S0"}, {"Same", "S1"}, {"", "S2"}}));
    EXPECT_EQ(tokens[2].slot_id, 2u);

    const std::string slot_error =
        "libfail.so: Function::GetSlotList: PKCS11 error: Some problem has occurred with the token and/or slot";
    // Two drivers failed, but the health record keeps the first error; the log line below has
    // both, joined by "; ".
    EXPECT_EQ(pkcs11::health().last_error, slot_error);
    pkcs11::list_tokens(settings);
    // The error texts and the path contain brackets, dots and slashes, so regex_replace puts a
    // backslash before each ("$&" is the matched character) to have them match literally.
    std::string line = R"(\[pkcs11\] scan: 3 token\(s\) in \d+ms — driver errors: )" +
                       std::regex_replace(slot_error, std::regex(R"([()/.])"), R"(\$&)") + "; libnot\\.so: " +
                       std::regex_replace(not_driver.string(), std::regex(R"([()/.])"), R"(\$&)") +
                       ": not a valid PKCS#11 module\n";
    EXPECT_EQ(log.count(line), 2) << "a driver error is logged on every scan\n" << log.text();

    // A scan without errors clears the last error.
    pkcs11::list_tokens(drivers({odd.path()}));
    EXPECT_FALSE(pkcs11::health().last_error);
}

TEST(TokenScan, DriverErrorsAboutFileNamesThatAreNotUtf8StayText) {
    kktest::TempDir dir;
    // A lone 0xE9 or 0xFF byte is not valid UTF-8, though Linux accepts both in file names. Error
    // texts end up in JSON, which has to be UTF-8, so such bytes must be replaced on the way.
    fs::path folder = dir / "caf\xE9";  // a Latin-1 folder name
    fs::create_directories(folder);
    fs::path garbage = folder / "lib\xFF.so";
    kktest::write_file(garbage, "not a library");
    fs::path not_driver = folder / "libnot.so";
    fs::copy_file(kktest::not_a_driver_library(), not_driver);

    pkcs11::list_tokens(drivers({garbage, not_driver}));
    auto last_error = pkcs11::health().last_error;
    ASSERT_TRUE(last_error);
    // The short driver name in front becomes "?" when the file name is not UTF-8, while the path
    // inside the message keeps its readable parts and shows U+FFFD for each bad byte.
    EXPECT_TRUE(last_error->starts_with("?: Error loading PKCS#11 library (")) << *last_error;
    EXPECT_NE(last_error->find("caf\uFFFD/lib\uFFFD.so"), std::string::npos) << *last_error;
    EXPECT_NO_THROW(pkcs11::to_json_text(pkcs11::health()));
    // Here just the folder name is bad, and the file name comes through unchanged.
    EXPECT_EQ(pkcs11::load_module(not_driver).error(),
              (dir / "caf\uFFFD/libnot.so").string() + ": not a valid PKCS#11 module");
}

// Both delays are 300 ms against a limit of 200 ms, one in a driver that works and one in a driver
// that then fails. The time has to be reported either way, as a failing driver holds up the scan
// just as much.
TEST(TokenScan, NamesSlowDriversEvenWhenTheyFail) {
    LogFile log;
    kktest::TempDir dir;
    kktest::FakeDriver slow(dir / "libslow.so");
    slow.set("delay_ms.GetSlotList", "300");
    kktest::FakeDriver broken(dir / "libbroken.so");
    broken.set("delay_ms.GetFunctionList", "300");
    broken.set("rv.GetFunctionList", "0x6");
    kktest::FakeDriver quick(dir / "libquick.so");
    quick.set("token.0.label", "Quick");

    auto settings = drivers({slow.path(), broken.path(), quick.path()});
    settings.slow_driver = 200ms;
    auto tokens = pkcs11::list_tokens(settings);
    ASSERT_EQ(tokens.size(), 2u);  // slow's "Fake token 0" and Quick

    // The pattern accepts 300 to 999 ms: at least the set delay, with room for a busy machine.
    EXPECT_EQ(log.count(R"(\[pkcs11\] slow driver: libslow\.so took [3-9]\d\dms\n)"), 1) << log.text();
    EXPECT_EQ(log.count(R"(\[pkcs11\] slow driver: libbroken\.so took [3-9]\d\dms\n)"), 1) << log.text();
    EXPECT_EQ(log.count(R"(\[pkcs11\] slow driver: libquick\.so)"), 0);
    EXPECT_EQ(log.count(R"(scan: 2 token\(s\) in \d+ms — driver errors: libbroken\.so: Function::GetFunctionList)"), 1);
}

TEST(TokenScan, PollsWhileTheLockIsHeldElsewhereAnswerFromTheEmptyCache) {
    LogFile log;
    // The record before any scan: values not known yet are null, not zero or false. The exact text
    // also fixes the names and order of the fields.
    EXPECT_EQ(pkcs11::to_json_text(pkcs11::health()),
              R"({"scanning":false,"scan_ms":0,"last_ok_ms":null,"card_present":null,"card_busy":false,)"
              R"("stalled":false,"last_error":null,"log_path":")" + (log.dir / "kavrelkey.log").string() + "\"}");

    // Taken on the test's own thread, and the poll below still times out there: the lock does not
    // let its holder in a second time.
    auto held = pkcs11::lock_with_timeout(0s);  // as a certificate read would hold it
    ASSERT_TRUE(held);
    pkcs11::ScanSettings settings;
    settings.lock_wait = 50ms;
    EXPECT_TRUE(pkcs11::list_tokens(settings).empty());
    // No scan is running, since the lock is held for something else, so the time in flight is 0ms;
    // x1 is the number of polls answered this way so far.
    EXPECT_EQ(log.count(R"(\[pkcs11\] poll answered from cache; scan in flight for 0ms \(x1\)\n)"), 1) << log.text();

    std::this_thread::sleep_for(150ms);
    // The argument is the stall time. 150 ms have passed since the poll, which is over 100 ms but
    // far below the default, so the last check is not stalled.
    auto health = pkcs11::health(100ms);
    EXPECT_FALSE(health.scanning);
    EXPECT_EQ(health.scan_ms, 0u);
    EXPECT_TRUE(health.stalled) << "polls answered from the cache for longer than the stall time";
    EXPECT_FALSE(pkcs11::health().stalled);
}

// A first scan fills the cache, a second one hangs inside the driver on another thread, and the
// polls in between must return the cached list after a bounded wait.
TEST(TokenScan, HangingDriverPollsAnswerFromCacheAndCountAsStalled) {
    LogFile log;
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libhang.so");
    driver.set("token.0.label", "Cached");
    auto settings = drivers({driver.path()});
    auto first = pkcs11::list_tokens(settings);
    ASSERT_EQ(first.size(), 1u);

    driver.hang("GetSlotList");
    // The first scan has already called GetSlotList, so the wait needs a count relative to now; a
    // fixed number could be met before the second scan gets there.
    int calls_before = driver.count("GetSlotList");
    auto scan = std::async(std::launch::async, [&] { return pkcs11::list_tokens(settings); });
    wait_for_calls(driver, "GetSlotList", calls_before + 1);  // the scan hangs in the driver

    for (int poll = 1; poll <= 11; ++poll) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pkcs11::list_tokens(settings), first);
        auto waited = std::chrono::steady_clock::now() - start;
        // Each poll waits for the lock for a while before it turns to the cache, so it takes at
        // least 250 ms but never as long as the hang.
        EXPECT_GE(waited, 250ms);
        EXPECT_LT(waited, 750ms);
    }
    EXPECT_EQ(log.count(R"(poll answered from cache; scan in flight for \d+ms \(x1\)\n)"), 1) << log.text();
    // Of the 11 polls just the first and the eleventh are logged. By the eleventh, 11 waits of 250
    // ms make at least 2750 ms and at most 8250 ms, hence the four digits.
    EXPECT_EQ(log.count(R"(poll answered from cache; scan in flight for \d{4}ms \(x11\)\n)"), 1) << log.text();
    EXPECT_EQ(log.count("poll answered from cache"), 2);

    auto health = pkcs11::health(2s);
    EXPECT_TRUE(health.scanning);
    // The same sum, 11 times 250 ms, is the least time the scan can have been running, and it is
    // over the 2 s stall time passed above.
    EXPECT_GE(health.scan_ms, 2750u);
    EXPECT_TRUE(health.stalled);
    EXPECT_FALSE(pkcs11::health().stalled) << "not yet 25 s";

    // Must come before scan.get(), which would otherwise wait for a scan that cannot finish.
    driver.release();
    EXPECT_EQ(scan.get(), first);
    health = pkcs11::health(2s);
    EXPECT_FALSE(health.scanning);
    EXPECT_FALSE(health.stalled);

    // The completed scan reset the busy-poll count.
    driver.hang("GetSlotList");
    calls_before = driver.count("GetSlotList");
    auto again = std::async(std::launch::async, [&] { return pkcs11::list_tokens(settings); });
    wait_for_calls(driver, "GetSlotList", calls_before + 1);
    pkcs11::list_tokens(settings);
    // One x1 line comes from each hang. If the count had gone on from the first one, this poll
    // would be the twelfth and no second x1 line would appear.
    EXPECT_EQ(log.count(R"(poll answered from cache; scan in flight for \d+ms \(x1\)\n)"), 2) << log.text();
    driver.release();
    // Waits for the released scan and rethrows anything it threw, so a failure on that thread is
    // not lost.
    again.get();
}
