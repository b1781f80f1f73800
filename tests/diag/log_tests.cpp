// The diagnostic log: line format, standard error before and after init,
// the log file and its rotation. (Each case runs in its own process, so the
// log starts unopened in every one.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include "diag/log.hpp"
#include "test_support.hpp"

using namespace std::chrono;
namespace fs = std::filesystem;

// Times are cut to milliseconds, not rounded: 7999 microseconds print as .007. The fraction is
// padded to three digits, and a time before the epoch is shown as 0.000.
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
}

// Whatever a message carries, it stays one line: control characters are
// escaped, the rest (UTF-8, backslashes, quotes) is kept as it is.
TEST(DiagLog, ControlCharactersAreEscapedIntoOneLine) {
    // The string with the zero byte needs its explicit length of 15, or it would end after "nul".
    // C1 controls are two bytes in UTF-8 and must be recognized as a pair, while a lone lead byte
    // at the end is passed through. A message that imitates a second log line stays inside the
    // first.
    struct Case {
        std::string message;
        std::string shown;
    } cases[] = {
        {"two\nlines", "two\\nlines"},
        {"cr\rtab\tend", "cr\\rtab\\tend"},
        {"recv: x\nepoch 1.000 [ws] popup shown", "recv: x\\nepoch 1.000 [ws] popup shown"},
        {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\u0000esc\\u001b[2Jdel\\u007f"},
        {"next\u0085line csi\u009b", "next\\u0085line csi\\u009b"},  // C1 controls
        {"\u00a0 \u0436 \\n \"q\" \u2028", "\u00a0 \u0436 \\n \"q\" \u2028"},  // not controls
        {"cut \xc2", "cut \xc2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(diag::format_line(system_clock::time_point(seconds(1)), "ws", c.message), "epoch 1.000 [ws] " + c.shown)
            << c.message;
    // The tag in brackets is escaped in the same way as the message.
    EXPECT_EQ(diag::format_line(system_clock::time_point(seconds(1)), "w\ns", "m"), "epoch 1.000 [w\\ns] m");
}

TEST(DiagLog, BeforeInitOnlyStandardError) {
    kktest::TempDir dir;
    testing::internal::CaptureStderr();
    diag::log("app", "started v3.0.5 (pid 1)");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(epoch \d+\.\d{3} \[app\] started v3\.0\.5 \(pid 1\)\n)"))) << err;
    // Without init there is no log path, and lines go to standard error alone.
    EXPECT_FALSE(diag::log_path());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DiagLog, InitWritesEveryLineToStandardErrorAndFile) {
    kktest::TempDir dir;
    // Neither folder level exists yet, so init has to create both.
    fs::path folder = dir / "nested/logs";
    testing::internal::CaptureStderr();
    diag::init(folder);
    diag::log_str("pkcs11", "scan: 1 token(s) in 3ms");
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(diag::log_path(), folder / "kavrelkey.log");
    std::string file = kktest::read_file(folder / "kavrelkey.log");
    // File and standard error receive identical bytes, including the "log opened" line that init
    // writes itself.
    EXPECT_EQ(file, err);
    std::regex expected("epoch \\d+\\.\\d{3} \\[diag\\] log opened: " + (folder / "kavrelkey.log").string() +
                        "\nepoch \\d+\\.\\d{3} \\[pkcs11\\] scan: 1 token\\(s\\) in 3ms\n");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
    EXPECT_EQ(fs::status(folder / "kavrelkey.log").permissions() & fs::perms::others_write, fs::perms::none);

    // A second init switches every later line to the new folder.
    diag::init(dir / "other");
    // The first file must keep its content after the switch, and the new one must receive the
    // line.
    diag::log("ws", "moved");
    EXPECT_EQ(kktest::read_file(folder / "kavrelkey.log"), file);
    EXPECT_NE(kktest::read_file(dir / "other/kavrelkey.log").find("[ws] moved"), std::string::npos);
}

TEST(DiagLog, InitWithUncreatableFolderStoresNothing) {
    kktest::TempDir dir;
    // A regular file stands where a parent folder would be needed, so creating the folder fails
    // even for root. Init must then leave the path unset and not claim that the log was opened.
    kktest::write_file(dir / "file", "not a folder");
    testing::internal::CaptureStderr();
    diag::init(dir / "file/logs");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(diag::log_path());
    EXPECT_EQ(err.find("log opened"), std::string::npos);
}

// The size is checked before a line is written and must exceed the limit: 1048576 bytes still take
// another line, 1048577 are moved to the .1 file first.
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
        // The file is filled after init, so the logger has to look at its current size when it
        // writes and cannot rely on what it saw on opening.
        kktest::write_file(log, std::string(c.size, 'x'));

        testing::internal::CaptureStderr();
        diag::log("pkcs11", "next line");
        std::string line = testing::internal::GetCapturedStderr();

        if (c.rotates) {
            // The previous .1 file is replaced, so one older generation is kept. The new log
            // starts with the line that caused the rotation and has no "log opened" line.
            EXPECT_EQ(fs::file_size(old), c.size);
            EXPECT_EQ(kktest::read_file(log), line);
        } else {
            EXPECT_EQ(kktest::read_file(old), "older generation\n");
            EXPECT_EQ(fs::file_size(log), c.size + line.size());
        }
    }
}

namespace {

mode_t mode_of(const fs::path& path) {
    // lstat describes a symbolic link itself and not its target. The mask drops the file type and
    // keeps the permission bits; 0 means the path could not be examined.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs a shell command as an unprivileged second account (root only); its exit status.
int as_other_account(const std::string& command) {
    // The command is placed between single quotes, so it must not contain any itself.
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' 2>/dev/null";
    int status = std::system(line.c_str());
    // std::system returns a wait status, from which the exit code has to be extracted. A process
    // ended by a signal gives -1, which differs from every exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(DiagLog, PrivateToTheUserSoAnotherAccountCannotReadIt) {
    kktest::TempDir dir;
    // The outer folder is opened to everyone, so a refusal further down is caused by the log
    // folder and not by its parent.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(dir / "logs");
    fs::permissions(dir / "logs", fs::perms(0755));  // left wider by an earlier version
    testing::internal::CaptureStderr();
    diag::init(dir / "logs");
    testing::internal::GetCapturedStderr();
    // Init has to tighten a folder that already exists, not just create new ones with the right
    // mode.
    EXPECT_EQ(mode_of(dir / "logs"), 0700u);
    EXPECT_EQ(mode_of(dir / "logs/kavrelkey.log"), 0600u);

    // The mode checks above run for every user; only the attempt to read as another account needs
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "the second account needs root to switch to";
    // This control run comes first because a setpriv that cannot start would also make cat fail,
    // and the last check would then pass for the wrong reason.
    ASSERT_EQ(as_other_account("true"), 0) << "setpriv cannot run here";
    EXPECT_NE(as_other_account("cat " + (dir / "logs/kavrelkey.log").string()), 0);
}

TEST(DiagLog, SymlinkOrFifoAtTheLogPathIsNotWrittenThrough) {
    kktest::TempDir dir;
    kktest::write_file(dir / "bashrc", "export A=1\n");
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "bashrc", dir / "linked/kavrelkey.log");
    fs::create_directories(dir / "fifo");
    // A write to a FIFO goes to whoever reads it, and opening one for writing can block until a
    // reader appears. The log must therefore refuse anything but a regular file at its path.
    ASSERT_EQ(::mkfifo((dir / "fifo/kavrelkey.log").c_str(), 0600), 0);
    // A reader on the FIFO, so that a write through it would arrive here.
    int reader = ::open((dir / "fifo/kavrelkey.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    testing::internal::CaptureStderr();
    diag::init(dir / "linked");
    diag::log("app", "through the link?");
    diag::init(dir / "fifo");
    diag::log("app", "through the fifo?");
    testing::internal::GetCapturedStderr();

    // The link target is unchanged, so init and log neither appended to it nor truncated it.
    EXPECT_EQ(kktest::read_file(dir / "bashrc"), "export A=1\n");
    char buf[64];
    // read returns 0 when no writer has the FIFO open and -1 when one has but sent nothing. Both
    // mean that no log line arrived; a positive count would be a leak.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
}

// The lost generation is a race: a few rounds make it show reliably without the lock.
TEST(DiagLog, ConcurrentRotationKeepsAWholeOlderGeneration) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        kktest::TempDir dir;
        const std::string filler(200, 'x');
        // 8 writers with 1500 lines of 200 filler characters make 2,400,000 bytes even without the
        // line prefixes, more than twice the rotation limit.
        constexpr int kWriters = 8, kLines = 1500;  // about 2.4 MB: rotates at least once
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            // Separate processes are used because a lock inside one process would not protect
            // writers in another. Each child opens the log for itself and leaves through _exit,
            // which skips destructors, so it does not clean up the folder its siblings still write
            // to.
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The children's lines also go to standard error, which would flood the test
                // output.
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDERR_FILENO);
                diag::init(dir.path());
                for (int i = 0; i < kLines; ++i) diag::log("app", "w" + std::to_string(w) + " " + filler);
                ::_exit(0);
            }
            writers.push_back(pid);
        }
        // Waiting for every writer first ensures that the files no longer change while they are
        // examined.
        for (pid_t pid : writers) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        ASSERT_TRUE(fs::exists(dir / "kavrelkey.log.1"));
        // A log is moved only above the limit, so the older generation must be larger than 1 MiB.
        // If two writers rotated in succession, the second would replace the full file with a
        // nearly empty one, and this check would fail.
        EXPECT_GT(fs::file_size(dir / "kavrelkey.log.1"), 1024u * 1024u);
        // Each line must be complete: a filler line with exactly 200 characters or a "log opened"
        // line. Lines mixed or cut by concurrent writes match neither form.
        const std::regex whole(R"(epoch \d+\.\d{3} \[(app|diag)\] (w\d x{200}|log opened: .*))");
        for (const char* name : {"kavrelkey.log", "kavrelkey.log.1"}) {
            std::istringstream lines(kktest::read_file(dir / name));
            std::string line;
            int count = 0;
            while (std::getline(lines, line)) {
                ++count;
                ASSERT_TRUE(std::regex_match(line, whole)) << name << ": " << line.substr(0, 80);
            }
            // An empty file would pass the loop without a single check, so at least one line is
            // required.
            EXPECT_GT(count, 0) << name;
        }
    }
}
