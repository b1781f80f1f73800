// The diagnostic log: line format, standard error before and after init,
// the log file and its rotation. (Each case runs in its own process, so the
// log starts unopened in every one.)
#include <gtest/gtest.h>

#include <regex>

#include "diag/log.hpp"
#include "test_support.hpp"

using namespace std::chrono;
namespace fs = std::filesystem;

TEST(DiagLog, LineFormat) {
    struct Case {
        system_clock::time_point at;
        const char* line;
    } cases[] = {
        {system_clock::time_point(seconds(1700000000) + milliseconds(42)), "epoch 1700000000.042 [pkcs11] hello"},
        {system_clock::time_point(seconds(1700000000) + microseconds(7999)), "epoch 1700000000.007 [pkcs11] hello"},
        {system_clock::time_point(seconds(5) + milliseconds(999)), "epoch 5.999 [pkcs11] hello"},
        {system_clock::time_point(seconds(-10)), "epoch 0.000 [pkcs11] hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::format_line(c.at, "pkcs11", "hello"), c.line);
    EXPECT_EQ(diag::format_line(system_clock::time_point(seconds(1)), "ws", "two\nlines"), "epoch 1.000 [ws] two\nlines");
}

TEST(DiagLog, BeforeInitOnlyStandardError) {
    kktest::TempDir dir;
    testing::internal::CaptureStderr();
    diag::log("app", "started v3.0.5 (pid 1)");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(epoch \d+\.\d{3} \[app\] started v3\.0\.5 \(pid 1\)\n)"))) << err;
    EXPECT_FALSE(diag::log_path());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DiagLog, InitWritesEveryLineToStandardErrorAndFile) {
    kktest::TempDir dir;
    fs::path folder = dir / "nested/logs";
    testing::internal::CaptureStderr();
    diag::init(folder);
    diag::log_str("pkcs11", "scan: 1 token(s) in 3ms");
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(diag::log_path(), folder / "kavrelkey.log");
    std::string file = kktest::read_file(folder / "kavrelkey.log");
    EXPECT_EQ(file, err);
    std::regex expected("epoch \\d+\\.\\d{3} \\[diag\\] log opened: " + (folder / "kavrelkey.log").string() +
                        "\nepoch \\d+\\.\\d{3} \\[pkcs11\\] scan: 1 token\\(s\\) in 3ms\n");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
    EXPECT_EQ(fs::status(folder / "kavrelkey.log").permissions() & fs::perms::others_write, fs::perms::none);

    // A second init switches every later line to the new folder.
    diag::init(dir / "other");
    diag::log("ws", "moved");
    EXPECT_EQ(kktest::read_file(folder / "kavrelkey.log"), file);
    EXPECT_NE(kktest::read_file(dir / "other/kavrelkey.log").find("[ws] moved"), std::string::npos);
}

TEST(DiagLog, InitWithUncreatableFolderStoresNothing) {
    kktest::TempDir dir;
    kktest::write_file(dir / "file", "not a folder");
    testing::internal::CaptureStderr();
    diag::init(dir / "file/logs");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(diag::log_path());
    EXPECT_EQ(err.find("log opened"), std::string::npos);
}

TEST(DiagLog, RotatesOnlyAboveOneMebibyte) {
    struct Case {
        std::uintmax_t size;
        bool rotates;
    } cases[] = {{1048576, false}, {1048577, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        kktest::TempDir dir;
        diag::init(dir.path());
        fs::path log = dir / "kavrelkey.log";
        fs::path old = dir / "kavrelkey.log.1";
        kktest::write_file(old, "older generation\n");
        kktest::write_file(log, std::string(c.size, 'x'));

        testing::internal::CaptureStderr();
        diag::log("pkcs11", "next line");
        std::string line = testing::internal::GetCapturedStderr();

        if (c.rotates) {
            EXPECT_EQ(fs::file_size(old), c.size);
            EXPECT_EQ(kktest::read_file(log), line);
        } else {
            EXPECT_EQ(kktest::read_file(old), "older generation\n");
            EXPECT_EQ(fs::file_size(log), c.size + line.size());
        }
    }
}
