/*
 * Turns two attempts, the instance lock and then the port, into one variant that tells the caller
 * how to go on. A failed lock does not end the start by itself: it counts again if the port fails
 * too, and otherwise just leaves the reopen socket unset. The fatal helpers end the process
 * instead of returning.
 */
#include "startup/startup.hpp"

#include <cstdlib>
#include <iostream>

#include "diag/log.hpp"

namespace run {

void fatal_context_failure() {
    diag::report("app", "building the generated application context failed during creation");
    // _Exit runs no destructors or atexit handlers, so the report has to come before it.
    std::_Exit(kFatalStatus);
}

void fatal(const std::string& text) {
    diag::report("app", text);
    std::_Exit(kFatalStatus);
}

StartupDecision decide_startup(const std::string& identifier, const StartupOptions& options, std::ostream& err) {
    const auto lock_path = instance_lock_path(identifier);
    auto lock = take_instance_lock(lock_path, options.lock);
    if (lock.state == LockState::OtherInstance) {
        (void)ask_to_reopen(reopen_socket_path(*lock_path));
        err << kAnotherInstanceLine << std::endl;
        return AnotherInstance{};
    }
    // Moved out before the port is tried, so the lock does not end with this function's local
    // result.
    if (lock.lock) store_instance_lock(std::move(*lock.lock));

    auto listener = reserve_port(options.port, err);
    if (!listener) {
        if (lock.state == LockState::Failed) {
            err << kNoLockNoPortLine << std::endl;
            return NoLockNoPort{};
        }
        return PortErrorStart{port_error_values(listener.error().reserved()), options.port.port};
    }
    std::optional<std::filesystem::path> reopen_socket;
    if (lock.state == LockState::Won) reopen_socket = reopen_socket_path(*lock_path);
    return MainStart{std::move(*listener), std::move(reopen_socket)};
}

}  // namespace run
