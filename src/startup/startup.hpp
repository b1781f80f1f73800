#pragma once
// The display-free half of start-up: build the application context on a
// thread with a large stack, take the single-instance lock, reserve the
// WebSocket port, and say which application the process becomes.
#include <pthread.h>

#include <cstring>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "startup/instance_lock.hpp"
#include "startup/port_error.hpp"
#include "startup/port_reservation.hpp"
#include "startup/reopen_channel.hpp"
#include "util/result.hpp"

namespace run {

inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;
inline constexpr int kFatalStatus = 101;
inline constexpr const char* kNoLockNoPortLine =
    "[app] instance.lock could not be taken and the port is held; exiting";

// Prints that building the application context failed and exits with 101.
[[noreturn]] void fatal_context_failure();
// Prints `text` on standard error and exits with 101.
[[noreturn]] void fatal(const std::string& text);

// Runs `build` on a thread of its own with `stack_size` bytes of stack and
// returns its value. An error means the thread could not be started
// ("unable to create thread with 8MiB stack: ..."); `build` throwing ends the
// process with a line on standard error and status 101.
template <class Build>
auto run_on_own_thread(Build build, std::size_t stack_size = kContextStack)
    -> util::Result<decltype(build())> {
    using T = decltype(build());
    struct Job {
        Build build;
        std::optional<T> value;
        bool failed = false;
    } job{std::move(build), std::nullopt};
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            j->value.emplace(j->build());
        } catch (...) {
            j->failed = true;
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return util::fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (job.failed) fatal_context_failure();
    return std::move(*job.value);
}


struct StartupOptions {
    LockOptions lock;
    PortOptions port;
};

struct AnotherInstance {};
struct PortErrorStart {
    PortErrorValues values;
    std::uint16_t port;
};
struct MainStart {
    Listener listener;
    // Where this instance answers later launches; set only when it holds the lock.
    std::optional<std::filesystem::path> reopen_socket;
};
// The lock could not be made safely and the port is held: the holder may well
// be our own instance, so no port-error window tells the user otherwise.
struct NoLockNoPort {};
using StartupDecision = std::variant<AnotherInstance, PortErrorStart, MainStart, NoLockNoPort>;

// Lock first, then the port: a second launch while an instance runs ends at
// the lock, after asking that instance to show itself, and never meets the
// first instance's listener. A won lock is kept
// for the life of the process. Lines go to `err`.
StartupDecision decide_startup(const std::string& identifier, const StartupOptions& options, std::ostream& err);

}  // namespace run
