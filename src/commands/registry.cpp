#include "commands/registry.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.hpp"
#include "commands/files.hpp"
#include "commands/fonts.hpp"
#include "commands/pins.hpp"
#include "commands/tokens.hpp"
#include "commands/viewer.hpp"

namespace commands {
namespace {

template <class Body, class... P>
Answer read_and_run(std::string_view name, const nlohmann::json& args, Body& body, Context& c, const P&... params) {
    auto values = read_args(name, args, params...);
    if (!values) return util::fail(values.error());
    return std::apply([&](auto&... v) -> Answer { return body(c, std::move(v)...); }, *values);
}

// Runs on the delivering thread and answers before returning.
template <class Body, class... P>
Command sync(std::string_view name, Body body, P... params) {
    return {name, true, [=](Context& c, const nlohmann::json& args, Respond respond) mutable {
                respond(read_and_run(name, args, body, c, params...));
            }};
}

// Starts a future on the runtime that reads the arguments there, then
// awaits `body` (a coroutine giving the Answer).
template <class Body, class... P>
Command task(std::string_view name, Body body, P... params) {
    return {name, false, [=](Context& c, const nlohmann::json& args, Respond respond) {
                auto future = [](std::string_view name, Body body, Context& c, nlohmann::json args,
                                 P... params) -> boost::asio::awaitable<Answer> {
                    auto values = read_args(name, args, params...);
                    if (!values) co_return util::fail(values.error());
                    co_return co_await std::apply([&](auto&... v) { return body(c, std::move(v)...); }, *values);
                };
                boost::asio::co_spawn(c.runtime.io(), future(name, body, c, args, params...),
                                      [respond](std::exception_ptr failed, Answer answer) {
                                          if (failed) return respond(util::fail("command failed"));
                                          respond(std::move(answer));
                                      });
            }};
}

// An asynchronous command whose work is one blocking job on the worker pool:
// the arguments move into the job. `on_failure`, when given, answers in
// place of any failure (for bodies that never fail themselves: the job's
// join failure); otherwise the error text passes unchanged.
template <class Body, class... P>
Command job(std::string_view name, std::optional<nlohmann::json> on_failure, Body body, P... params) {
    auto run = [body, on_failure](Context& c, auto... v) -> boost::asio::awaitable<Answer> {
        Answer answer = co_await c.runtime.blocking([body, ... v = std::move(v)]() mutable -> Answer {
            return body(std::move(v)...);
        });
        if (!answer && on_failure) co_return *on_failure;
        co_return answer;
    };
    return task(name, run, params...);
}

// The three PIN commands: one procedure with their own keys and operation.
using PinJob = nlohmann::json (*)(pkcs11::TokenInfo, util::SecureString, util::SecureString);
Command pin_command(std::string_view name, std::string_view second, std::string_view third, PinJob body) {
    return job(name, pin_thread_error(), body, required("token", read_token), required(second, read_secret),
               required(third, read_secret));
}

std::vector<Command> make_table() {
    const nlohmann::json empty_list = nlohmann::json::array();
    auto identifier = [](Context& c) -> const std::string& { return c.services.settings.identifier; };
    return {
        // Token queries.
        job("list_tokens", empty_list, [] { return list_tokens_blocking(); }),
        job("get_certificates", std::nullopt, get_certificates_blocking, required("token", read_token)),
        sync("get_available_drivers", [](Context&) -> Answer { return get_available_drivers(); }),
        sync("token_health", [](Context&) -> Answer { return token_health(); }),
        sync("get_card_present", [](Context&) -> Answer { return false; }),

        // File signing.
        task("sign_file",
             [](Context& c, std::string file, pkcs11::TokenInfo token, util::SecureString pin, pkcs11::CertInfo cert,
                std::optional<std::string> stamp_b64, std::optional<signing::pdf::Placement> placement) {
                 return sign_file(c.runtime, c.services, c.outputs,
                                  {std::move(file), std::move(token), std::move(pin), std::move(cert),
                                   std::move(stamp_b64), std::move(placement)});
             },
             required("filePath", read_text), required("token", read_token), required("pin", read_secret),
             required("cert", read_cert), optional("stampB64", read_text), optional("placement", read_placement)),
        task("finalize_signed_file",
             [](Context& c, std::string temp, std::string dest) -> boost::asio::awaitable<Answer> {
                 co_return co_await c.runtime.blocking([&outputs = c.outputs, temp = std::move(temp),
                                                        dest = std::move(dest)] {
                     return finalize_signed_file_blocking(outputs, temp, dest);
                 });
             },
             required("tempPath", read_text), required("destPath", read_text)),
        task("check_revocation",
             [](Context& c, pkcs11::CertInfo cert) { return check_revocation(c.runtime, c.services, std::move(cert)); },
             required("cert", read_cert)),
        job("verify_file", std::nullopt, verify_file_blocking, required("filePath", read_text),
            required("sigPath", read_text)),

        // PINs.
        pin_command("change_pin", "oldPin", "newPin", change_pin_blocking),
        pin_command("change_so_pin", "oldSoPin", "newSoPin", change_so_pin_blocking),
        pin_command("unblock_pin", "puk", "newPin", unblock_pin_blocking),

        // Stamp, files, viewer, fonts.
        sync("save_stamp", [=](Context& c, std::string src) { return save_stamp(identifier(c), src); },
             required("srcPath", read_text)),
        sync("get_stamp", [=](Context& c) { return get_stamp(identifier(c)); }),
        sync("clear_stamp", [=](Context& c) { return clear_stamp(identifier(c)); }),
        sync("preview_image", [](Context&, std::string path) { return preview_image(path); },
             required("path", read_text)),
        sync("read_pdf_b64", [](Context&, std::string path) { return read_pdf_b64(path); },
             required("path", read_text)),
        sync("open_external_url", [](Context& c, std::string url) { return open_external_url(url, c.open_url); },
             required("url", read_text)),
        job("open_cert_viewer", std::nullopt, open_cert_viewer_blocking, required("rawDer", read_bytes)),
        job("get_fonts", empty_list, [] { return get_fonts_blocking(); }),

        // Built beside this table and added to it with their modules:
        // approve_ws_request, reject_ws_request, submit_bulk_placement,
        // cancel_bulk_placement (the bridge's shared state), create_certificate
        // (enrollment), get_announcements, set_announcement_unread (announcements).
    };
}

}  // namespace

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = make_table();
    return table;
}

bool invoke(Context& context, std::string_view name, const nlohmann::json& args, Respond respond) {
    for (const auto& command : command_table()) {
        if (command.name != name) continue;
        command.run(context, args, std::move(respond));
        return true;
    }
    return false;
}

}  // namespace commands
