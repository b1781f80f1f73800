/*
 * Builds the command services and registers each entry of the command table with the shell. A call
 * goes from the shell to the entry's run function with the shared context, and its answer returns
 * through the shell's reply.
 */
#include "app/registry.hpp"

#include "shell/shell.hpp"

namespace run {

util::Result<std::unique_ptr<CommandServices>> register_commands(shell::Shell& shell, runtime::Runtime& rt,
                                                                 const config::InstallSettings& settings,
                                                                 std::shared_ptr<ws_server::WsState> bridge_state) {
    // Fails before anything is registered, so the shell is left without commands.
    auto services = ops::make_services(settings, rt.workers());
    if (!services) return util::fail(services.error());
    auto owned = std::make_unique<CommandServices>();
    owned->services = std::move(*services);
    owned->bridge_state = std::move(bridge_state);
    // Made after the members it is built from are in place; they sit on the heap, so returning the
    // owner doesn't move them.
    owned->context.reset(new commands::Context{owned->services, rt, *owned->bridge_state, owned->announcements,
                                                shell::open_uri});
    for (const auto& command : commands::command_table()) {
        // The handler keeps this raw pointer and a reference to the table entry, so both must
        // outlive the shell's calls.
        commands::Context* context = owned->context.get();
        shell.register_command(std::string(command.name), [context, &command](const shell::Invocation& call,
                                                                              shell::Reply reply) {
            command.run(*context, call.args, [reply](commands::Answer answer) { reply.send(std::move(answer)); });
        });
    }
    return owned;
}

}  // namespace run
