/*
 * Maps command names to code: make_table builds one list of commands, and invoke searches it by
 * name and runs the match. The helpers sync, task and job wrap a body into a Command, and each has
 * the JSON arguments read into typed values before the body is called. A sync command answers
 * inside the call, a task runs as a coroutine on the runtime, and a job is a task whose coroutine
 * waits for one function on the worker pool. Asynchronous commands keep a reference to the
 * Context, so it must outlive every command still running.
 */
#include "commands/registry.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "announce/application.hpp"
#include "commands/approval.hpp"
#include "commands/args.hpp"
#include "commands/enroll.hpp"
#include "commands/files.hpp"
#include "commands/fonts.hpp"
#include "commands/pins.hpp"
#include "commands/tokens.hpp"
#include "commands/viewer.hpp"

namespace commands {
namespace {

// The values come back as a tuple with one entry per parameter, and std::apply spreads it into the
// body's arguments after the context. The order of the parameters in the table must therefore
// match the order in the body's signature; two text parameters swapped by mistake would still
// compile. When reading fails, the body is not called.
template <class Body, class... P>
Answer read_and_run(std::string_view name, const nlohmann::json& args, Body& body, Context& c, const P&... params) {
    auto values = read_args(name, args, params...);
    if (!values) return util::fail(values.error());
    return std::apply([&](auto&... v) -> Answer { return body(c, std::move(v)...); }, *values);
}

// Runs on the delivering thread and answers before returning.
template <class Body, class... P>
Command sync(std::string_view name, Body body, P... params) {
    // The Command outlives this call, so name, body and params are captured by copy. The name is
    // only a view, and its characters must last as long as the table, as those of a string literal
    // do.
    return {name, true, [=](Context& c, const nlohmann::json& args, Respond respond) mutable {
                respond(read_and_run(name, args, body, c, params...));
            }};
}

// The future of an asynchronous command: `start` reads the arguments (on
// the runtime, not on the delivering thread) and gives the body's coroutine,
// which is then awaited. Coroutines here are plain functions, never lambdas,
// and take no parameter packs: their frames hold ordinary values only.
using Start = std::move_only_function<util::Result<boost::asio::awaitable<Answer>>()>;

// Owns start for the whole run, as it is a by-value parameter held in the coroutine's frame. An
// argument error becomes an ordinary failed answer here, not an exception.
boost::asio::awaitable<Answer> run_task(Start start) {
    auto body = start();
    if (!body) co_return util::fail(body.error());
    co_return co_await std::move(*body);
}

// Starts a future on the runtime that reads the arguments there, then
// awaits `body` (a function giving the coroutine of the Answer).
template <class Body, class... P>
Command task(std::string_view name, Body body, P... params) {
    return {name, false, [=](Context& c, const nlohmann::json& args, Respond respond) {
                // The coroutine may run after this call has returned, so the JSON arguments are
                // copied and only the context is held by reference. Each call also copies body and
                // params, which leaves the table entry unchanged for the next call.
                Start start = [name, body, &c, args, params...]() mutable
                    -> util::Result<boost::asio::awaitable<Answer>> {
                    auto values = read_args(name, args, params...);
                    if (!values) return util::fail(values.error());
                    // The tuple is a local of this lambda and is gone before the coroutine
                    // finishes. Bodies must take their parameters by value and move them on into
                    // the coroutine; a reference kept to one of them would dangle.
                    return std::apply([&](auto&... v) { return body(c, std::move(v)...); }, *values);
                };
                boost::asio::co_spawn(c.runtime.io(), run_task(std::move(start)),
                                      [respond](std::exception_ptr failed, Answer answer) {
                                          // An exception that escapes the coroutine arrives in
                                          // failed, with no usable answer beside it, so it is
                                          // tested first. Its own text is dropped for the fixed
                                          // message. Either path calls respond once.
                                          if (failed) return respond(util::fail("command failed"));
                                          respond(std::move(answer));
                                      });
            }};
}

// Awaits `work` on the worker pool. (The job is built before this coroutine
// starts: its parameters are one plain value, not a pack.)
boost::asio::awaitable<Answer> run_job(Context& c, std::optional<nlohmann::json> on_failure,
                                       std::move_only_function<Answer()> work) {
    Answer answer = co_await c.runtime.blocking(std::move(work));
    // Replaces a failed answer only. An exception rethrown by the await above skips this line and
    // ends as "command failed" in the handler of task.
    if (!answer && on_failure) co_return *on_failure;
    co_return answer;
}

// An asynchronous command whose work is one blocking job on the worker pool:
// the arguments move into the job, which gets the context too. `on_failure`, when given, answers in
// place of any failure (for bodies that never fail themselves: the job's
// join failure); otherwise the error text passes unchanged.
template <class Body, class... P>
Command job(std::string_view name, std::optional<nlohmann::json> on_failure, Body body, P... params) {
    // Each parameter's Value type gives the type of the matching argument, so the body receives
    // exactly what the readers produced.
    auto start = [body, on_failure](Context& c, typename P::Value... v) {
        // The arguments live in the job itself, because they must survive until a worker thread
        // takes it. The call moves them out of the tuple, so the job can run only once: a second
        // run would see moved-from values.
        std::move_only_function<Answer()> work = [body, &c, args = std::tuple<typename P::Value...>(std::move(v)...)]() mutable {
            return std::apply([&](auto&... a) -> Answer { return body(c, std::move(a)...); }, args);
        };
        return run_job(c, on_failure, std::move(work));
    };
    // Arguments are read by task before start is called, so a read error keeps its own text and
    // on_failure does not replace it. A PIN command without its token thus answers with the
    // reader's error, not with pin_thread_error.
    return task(name, start, params...);
}

// The three PIN commands: one procedure with their own keys and operation.
using PinJob = nlohmann::json (*)(pkcs11::TokenInfo, util::SecureString, util::SecureString);
// The views second and third are the JSON keys of the two secrets, in the order the operation
// expects them: change_pin reads "oldPin" and then "newPin", unblock_pin reads "puk" and then
// "newPin". Both secrets have the same type, so the compiler would not notice a swap.
Command pin_command(std::string_view name, std::string_view second, std::string_view third, PinJob body) {
    return job(
        name, pin_thread_error(),
        [body](Context&, pkcs11::TokenInfo token, util::SecureString a, util::SecureString b) {
            return body(std::move(token), std::move(a), std::move(b));
        },
        required("token", read_token), required(second, read_secret), required(third, read_secret));
}

// Each entry gives the name, the body and then the parameters in the body's order. Names must be
// unique, since invoke stops at the first match and a later entry of the same name would never
// run.
std::vector<Command> make_table() {
    // For the commands given this value, a failed job looks like a list with nothing in it, not
    // like an error.
    const nlohmann::json empty_list = nlohmann::json::array();
    // The stamp commands capture this helper by copy, as the table outlives this function. The
    // identifier itself is looked up in the settings at each call.
    auto identifier = [](Context& c) -> const std::string& { return c.services.settings.identifier; };
    // The elements of an initializer list are copied into the vector, so whatever a command
    // captures must be copyable.
    return {
        // Token queries.
        job("list_tokens", empty_list, [](Context&) { return list_tokens_blocking(); }),
        job("get_certificates", std::nullopt,
            [](Context&, pkcs11::TokenInfo token) { return get_certificates_blocking(std::move(token)); },
            required("token", read_token)),
        job("get_token_facts", std::nullopt,
            [](Context&, pkcs11::TokenInfo token) { return token_facts_blocking(token); }, required("token", read_token)),
        sync("get_available_drivers", [](Context&) -> Answer { return get_available_drivers(); }),
        sync("token_health", [](Context&) -> Answer { return token_health(); }),
        sync("get_card_present", [](Context&) -> Answer { return false; }),

        // File signing.
        task("sign_file",
             [](Context& c, std::string file, pkcs11::TokenInfo token, util::SecureString pin, pkcs11::CertInfo cert,
                std::optional<std::string> stamp_b64, std::optional<signing::pdf::Placement> placement) {
                 // A task and not a job, because sign_file is itself a coroutine: it awaits the
                 // revocation check before it queues its own work on the pool. The braces fill the
                 // input by position.
                 return sign_file(c.runtime, c.services, c.outputs,
                                  {std::move(file), std::move(token), std::move(pin), std::move(cert),
                                   std::move(stamp_b64), std::move(placement)});
             },
             required("filePath", read_text), required("token", read_token), required("pin", read_secret),
             required("cert", read_cert), optional("stampB64", read_text), optional("placement", read_placement)),
        job("finalize_signed_file", std::nullopt,
            [](Context& c, std::string temp, std::string dest) {
                // Uses the same outputs that sign_file records into; a temporary path not held
                // there is refused.
                return finalize_signed_file_blocking(c.outputs, temp, dest);
            },
            required("tempPath", read_text), required("destPath", read_text)),
        task("check_revocation",
             [](Context& c, pkcs11::CertInfo cert) { return check_revocation(c.runtime, c.services, std::move(cert)); },
             required("cert", read_cert)),
        job("verify_file", std::nullopt,
            [](Context&, std::string file, std::string sig) { return verify_file_blocking(file, sig); },
            required("filePath", read_text), required("sigPath", read_text)),
        job("get_signature_signer", std::nullopt,
            [](Context&, std::string sig) { return signature_signer_blocking(sig); }, required("sigPath", read_text)),

        // Enrollment.
        job("create_certificate", std::nullopt,
            [](Context& c, pkcs11::TokenInfo token, util::SecureString pin, std::string username,
               util::SecureString password) -> Answer {
                // The enrollment settings are derived when the job runs, so the table keeps no
                // copy of them.
                auto cert = create_certificate({std::move(token), std::move(pin), std::move(username), std::move(password)},
                                               enrollment_settings(c.services.settings));
                if (!cert) return util::fail(cert.error());
                return std::move(*cert);
            },
            required("token", read_token), required("pin", read_secret), required("username", read_text),
            required("password", read_secret)),
        sync("get_enrollment_setup",
             [](Context& c) -> Answer { return enrollment_setup(enrollment_settings(c.services.settings)); }),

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
        job("open_cert_viewer", std::nullopt,
            [](Context&, util::Bytes der) { return open_cert_viewer_blocking(std::move(der)); },
            required("rawDer", read_bytes)),
        job("get_fonts", empty_list, [](Context&) { return get_fonts_blocking(); }),

        // Answers to the bridge's pop-up; "id" names the request answered.
        task("approve_ws_request",
             [](Context& c, pkcs11::TokenInfo token, std::optional<pkcs11::CertInfo> cert, util::SecureString pin,
                std::optional<std::vector<std::string>> files, std::optional<std::string> stamp_b64,
                std::optional<bool> manual_stamp, std::optional<std::string> id) {
                 // Missing files become an empty list and a missing manualStamp becomes false. The
                 // certificate, stamp and id stay optional, so the callee can still tell that they
                 // were not given.
                 return approve_ws_request(c.runtime, c.ws_state,
                                           {std::move(token), std::move(cert), std::move(pin),
                                            std::move(files).value_or(std::vector<std::string>{}),
                                            std::move(stamp_b64), manual_stamp.value_or(false), std::move(id)});
             },
             required("token", read_token), optional("cert", read_cert), required("pin", read_secret),
             optional("files", read_text_list), optional("stampB64", read_text), optional("manualStamp", read_bool),
             optional("id", read_text)),
        sync("get_ws_request_details",
             [](Context& c, std::string id) { return get_ws_request_details(c.ws_state, id); },
             required("id", read_text)),
        task("reject_ws_request",
             [](Context& c, std::optional<std::string> id) { return reject_ws_request(c.ws_state, std::move(id)); },
             optional("id", read_text)),
        task("submit_bulk_placement",
             [](Context& c, signing::pdf::Placement placement, std::optional<std::string> stamp_b64,
                std::optional<std::string> id) {
                 return submit_bulk_placement(c.ws_state, std::move(placement), std::move(stamp_b64),
                                              std::move(id));
             },
             required("placement", read_placement), optional("stampB64", read_text), optional("id", read_text)),
        task("cancel_bulk_placement",
             [](Context& c, std::optional<std::string> id) {
                 return cancel_bulk_placement(c.ws_state, std::move(id));
             },
             optional("id", read_text)),

        // Announcements.
        sync("get_announcements",
             [](Context& c) -> Answer { return announce::get_announcements_command(c.announcements); }),
        sync("set_announcement_unread",
             [](Context& c, std::uint64_t count) -> Answer {
                 return announce::set_announcement_unread_command(c.announcements, count);
             },
             required("count", read_u64)),
    };
}

}  // namespace

// The static local is initialised once, even when several threads make the first call together,
// and is only read afterwards, so lookups need no lock.
const std::vector<Command>& command_table() {
    static const std::vector<Command> table = make_table();
    return table;
}

// A true result says only that the command was found and started. Bad arguments and failed work
// are reported through respond, and for an asynchronous command that may happen after this
// returns.
bool invoke(Context& context, std::string_view name, const nlohmann::json& args, Respond respond) {
    for (const auto& command : command_table()) {
        if (command.name != name) continue;
        command.run(context, args, std::move(respond));
        return true;
    }
    return false;
}

}  // namespace commands
