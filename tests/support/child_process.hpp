#pragma once
// A program started in the background with an environment of its own, for
// tests that race processes or watch a running application. Its standard
// output and error go to a file that the test can read at any time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace kktest {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& log)
        : log_(log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        started_ = Clock::now();
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (pid_ > 0) kill_now();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // Waits for the end; the exit status, or 128 + the signal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        elapsed_ = Clock::now() - started_;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits up to `limit`; false when the process still runs.
    bool wait_for(std::chrono::milliseconds limit, int& status) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                elapsed_ = Clock::now() - started_;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void kill_now() {
        ::kill(pid_, SIGKILL);
        wait();
    }

    std::string output() const { return read_file(log_); }
    // The output once it holds `text`, or as it is after `limit`.
    std::string output_with(const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
        auto until = Clock::now() + limit;
        for (;;) {
            auto out = output();
            if (out.find(text) != std::string::npos || Clock::now() >= until) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    Clock::duration since_start() const { return Clock::now() - started_; }
    Clock::duration elapsed() const { return elapsed_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
    Clock::time_point started_;
    Clock::duration elapsed_{};
};

}  // namespace kktest
