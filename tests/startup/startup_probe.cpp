// startup_probe <port> <hold-ms>: takes the instance lock and the port as the
// program does, prints what the process would become ("main", or
// "port-error <kind> <height>"), then holds lock and port for <hold-ms>.
// startup_probe reopen <socket>: sends a later launch's request to reopen;
// status 0 when it was sent.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "startup/startup.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (std::strcmp(argv[1], "reopen") == 0) return run::ask_to_reopen(argv[2]) ? 0 : 1;
    run::StartupOptions options;
    options.port.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    auto decision = run::decide_startup("kk.test.probe", options, std::cerr);
    if (std::holds_alternative<run::AnotherInstance>(decision)) return 0;
    if (std::holds_alternative<run::NoLockNoPort>(decision)) return 1;
    if (auto* failure = std::get_if<run::PortErrorStart>(&decision))
        std::cout << "port-error " << failure->values.kind << " " << failure->values.height << std::endl;
    else
        std::cout << "main" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
}
