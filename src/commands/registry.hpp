#pragma once
// The application's own commands, each registered once: its name, whether it
// runs on the delivering thread or as a future on the runtime, its
// parameters, and its body. The shell hands every page call of one of these
// names to `invoke`.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "announce/application.hpp"
#include "commands/answer.hpp"
#include "commands/files.hpp"
#include "commands/sign.hpp"
#include "ops/services.hpp"
#include "runtime/runtime.hpp"
#include "ws_flows/state.hpp"

namespace commands {

// What the commands reach of the application; lives as long as it.
struct Context {
    ops::Services& services;
    runtime::Runtime& runtime;
    // The bridge's state, which the approval commands answer through.
    ws_server::WsState& ws_state;
    // Where the set-up puts the announcement service.
    announce::ApplicationService& announcements;
    UrlOpener open_url;       // the shell's opener
    SignedOutputs outputs{};  // sign_file's outputs not yet saved
};

// Receives a command's answer or error text, exactly once, on any thread.
using Respond = std::function<void(Answer)>;

struct Command {
    std::string_view name;
    bool synchronous;
    // Reads the arguments and does the work: a synchronous command answers
    // before it returns; an asynchronous one starts a future and returns.
    std::function<void(Context&, const nlohmann::json& args, Respond)> run;
};

const std::vector<Command>& command_table();

// Runs the command of that name (the whole name, byte for byte); false when
// there is none, and then nothing is answered.
bool invoke(Context& context, std::string_view name, const nlohmann::json& args, Respond respond);

}  // namespace commands
