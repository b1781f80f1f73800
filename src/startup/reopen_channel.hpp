#pragma once
// A second launch stands for the user opening the application again: it asks
// the running instance, through a Unix socket beside "instance.lock" in the
// private data folder, to bring its main window forward.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "util/result.hpp"

namespace run {

inline constexpr const char* kReopenSocketName = "instance.sock";
// The whole request; anything else on the socket is ignored.
inline constexpr std::string_view kReopenRequest = "reopen\n";

// The socket that belongs to the instance holding `lock_path`.
std::filesystem::path reopen_socket_path(const std::filesystem::path& lock_path);

// The running instance's side: answers requests on a thread of its own until
// destroyed. `on_reopen` runs on that thread, once per request from a process
// of this user.
class ReopenListener {
public:
    // Only the holder of the instance lock may open it: it replaces whatever
    // a crashed instance left at `path`.
    static util::Result<std::unique_ptr<ReopenListener>> open(const std::filesystem::path& path,
                                                             std::function<void()> on_reopen);
    ~ReopenListener();
    ReopenListener(const ReopenListener&) = delete;
    ReopenListener& operator=(const ReopenListener&) = delete;

private:
    ReopenListener(int listen_fd, int stop_fd, std::function<void()> on_reopen);
    void serve();
    void answer(int connection);

    int listen_fd_;
    int stop_fd_;  // an eventfd that wakes the thread to end it
    std::function<void()> on_reopen_;
    std::thread thread_;
};

// The second launch's side: sends the request without ever waiting on the
// other end, so a stale socket or a stuck instance cannot hold the launch up.
// False when no instance listens.
bool ask_to_reopen(const std::filesystem::path& path);

}  // namespace run
