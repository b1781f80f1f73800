/*
 * Checks start-up from the outside and from within. Tests that need two instances run the probe
 * program as child processes, each with a bare environment and its own log, and judge them by
 * output, exit status and elapsed time. The others call the run:: and autostart:: functions
 * directly, with shortened pauses or an injected bind call where retries would be slow. Temporary
 * folders stand in for the home, so what ties two probes together is the HOME or the port they are
 * given. The in-process path tests set environment variables of the test process itself, while
 * probes get theirs from probe_env.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "startup/autostart.hpp"
#include "startup/data_folder.hpp"
#include "startup/port_error.hpp"
#include "startup/startup.hpp"
#include "util/files.hpp"
#include "child_process.hpp"
#include "loopback.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Child = kktest::ChildProcess;

// Callers compare the whole returned text with "main\n", so an extra line, such as a bind error
// printed before it, fails them too.
std::string probe_output_until(const Child& child, const std::string& text) {
    return child.output_with(text, 5000ms);
}

using kktest::free_port;

// One attempt, so a taken port is reported at once instead of being retried. The reservation is a
// temporary that ends with the return statement; nothing is handed to the caller.
bool can_bind(std::uint16_t port) {
    run::PortOptions options;
    options.port = port;
    options.attempts = 1;
    std::ostringstream sink;
    return run::reserve_port(options, sink).has_value();
}

// FD_CLOEXEC belongs to the descriptor and is read with F_GETFD; F_GETFL returns the file status
// flags and would not show it.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Without a home, HOME is left out altogether rather than set to an empty string. XDG_DATA_HOME is
// not passed in either case.
std::vector<std::string> probe_env(const std::optional<fs::path>& home) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    if (home) env.push_back("HOME=" + home->string());
    return env;
}

// ---- single-instance lock ------------------------------------------------

TEST(InstanceLock, TwoProcessesRacingExactlyOneRunsTheOtherLeavesAfterTenAttempts) {
    // Both probes share one home and so compete for one lock, but each asks for its own free port,
    // so a port conflict is not what sends one away.
    kktest::TempDir home;
    auto env = probe_env(home.path());
    Child a({KK_STARTUP_PROBE, std::to_string(free_port()), "6000"}, env, home / "a.log");
    Child b({KK_STARTUP_PROBE, std::to_string(free_port()), "6000"}, env, home / "b.log");

    // The loser gives up after 10 attempts with 9 pauses of 300 ms, while the
    // winner still runs.
    Child* first_done = nullptr;
    // Either child may lose, so both logs are watched, for at least 400 x 10 ms = 4 s, longer than
    // the loser's 2.7 s of pauses. Should both print the line in the same round, b is kept as the
    // loser and the check for "main" on a then fails.
    for (int i = 0; i < 400 && !first_done; ++i) {
        if (a.output().find(run::kAnotherInstanceLine) != std::string::npos) first_done = &a;
        if (b.output().find(run::kAnotherInstanceLine) != std::string::npos) first_done = &b;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(first_done, nullptr) << a.output() << b.output();
    Child& loser = *first_done;
    Child& winner = first_done == &a ? b : a;
    EXPECT_EQ(loser.wait(), 0);
    EXPECT_EQ(loser.output(), std::string(run::kAnotherInstanceLine) + "\n");
    // Nine pauses of 300 ms give the 2700 ms floor; the 1.8 s above it allows for process start
    // and a busy machine.
    EXPECT_GE(loser.elapsed(), 2700ms);
    EXPECT_LT(loser.elapsed(), 4500ms);
    EXPECT_EQ(probe_output_until(winner, "main"), "main\n");
    EXPECT_TRUE(fs::exists(home / ".local/share/kk.test.probe/instance.lock"));
}

TEST(InstanceLock, LockLeftByAnEndedProcessDoesNotBlock) {
    kktest::TempDir home;
    auto env = probe_env(home.path());
    {
        // Held for a minute so that it cannot end by itself before the kill.
        Child holder({KK_STARTUP_PROBE, std::to_string(free_port()), "60000"}, env, home / "1.log");
        ASSERT_EQ(probe_output_until(holder, "main"), "main\n");
        holder.kill_now();  // no clean-up: the file stays behind
    }
    // The file must still exist, or the next launch would prove nothing about leftovers. What
    // counts is the lock held on an open file, which the kernel drops when the process dies.
    ASSERT_TRUE(fs::exists(home / ".local/share/kk.test.probe/instance.lock"));
    Child next({KK_STARTUP_PROBE, std::to_string(free_port()), "0"}, env, home / "2.log");
    EXPECT_EQ(next.wait(), 0);
    EXPECT_EQ(next.output(), "main\n");
    // Below the 2.7 s that a full round of retries takes, so a launch that went through all its
    // pauses fails here.
    EXPECT_LT(next.elapsed(), 1500ms);
}

TEST(InstanceLock, WithoutHomeTwoInstancesRunAndTheLaterMeetsTheTakenPort) {
    kktest::TempDir dir;
    // Both get the same port: with no home there is no lock to separate them, and the port
    // decides.
    std::string port = std::to_string(free_port());
    Child first({KK_STARTUP_PROBE, port, "8000"}, probe_env(std::nullopt), dir / "1.log");
    ASSERT_EQ(probe_output_until(first, "main"), "main\n");
    Child second({KK_STARTUP_PROBE, port, "0"}, probe_env(std::nullopt), dir / "2.log");
    EXPECT_EQ(second.wait(), 0);
    // Standard error and standard output share the log, and the bind line is written before the
    // outcome. The height is a double, but 440.0 streams as "440".
    EXPECT_EQ(second.output(), "[WS] bind " + port + " failed: Address already in use\nport-error in_use 440\n");
    // The delay comes from retrying the port here, not the lock: nine pauses of 300 ms again.
    EXPECT_GE(second.elapsed(), 2700ms);
    // No lock file in the account's home either.
    const passwd* account = ::getpwuid(::getuid());
    // The account database gives the home regardless of HOME, which shows whether the program fell
    // back to it.
    ASSERT_NE(account, nullptr);
    EXPECT_FALSE(fs::exists(fs::path(account->pw_dir) / ".local/share/kk.test.probe"));
}

TEST(InstanceLock, InProcessOutcomes) {
    kktest::TempDir dir;
    // Neither "data" nor "id" exists yet, so winning the lock also shows that missing parent
    // folders are made.
    const fs::path lock = dir / "data" / "id" / "instance.lock";
    run::LockOptions quick{3, 50ms};

    auto won = run::take_instance_lock(lock, quick);
    EXPECT_EQ(won.state, run::LockState::Won);
    ASSERT_TRUE(won.lock.has_value());

    // The lock belongs to the open file: a second open of it is refused on
    // every attempt, pauses between them only.
    auto start = Clock::now();
    auto other = run::take_instance_lock(lock, quick);
    EXPECT_EQ(other.state, run::LockState::OtherInstance);
    // Three attempts have two pauses between them, 2 x 50 ms = 100 ms. The upper bound catches a
    // call that ignores the options and uses the default timing.
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_LT(Clock::now() - start, 400ms);

    // Dropping the holder must free the lock within the same process; the next call then wins
    // although the file is already there.
    won.lock.reset();
    EXPECT_EQ(run::take_instance_lock(lock, quick).state, run::LockState::Won);

    // No lock can be set up: go on without one.
    kktest::write_file(dir / "plain-file", "");
    // A regular file stands where a folder is needed, so the path cannot be created even by root.
    // That is Failed, whereas having no path at all, below, is Skipped; decide_startup treats the
    // two differently when the port is taken as well.
    EXPECT_EQ(run::take_instance_lock(dir / "plain-file" / "x" / "instance.lock", quick).state,
              run::LockState::Failed);
    EXPECT_EQ(run::take_instance_lock(std::nullopt, quick).state, run::LockState::Skipped);
}

// Runs a shell command as an unprivileged second account (root only); its exit status.
int as_other_account(const std::string& command) {
    // The command is wrapped in single quotes, so it must not contain one itself.
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' 2>/dev/null";
    int status = std::system(line.c_str());
    // -1 means the shell did not exit normally. A setpriv that cannot run also gives a non-zero
    // status, which is why callers try "true" first.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses lstat, so a symlink is not followed, and strips the file type bits. A missing path gives 0,
// which matches none of the modes expected here.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(InstanceLock, PrivateToTheUserSoAnotherAccountCannotHoldIt) {
    kktest::TempDir home;
    // Opened up so that the second account can get as far as the data folder; its refusal below
    // must come from the modes under test, not from the home.
    fs::permissions(home.path(), fs::perms(0755));
    // Left by an earlier version: a readable folder and lock file.
    const fs::path data = home / ".local/share/kk.test.probe";
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0755));
    kktest::write_file(data / "instance.lock", "");
    fs::permissions(data / "instance.lock", fs::perms(0644));

    Child first({KK_STARTUP_PROBE, std::to_string(free_port()), "0"}, probe_env(home.path()), home / "1.log");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(first.output(), "main\n");
    // Existing modes are tightened, not just those of newly made files: 0755 becomes 0700 and 0644
    // becomes 0600.
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "instance.lock"), 0600u);

    if (::geteuid() != 0) GTEST_SKIP() << "the second account needs root to switch to";
    // Must succeed first; otherwise the failures expected below could come from setpriv instead of
    // from the file modes.
    ASSERT_EQ(as_other_account("true"), 0) << "setpriv cannot run here";
    // The probe has already ended and its lock is free, so a failure here is not a matter of a
    // busy lock.
    EXPECT_NE(as_other_account("flock -n " + (data / "instance.lock").string() + " true"), 0);
    EXPECT_NE(as_other_account("ls " + data.string()), 0);
}

TEST(InstanceLock, FifoOrSymlinkAtTheLockPathNeitherHangsNorIsFollowed) {
    kktest::TempDir dir;
    run::LockOptions quick{3, 50ms};
    const fs::path fifo_dir = dir / "fifo";
    fs::create_directories(fifo_dir);
    // Opening a FIFO can block until someone opens the other end, so a plain open of the lock path
    // could hang the launch for good.
    ASSERT_EQ(::mkfifo((fifo_dir / "instance.lock").c_str(), 0600), 0);
    EXPECT_EQ(run::take_instance_lock(fifo_dir / "instance.lock", quick).state, run::LockState::Failed);

    const fs::path link_dir = dir / "link";
    fs::create_directories(link_dir);
    // The link points at nothing. An open that followed it and created the file would leave
    // "target" behind, which the last check looks for.
    fs::create_symlink(dir / "target", link_dir / "instance.lock");
    EXPECT_EQ(run::take_instance_lock(link_dir / "instance.lock", quick).state, run::LockState::Failed);
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(InstanceLock, ALockThatCannotBeMadeNeverShowsThePortErrorWindow) {
    kktest::TempDir home;
    const fs::path data = home / ".local/share/kk.test.probe";
    fs::create_directories(data);
    // The FIFO makes the lock fail while the home itself is usable, unlike the test without HOME,
    // where the lock is skipped and the port error is shown.
    ASSERT_EQ(::mkfifo((data / "instance.lock").c_str(), 0600), 0);
    auto port = free_port();
    run::PortOptions hold;
    hold.port = port;
    std::ostringstream sink;
    // Kept in this scope until the test ends, so the port stays taken while the probe runs.
    auto held = run::reserve_port(hold, sink);
    ASSERT_TRUE(held.has_value());

    Child probe({KK_STARTUP_PROBE, std::to_string(port), "0"}, probe_env(home.path()), home / "1.log");
    // Status 1 is the probe's NoLockNoPort result. The exact output below also proves that no
    // "port-error" line was printed.
    EXPECT_EQ(probe.wait(), 1);
    EXPECT_EQ(probe.output(), "[WS] bind " + std::to_string(port) + " failed: Address already in use\n" +
                                  run::kNoLockNoPortLine + "\n");
}

TEST(InstanceLock, PathFollowsHomeAndIsNoneWithoutIt) {
    ::setenv("HOME", "/home/someone", 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(run::instance_lock_path("mn.kavrel.kavrelkey"),
              fs::path("/home/someone/.local/share/mn.kavrel.kavrelkey/instance.lock"));
    ::unsetenv("HOME");
    ::setenv("XDG_DATA_HOME", "/data", 1);
    // XDG_DATA_HOME is set but HOME is not: the variable must not serve as a substitute for the
    // home.
    EXPECT_EQ(run::instance_lock_path("mn.kavrel.kavrelkey"), std::nullopt);
}

TEST(InstanceLock, LaunchWhileTheFirstIsEndingTakesTheLock) {
    kktest::TempDir home;
    auto env = probe_env(home.path());
    // Ends after about 1 s, well within the second launch's 2.7 s of pauses. With tries at roughly
    // 0, 300, 600, 900 and 1200 ms, the second should win around the fifth.
    Child first({KK_STARTUP_PROBE, std::to_string(free_port()), "1000"}, env, home / "1.log");
    ASSERT_EQ(probe_output_until(first, "main"), "main\n");
    Child second({KK_STARTUP_PROBE, std::to_string(free_port()), "0"}, env, home / "2.log");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.output(), "main\n");
    EXPECT_EQ(first.wait(), 0);
}

// ---- reopen channel -------------------------------------------------------

// Counts the requests a listener has taken, for the test to wait on.
class Reopens {
public:
    // The returned function points at this object, so the object must outlive the listener that
    // calls it. The tests declare it before the listener, which makes it go last.
    std::function<void()> hook() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits until `n` requests have arrived; the count then.
    int wait_for(int n) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so a request that has already arrived is not
        // missed. After 30 s the count is returned even if it is below `n`, and the caller has to
        // compare it.
        changed_.wait_for(lock, 30s, [&] { return count_ >= n; });
        return count_;
    }

private:
    // Guards count_, which the listener's side raises while the test reads it.
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

sockaddr_un unix_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is never written, so the name stays
    // terminated. Paths have to fit in what remains.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A socket bound at `path`; listening with the smallest backlog when asked,
// else closed at once so only its file is left, as after a crash.
int bound_socket(const fs::path& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = unix_address(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        // With backlog 0 Linux still queues one connection; later ones find the queue full, and a
        // blocking connect would wait. The caller owns the returned descriptor and closes it.
        EXPECT_EQ(::listen(fd, 0), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}

// Connects, sends `text` as-is (empty: sends nothing) and waits until the
// listener hangs up, which it does once it has dealt with the request.
void send_raw(const fs::path& path, const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = unix_address(path);
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!text.empty()) {
        // The listener may already have hung up; MSG_NOSIGNAL turns that into an error here
        // instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    ::shutdown(fd, SHUT_WR);
    char byte;
    // Blocks until the listener closes its end, so callers may read the count straight afterwards
    // without waiting for it.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
}

TEST(ReopenChannel, RequestReachesTheRunningInstanceOverALeftoverSocket) {
    kktest::TempDir dir;
    const fs::path path = run::reopen_socket_path(dir / "instance.lock");
    bound_socket(path, false);  // left by a crashed instance
    // The socket file exists but nobody listens, so connecting is refused and no request counts as
    // sent.
    EXPECT_FALSE(run::ask_to_reopen(path));

    Reopens seen;
    auto listener = run::ReopenListener::open(path, seen.hook());
    // Binding to a path that already exists fails, so opening successfully here means the leftover
    // file was dealt with first.
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(run::ask_to_reopen(path));
    // Sending returns before the listener has necessarily run the hook, hence the wait instead of
    // a plain count.
    EXPECT_EQ(seen.wait_for(1), 1);

    // Anything but the exact request is ignored.
    for (const std::string text : {"", "open\n", "reopen", "reopen\nmore"}) {
        send_raw(path, text);
        EXPECT_EQ(seen.count(), 1) << text;
    }
    // The exact request still gets through after the malformed ones, so none of them stopped the
    // listener.
    send_raw(path, std::string(run::kReopenRequest));
    EXPECT_EQ(seen.count(), 2);
}

// No instance behind the socket, or one that never answers: the second launch
// goes on at once.
TEST(ReopenChannel, NothingAtTheOtherEndHoldsTheLaunchUp) {
    kktest::TempDir dir;
    struct Case { const char* name; std::function<void(const fs::path&)> make; };
    // Keeps the listening descriptors open while the requests are made; once closed, the case
    // would turn into "no listener".
    std::vector<int> stuck;
    std::vector<Case> cases{
        {"no socket", [](const fs::path&) {}},
        {"socket left with no listener", [](const fs::path& p) { bound_socket(p, false); }},
        {"regular file", [](const fs::path& p) { kktest::write_file(p, ""); }},
        {"listener that never accepts", [&](const fs::path& p) { stuck.push_back(bound_socket(p, true)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name / run::kReopenSocketName;
        fs::create_directories(path.parent_path());
        c.make(path);
        // Past its backlog, too.
        const auto start = Clock::now();
        // On the never-accepting listener the first request fits in the queue and the later ones
        // meet a full one. The 1 s limit covers all five together.
        for (int i = 0; i < 5; ++i) (void)run::ask_to_reopen(path);
        EXPECT_LT(Clock::now() - start, 1s);
    }
    for (int fd : stuck) ::close(fd);

    Child first({KK_STARTUP_PROBE, std::to_string(free_port()), "30000"}, probe_env(dir.path()), dir / "1.log");
    ASSERT_EQ(probe_output_until(first, "main"), "main\n");
    const fs::path path = dir / ".local/share/kk.test.probe" / run::kReopenSocketName;
    // Plays an instance that holds the lock but does not answer. The bind would fail if a file
    // were already at this path.
    int never_accepts = bound_socket(path, true);
    Child second({KK_STARTUP_PROBE, std::to_string(free_port()), "0"}, probe_env(dir.path()), dir / "2.log");
    int status = -1;
    // A bounded wait, so that a launch stuck on the request fails the test instead of hanging it.
    ASSERT_TRUE(second.wait_for(30s, status)) << "the second launch hangs";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(second.output(), std::string(run::kAnotherInstanceLine) + "\n");
    // Ten lock attempts take 2.7 s; the request adds next to nothing.
    EXPECT_LT(second.elapsed(), 2700ms + 3s);
    ::close(never_accepts);
}

TEST(ReopenChannel, AnotherAccountCannotAskForIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the second account needs root to switch to";
    kktest::TempDir home;
    // Lets the other account reach the data folder, so that the folder's own mode is what stops it
    // in the first try.
    fs::permissions(home.path(), fs::perms(0755));
    const fs::path data = home / "data";
    ASSERT_TRUE(util::make_private_dir(data));
    const fs::path path = data / run::kReopenSocketName;
    Reopens seen;
    auto listener = run::ReopenListener::open(path, seen.hook());
    ASSERT_TRUE(listener) << listener.error();

    const std::string ask = std::string(KK_STARTUP_PROBE) + " reopen " + path.string();
    ASSERT_EQ(as_other_account("true"), 0) << "setpriv cannot run here";
    EXPECT_EQ(as_other_account(ask), 1);  // the private folder keeps it out
    // Even with the folder and socket opened up, its account is turned away
    // (the listener may hang up before the request is even sent).
    fs::permissions(data, fs::perms(0711));
    // 0711 lets others pass through the folder without listing it, and 0666 gives them the write
    // permission that connecting to a socket needs on Linux. File modes then no longer keep the
    // account out.
    fs::permissions(path, fs::perms(0666));
    const int other = as_other_account(ask);
    // Both are valid endings, depending on when the listener hangs up; another status would mean
    // the probe did not run. The count below is the real proof.
    EXPECT_TRUE(other == 0 || other == 1) << other;
    // Requests are dealt with in order: once ours is done, so is the other.
    send_raw(path, std::string(run::kReopenRequest));
    // Exactly one: 2 would mean the other account was served, 0 that our own request was lost as
    // well.
    EXPECT_EQ(seen.count(), 1) << "the other account's request was taken";
}

TEST(ContextThread, BuildsOnItsOwnLargeStackAndAFailureEnds101) {
    // A 10 MiB frame would overflow a default 8 MiB thread stack.
    auto deep = run::run_on_own_thread(
        [] {
            // volatile keeps the array from being optimised away, and writing both ends touches
            // the full 10 MiB. The bytes add up to 1 + 2 = 3, the value expected below.
            volatile char frame[10 << 20];
            frame[0] = 1;
            frame[sizeof frame - 1] = 2;
            return frame[0] + frame[sizeof frame - 1];
        },
        16 << 20);
    ASSERT_TRUE(deep);
    EXPECT_EQ(*deep, 3);
    // EXPECT_EXIT runs the statement in a child process, so exit status 101 does not end the
    // tests; the text is matched against the child's standard error.
    EXPECT_EXIT(run::run_on_own_thread([]() -> int { throw std::runtime_error("no context"); }),
                testing::ExitedWithCode(101), "building the generated application context failed during creation");
}

// ---- port reservation ----------------------------------------------------

struct BindCase {
    const char* name;
    std::vector<int> errors;  // errno per attempt; 0 binds for real
    int attempts;             // bind calls expected
    const char* outcome;      // "listener", "in_use" or "reserved"
    const char* line;         // expected standard-error text ("{}" = port)
    int pauses;               // pauses expected between attempts
};

// GoogleTest finds this by argument type and prints the case name in failures instead of the raw
// bytes of the structure.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class PortReservation : public testing::TestWithParam<BindCase> {};

TEST_P(PortReservation, RetriesAndTellsInUseFromReserved) {
    const auto& c = GetParam();
    std::deque<int> errors(c.errors.begin(), c.errors.end());
    int calls = 0;
    run::PortOptions options;
    // A truly free port, because a 0 in the list goes through to the real bind.
    options.port = free_port();
    options.pause = 40ms;
    options.bind = [&](int fd, const sockaddr* addr, socklen_t len) {
        ++calls;
        // Once the list is used up, further attempts see a taken port. An empty list therefore
        // means held throughout: ten times EADDRINUSE.
        int e = errors.empty() ? EADDRINUSE : errors.front();
        if (!errors.empty()) errors.pop_front();
        if (e == 0) return ::bind(fd, addr, len);
        // Follows bind's own contract, -1 with errno set, and sets it last so that no other call
        // can change it before the caller reads it.
        errno = e;
        return -1;
    };
    std::ostringstream err;
    auto start = Clock::now();
    auto result = run::reserve_port(options, err);
    auto elapsed = Clock::now() - start;

    EXPECT_EQ(calls, c.attempts);
    // With ten attempts, nine pauses of 40 ms give at least 360 ms and less than 610 ms. The
    // number of attempts is left at its default, so these cases check that too.
    EXPECT_GE(elapsed, c.pauses * 40ms);
    EXPECT_LT(elapsed, c.pauses * 40ms + 250ms);
    std::string line = c.line;
    if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, std::to_string(options.port));
    // The whole text is compared: retries that end in success print nothing, and a failure prints
    // one line, not one per attempt.
    EXPECT_EQ(err.str(), line);
    if (std::string(c.outcome) == "listener") {
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(close_on_exec(result->fd()));
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.outcome);
    }
}

// EACCES ends the retries at once: after EADDRINUSE and EADDRNOTAVAIL it comes third, giving 3
// calls and 2 pauses. Other errors are retried to the end and reported as in_use, but the line
// still carries the text of the actual error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortReservation,
    testing::Values(
        BindCase{"FreeAtOnce", {0}, 1, "listener", "", 0},
        BindCase{"FreedDuringRetries", {EADDRINUSE, EADDRINUSE, 0}, 3, "listener", "", 2},
        BindCase{"HeldThroughout", {}, 10, "in_use", "[WS] bind {} failed: Address already in use\n", 9},
        BindCase{"ReservedAtOnce", {EACCES}, 1, "reserved", "[WS] bind {} refused as reserved: Permission denied\n", 0},
        BindCase{"ReservedAfterInUse", {EADDRINUSE, EADDRNOTAVAIL, EACCES}, 3, "reserved",
                 "[WS] bind {} refused as reserved: Permission denied\n", 2},
        BindCase{"OtherErrorCountsAsInUse", {EADDRNOTAVAIL, EADDRNOTAVAIL, EADDRNOTAVAIL, EADDRNOTAVAIL,
                                              EADDRNOTAVAIL, EADDRNOTAVAIL, EADDRNOTAVAIL, EADDRNOTAVAIL,
                                              EADDRNOTAVAIL, EADDRNOTAVAIL},
                 10, "in_use", "[WS] bind {} failed: Cannot assign requested address\n", 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortReservationPeers, PortHeldByAnotherListenerIsInUse) {
    run::PortOptions options;
    options.port = free_port();
    std::ostringstream sink;
    // Stays in scope while the second reservation runs, so the conflict comes from the kernel and
    // not from an injected error.
    auto holder = run::reserve_port(options, sink);
    ASSERT_TRUE(holder);
    options.attempts = 3;
    options.pause = 10ms;
    std::ostringstream err;
    auto second = run::reserve_port(options, err);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, "in_use");
    EXPECT_EQ(err.str(), "[WS] bind " + std::to_string(options.port) + " failed: Address already in use\n");
}

TEST(PortReservationPeers, PrivilegedPortIsReservedForAnOrdinaryUser) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may bind any port; the injected EACCES cases cover this";
    run::PortOptions options;
    // Linux by default refuses ports below 1024 to ordinary users with EACCES, so this checks the
    // real answer behind the injected cases.
    options.port = 80;
    std::ostringstream err;
    auto result = run::reserve_port(options, err);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "reserved");
    EXPECT_EQ(err.str(), "[WS] bind 80 refused as reserved: Permission denied\n");
}

// Programs we start must not inherit the listener or a connection: after we
// quit, the port is free again even while they still run.
TEST(PortReservationPeers, StartedProgramsDoNotKeepThePort) {
    using boost::asio::ip::tcp;
    run::PortOptions options;
    options.port = free_port();
    std::ostringstream sink;
    auto listener = run::reserve_port(options, sink);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(close_on_exec(listener->fd()));

    boost::asio::io_context io;
    // release() hands the descriptor to the acceptor, whose close() further down is what gives up
    // the port.
    tcp::acceptor acceptor(io, tcp::v4(), listener->release());
    acceptor.non_blocking(true);
    std::optional<tcp::socket> accepted;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto s = co_await run::accept_close_on_exec(acceptor);
            if (s) accepted.emplace(std::move(*s));
        },
        boost::asio::detached);
    tcp::socket client(io);
    // This blocking connect succeeds before anything accepts, because the kernel completes it
    // through the listening queue. The coroutine then runs inside io.run(), which returns once the
    // accept is done.
    client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), options.port));
    io.run();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(close_on_exec(accepted->native_handle()));

    kktest::TempDir dir;
    // Started while the listener and both ends of the connection are open, so it would inherit any
    // of them not marked close-on-exec.
    Child program({"/bin/sleep", "30"}, {}, dir / "sleep.log");
    std::this_thread::sleep_for(200ms);  // past its exec
    // The accepted side closes first, so its end of the connection, on the reserved port, is the
    // one left in TIME_WAIT. The final check thus also needs reserve_port to bind despite that,
    // while sleep is still running.
    accepted->close();
    client.close();
    acceptor.close();
    EXPECT_TRUE(can_bind(options.port));
}

// ---- port-error page data and message box --------------------------------

TEST(PortError, ValuesScriptAndMessageBoxPerKind) {
    auto in_use = run::port_error_values(false);
    EXPECT_EQ(in_use.kind, "in_use");
    EXPECT_EQ(in_use.height, 440.0);
    EXPECT_FALSE(in_use.reserved);
    auto reserved = run::port_error_values(true);
    EXPECT_EQ(reserved.kind, "reserved");
    EXPECT_EQ(reserved.height, 645.0);
    EXPECT_TRUE(reserved.reserved);

    EXPECT_EQ(run::port_error_script("in_use", 59001), R"(window.__KAVREL_PORT_ERROR__ = { kind: "in_use", port: 59001 };)");
    EXPECT_EQ(run::port_error_script("reserved", 59001),
              R"(window.__KAVREL_PORT_ERROR__ = { kind: "reserved", port: 59001 };)");

    auto busy = run::port_error_dialog_text(false, 59001);
    EXPECT_EQ(busy.title, "Порт ашиглагдаж байна");
    EXPECT_EQ(busy.message,
              "59001 портыг өөр програм ашиглаж байна.\nТухайн програмыг хаагаад энэ програмыг дахин нээнэ үү.");
    auto kept = run::port_error_dialog_text(true, 59001);
    EXPECT_EQ(kept.title, "Портыг Linux нөөцөлсөн байна");
    EXPECT_TRUE(kept.message.starts_with("59001 портыг"));
    // The port opens the message at position 0, so searching from 1 finds its second mention; both
    // places must have been filled in.
    auto second = kept.message.find("59001", 1);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(kept.message.find("{}"), std::string::npos);
}

// ---- start at login ------------------------------------------------------

TEST(Autostart, EntryStartsTheProgramMinimizedThroughTheDesktopLauncher) {
    kktest::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // A program path with characters that need quoting in an Exec line.
    fs::path program = dir / "my apps $x" / "kavrel\"key";
    fs::create_directories(program.parent_path());
    // The program is a script that writes its arguments one per line to "args", so the file shows
    // exactly how it was started.
    kktest::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all);

    EXPECT_FALSE(autostart::is_enabled("kk.test.app"));
    ASSERT_TRUE(autostart::enable({"kk.test.app", "KavrelKey", program, {"--minimized"}}));
    // XDG_CONFIG_HOME, set above, keeps the entry inside the temporary folder instead of the real
    // user's autostart folder.
    fs::path entry = dir / "config" / "autostart" / "kk.test.app.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(autostart::is_enabled("kk.test.app"));
    auto text = kktest::read_file(entry);
    // The newlines on both sides make this match a complete Exec line, not part of a longer one.
    EXPECT_NE(text.find("\nExec=" + autostart::exec_line(program, {"--minimized"}) + "\n"), std::string::npos);

    // GLib's launcher reads the entry as a session would at login.
    kktest::run_ok({"gio", "launch", entry.string()});
    // The launcher need not wait for the program it starts, so the file is polled for, up to about
    // 2 s.
    for (int i = 0; i < 100 && !fs::exists(dir / "args"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kktest::read_file(dir / "args"), "--minimized\n");

    ASSERT_TRUE(autostart::disable("kk.test.app"));
    EXPECT_FALSE(autostart::is_enabled("kk.test.app"));
    EXPECT_TRUE(autostart::disable("kk.test.app"));  // already gone is fine
}

TEST(Autostart, ExecLineOfAPlainPath) {
    EXPECT_EQ(autostart::exec_line("/opt/kavrelkey/kavrelkey", {"--minimized"}), "/opt/kavrelkey/kavrelkey --minimized");
    // A single % starts a field code in an Exec line, so a literal one is doubled. With no
    // arguments, no trailing space is added.
    EXPECT_EQ(autostart::exec_line("/opt/50%/k", {}), "/opt/50%%/k");
}

// Which data folders are used: this user's own that no one else may write;
// a missing one is made private first.
TEST(DataFolder, OnlyAFolderOfThisUserThatOthersCannotWriteIsUsed) {
    kktest::TempDir dir;
    struct Case {
        const char* name;
        int mode;  // -1: no folder; -2: a regular file in its place
        bool used;
    } cases[] = {
        {"missing", -1, true},       {"private", 0700, true},       {"readable by others", 0755, true},
        {"group-writable", 0770, false}, {"writable by others", 0703, false}, {"writable by all", 0777, false},
        {"a file", -2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir / c.name;
        if (c.mode == -2) kktest::write_file(folder, "");
        if (c.mode >= 0) {
            std::filesystem::create_directory(folder);
            // Set with chmod because the umask would strip bits from a newly created folder, and
            // 0770 or 0777 might lose the very write bits being tested.
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        }
        auto checked = run::check_data_folder(folder);
        // Write access for group or others decides, not read access: 0755 has neither bit and
        // passes, 0770 has the group's and 0703 has the others', so both are refused.
        EXPECT_EQ(checked.has_value(), c.used);
        if (!c.used) {
            // The same refusal text is expected whether the folder is too open or is not a folder
            // at all.
            EXPECT_EQ(checked.error(), run::data_folder_refusal(folder));
        }
        if (c.mode == -1) {
            // The check itself created the missing folder, with exactly 0700.
            EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
        }
    }
    EXPECT_TRUE(run::check_data_folder(std::nullopt));  // no home: nothing to refuse
}

}  // namespace
