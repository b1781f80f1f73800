#pragma once
// Private desktop pieces for tests of the windowed program: an X server
// (Xvfb) and a session bus (dbus-daemon), each on an address it picks
// itself, so that parallel tests never meet. Each sets its variable
// (DISPLAY, DBUS_SESSION_BUS_ADDRESS) in this process for the peer programs
// the test runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kktest {

// Starts `argv` with its address written to fd 3; returns the address.
inline std::string spawn_with_address(std::vector<const char*> argv, pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    argv.push_back(nullptr);
    ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    return address;
}

class SpawnedServer {
public:
    SpawnedServer(const SpawnedServer&) = delete;
    SpawnedServer& operator=(const SpawnedServer&) = delete;
    ~SpawnedServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

protected:
    SpawnedServer() = default;
    pid_t pid_ = -1;
};

class XServer : public SpawnedServer {
public:
    // -noreset: by default the server starts over whenever its last client
    // leaves, and a program connecting just then (the tests' xdotool and
    // xwininfo come and go all the time) finds no display.
    XServer() {
        display_ = ":" + spawn_with_address({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                                             "tcp", "-noreset"},
                                            pid_);
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    const std::string& display() const { return display_; }

private:
    std::string display_;
};

class SessionBus : public SpawnedServer {
public:
    SessionBus() {
        address_ = spawn_with_address({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, pid_);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
};

// The environment the program runs in under these tests: a private home and
// runtime folder, the test's display and its own WebSocket port.
inline std::vector<std::string> program_env(const std::filesystem::path& home, const std::string& display,
                                            std::uint16_t port) {
    std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "DISPLAY=" + display,
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "KAVRELKEY_WS_PORT=" + std::to_string(port),
            "LIBGL_ALWAYS_SOFTWARE=1"};
}

}  // namespace kktest
