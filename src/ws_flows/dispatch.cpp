/*
 * Turns a page's message into one reply text, passing it through parsing, the refusals that need
 * no user, the user's decision in a pop-up and the approved work done by the bridge's handlers. A
 * command number or a type id picks the checks, the work and the shape of an error reply. The
 * request's context waits in the bridge state under the busy ticket's id until the decision comes.
 * The ticket is taken before the pop-up and ended before the approved work, so from then on only
 * the copied id ties the result to its request.
 */
#include "ws_flows/dispatch.hpp"


#include <boost/asio/this_coro.hpp>

#include "diag/log.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/json_compact.hpp"
#include "util/page_texts.hpp"
#include "util/version.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/command_numbers.hpp"
#include "ws_flows/portal_checks.hpp"
#include "ws_flows/request_stamp.hpp"
#include "ws_flows/typed_sign.hpp"

namespace ws_server {

namespace {

using boost::asio::awaitable;

// The four typed kinds: type id and the pop-up's word.
struct TypedKind {
    std::string_view id;
    std::string_view req_type;
};
// Named one by one because handle_request compares a found kind with kEncryptUpload and kRaw to
// apply their extra rules.
constexpr TypedKind kSimple{kSimpleTypeId, "simple"};
constexpr TypedKind kStructured{kStructuredTypeId, "structured"};
constexpr TypedKind kEncryptUpload{kEncryptUploadTypeId, "encrypt"};
constexpr TypedKind kRaw{kRawTypeId, "raw"};
constexpr TypedKind kTypedKinds[] = {kSimple, kStructured, kEncryptUpload, kRaw};

// Indexed by command number less kRegister, so the order must follow the numbers 1 to 4: bulk
// signing, 4, reads index 3.
constexpr std::string_view kCommandWords[] = {"register", "login", "encrypt_upload", "bulk_sign"};

// Tells the user that the chosen certificate is not the one registered for the tender. It goes out
// whole, both in "ws-result" and in the command's error reply.
constexpr std::string_view kSerialMismatch =
    "Таны сонгосон гэрчилгээ нь тендерт бүртгэлтэй гэрчилгээтэй таарахгүй байна. Зөв гэрчилгээгээ "
    "сонгож дахин оролдоно уу!";

// The word goes through append_json_string because some callers pass text taken from elsewhere,
// such as a raw request's rejection, and bare quotes in it would break the JSON.
std::string error_reply(std::string_view word) {
    std::string out = "{\"error\":";
    util::append_json_string(out, word);
    return out + "}";
}

// The keys are written by hand in sorted order: the detail "missing context" gives
// {"detail":"missing context","error":"sign_failed"}.
std::string sign_failed(std::string_view detail) {
    std::string out = "{\"detail\":";
    util::append_json_string(out, detail);
    return out + ",\"error\":\"sign_failed\"}";
}

// A member of the wrong type counts as absent: "RegID": 5 gives none, not "5".
std::optional<std::string> string_member(const Json& request, std::string_view key) {
    const Json* value = member(request, key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// Some(1) / None, and Some("text") with quotes, backslashes and controls escaped.
std::string debug_command(std::optional<std::int64_t> command) {
    return command ? "Some(" + std::to_string(*command) + ")" : "None";
}

// A "type" that is present but not a string is logged as None too, just like a missing one.
std::string debug_text(const Json* value) {
    if (!value || !value->is_string()) return "None";
    return "Some(" + util::debug_quoted(value->get_ref<const std::string&>()) + ")";
}

// Fills what the pop-up shows for a command. `command` must be 1 to 4, since it indexes
// kCommandWords unchecked; handle_request calls this only after its range test.
WsRequestInfo command_summary(RequestId id, int command, const Json& request, const std::string& origin) {
    WsRequestInfo info;
    info.id = id_text(id);
    info.req_type = std::string(kCommandWords[command - command::kRegister]);
    info.data_preview = string_member(request, "RegID").value_or("");
    info.origin = origin;
    info.reg_id = string_member(request, "RegID");
    info.org_reg_id = string_member(request, "OrgRegID");
    info.public_key_path = string_member(request, "PublicKeyPath");
    info.upload_path = string_member(request, "UploadPath");
    info.type_id = string_member(request, "TypeId");
    info.pdf_files = sign_file_names(member(request, "PDFFiles"));
    info.stamp = request_stamp_data_url(request);
    // Only bulk signing places a stamp box, so for the other commands the two box sizes keep their
    // defaults.
    if (command == command::kBulkSign) {
        auto placement = resolve_auto_placement(request);
        info.sign_box_w = placement.nw;
        info.sign_box_h = placement.nh;
    }
    return info;
}

// The approved work and its report: "ws-result", then the reply.
awaitable<std::string> run_approved(Bridge& bridge, RequestId id, WsRequestContext context, const Approve& approval,
                                    ProgressSender progress) {
    // Null for a typed request; the rest of the function uses this pointer to tell the two sorts
    // apart. `context` is a by-value parameter, so it lives in the coroutine's frame and the
    // pointer holds across the awaits below.
    auto* command = std::get_if<CommandContext>(&context);
    // The empty failure is a placeholder: a serial mismatch, a failed certificate check or the
    // handler's own result replaces it on each path below.
    util::Result<std::string> outcome = util::fail("");
    bool serial_ok = true;
    if (command) {
        // Some commands may expect no particular certificate; then there is no serial to compare
        // and the certificate check comes next.
        auto wanted = expected_certificate_serial(*command);
        if (wanted && !serials_match(*wanted, approval.cert.serial_number)) {
            outcome = util::fail(std::string(kSerialMismatch));
            serial_ok = false;
        }
    }
    // After a mismatch neither the certificate check nor the work runs, so the mismatch text stays
    // as the outcome.
    if (serial_ok) {
        util::Status checked = co_await bridge.handlers.check_certificate(bridge, approval.cert);
        if (!checked) {
            outcome = util::fail(checked.error());
        } else if (command) {
            outcome = co_await bridge.handlers.execute_command(bridge, command->command, command->request, approval, id,
                                                               std::move(progress));
        } else {
            auto& typed = std::get<TypedContext>(context);
            const TypedWork work{typed.type_id, typed.data_text, typed.recipient_cert};
            outcome = co_await bridge.handlers.sign_request(bridge, work, approval);
        }
    }
    // The pop-up's result goes out before the page's reply is returned. The error view points into
    // `outcome`, which lives until the end of the coroutine.
    emit_ws_result(*bridge.ui, id, outcome.has_value(), outcome ? std::string_view() : std::string_view(outcome.error()));
    if (outcome) co_return *outcome;
    if (command) co_return command_error(command->request, outcome.error());
    co_return sign_failed(outcome.error());
}

}  // namespace

// Null-tolerant, so callers can hand over a failed parse directly and get false.
bool is_pades_request(const Json* strict) {
    const Json* type = strict ? member(*strict, "type") : nullptr;
    return type && type->is_string() && type->get_ref<const std::string&>() == kPadesType;
}

bool is_pades_request(std::string_view text) {
    auto value = util::json::parse(text);
    return is_pades_request(value ? &*value : nullptr);
}

// An absent or non-integer "Command" leaves the optional empty, which equals neither number, so
// the result is none. The cast to int cannot lose anything, as only 8 or 9 reaches it.
std::optional<int> enrollment_command(const Json* strict) {
    if (!strict || !strict->is_object()) return std::nullopt;
    auto command = json_int(member(*strict, "Command"));
    if (command == command::kEnrollRequest || command == command::kEnrollStore) return static_cast<int>(*command);
    return std::nullopt;
}

std::optional<int> enrollment_command(std::string_view text) {
    auto value = util::json::parse(text);
    return enrollment_command(value ? &*value : nullptr);
}

// Turns the two ways of getting no decision into a reply. For a value it returns none and leaves
// the ticket alone, because the caller still has to take the context before ending the hold.
std::optional<std::string> no_decision(Bridge& bridge, BusyTicket& ticket, const Received<WsDecision>& received) {
    if (received.kind == Received<WsDecision>::Kind::kTimedOut) {
        // The logged time is the bridge's configured limit, not a measured wait, so it fits
        // callers that passed decision_limit to await_decision.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bridge.options.decision_limit).count();
        diag::log("ws", "no decision in " + std::to_string(seconds) + "s → timeout");
        // Copied first, because the result is emitted under this id after the ticket has ended.
        const RequestId id = ticket.id();
        ticket.end();
        emit_ws_result(*bridge.ui, id, false, util::page_texts::kTimeout);
        return error_reply(util::page_texts::kTimeout);
    }
    if (received.kind == Received<WsDecision>::Kind::kClosed) {
        end_closed(bridge, ticket);
        return error_reply(util::page_texts::kCancelled);
    }
    return std::nullopt;
}

void end_closed(Bridge& bridge, BusyTicket& ticket) {
    const RequestId id = ticket.id();
    // Asked while the ticket still holds the request; the answer decides both the log line and
    // whether the pop-up hears "page_left".
    const bool withdrawn = bridge.state->page_gone(id);
    diag::log("ws", withdrawn ? "page left → request " + id_text(id) + " withdrawn"
                              : std::string("decision channel dropped → cancelled"));
    ticket.end();
    // Only then: whoever hears of it may bring the next request at once.
    if (withdrawn) emit_ws_result(*bridge.ui, id, false, util::page_texts::kPageLeft);
}

awaitable<Received<WsDecision>> await_decision(Bridge& bridge, const BusyTicket& ticket, std::shared_ptr<Page> page,
                                               WsRequestInfo info,
                                               std::optional<std::chrono::steady_clock::duration> limit) {
    // The channel is opened before anything is shown, so a quick answer in the pop-up already has
    // somewhere to go. The page is recorded next, also before the pop-up, so that its leaving can
    // withdraw the request.
    auto receiver = bridge.state->open_decision(co_await boost::asio::this_coro::executor, ticket.id());
    bridge.state->set_shown(ticket.id(), page);
    // Raising the window waits for the GTK thread: a worker's job, not ours.
    // (The job is a named local: g++ 12 destroys a temporary argument of an
    // awaited call twice.)
    auto raise = [ui = bridge.ui] { show_ws_popup(*ui); };
    (void)co_await bridge.runtime.blocking(std::move(raise));
    (void)emit_ws_request(*bridge.ui, info);
    // From here the coroutine sleeps until a value, a closed channel or the limit. Callers must
    // check the kind before touching the value.
    diag::log("ws", "popup shown for " + info.req_type + " request " + info.id);
    co_return co_await receiver.receive(limit);
}

awaitable<std::string> handle_request(Bridge& bridge, std::shared_ptr<Page> page, std::string_view text,
                                      ProgressSender progress, std::optional<Json> strict) {
    // A parse handed in by the caller is moved in and used as it is; otherwise the text is parsed
    // here by parse_request.
    util::Result<Json> parsed = strict ? util::Result<Json>(std::move(*strict)) : parse_request(text);
    // Moving from the optional leaves it engaged with an emptied value; after the reset only
    // `parsed` is left to use.
    strict.reset();
    if (!parsed) {
        diag::report("ws", "[WS] JSON parse error: " + parsed.error() + " | raw: " + log_text(text, kMessageLogLimit));
        co_return error_reply("invalid_request");
    }
    const Json& request = *parsed;
    const auto command = request_command(request);
    // Answered before the busy flag is tried, so a page can ask for the version while another
    // request is waiting for its user.
    if (command == command::kVersion) {
        diag::log("ws", "→ version");
        co_return "{\"Version\":\"" + std::string(util::kVersion) + "\"}";
    }
    // The number wins over "type": Command 2 with a known type id is still a login. A number
    // outside 1 to 4, such as 5, falls through to the type lookup and ends as "unknown_type" if no
    // id matches.
    const bool is_command = command && *command >= command::kRegister && *command <= command::kBulkSign;
    const Json* type = member(request, "type");
    diag::log("ws", "command=" + debug_command(command) + " type=" + debug_text(type) +
                        " is_command=" + (is_command ? "true" : "false"));

    // Points into the constant table, so it stays valid across the awaits. It is set for every
    // request that gets past this block without being a command.
    const TypedKind* kind = nullptr;
    if (!is_command) {
        for (const auto& k : kTypedKinds)
            if (type && type->is_string() && type->get_ref<const std::string&>() == k.id) kind = &k;
        if (!kind) {
            diag::log("ws", "→ unknown_type");
            co_return error_reply("unknown_type");
        }
    }

    // What can be refused without the token is refused before the user is
    // asked anything.
    if (is_command) {
        if (util::Status safe = check_portal_request(static_cast<int>(*command), request); !safe) {
            diag::log("ws", "→ refused: " + safe.error());
            co_return command_error(request, safe.error());
        }
    }

    // Only one request may wait for the user at a time; a second one is refused at once instead of
    // queued.
    auto entered = bridge.state->try_enter();
    if (!entered) {
        diag::log("ws", "→ busy (a request is already pending)");
        co_return error_reply(util::page_texts::kBusy);
    }
    BusyTicket ticket = std::move(*entered);
    const RequestId id = ticket.id();

    WsRequestInfo info;
    WsRequestContext context;
    if (is_command) {
        const int number = static_cast<int>(*command);
        info = command_summary(id, number, request, page->origin());
        context = CommandContext{request, number};
    } else {
        auto data = data_text(member(request, "data"));
        if (!data) co_return error_reply("missing_data");
        std::optional<std::string> cert;
        // A recipient certificate is demanded and read only for this kind. A "cert" sent with
        // another kind is ignored, and the pop-up is told there is none.
        if (kind->id == kEncryptUpload.id) {
            cert = string_member(request, "cert");
            if (!cert) co_return error_reply("missing_cert");
        }
        auto description = string_member(request, "description");
        if (kind->id == kRaw.id) {
            if (auto word = raw_request_rejection(*data, description)) {
                diag::log("ws", "→ raw rejected: " + *word);
                co_return error_reply(*word);
            }
        }
        info.id = id_text(id);
        info.req_type = std::string(kind->req_type);
        info.description = description;
        // For a raw request the user sees the page's description, or nothing if there is none, in
        // place of a preview of the data.
        info.data_preview = kind->id == kRaw.id ? description.value_or("") : data_preview(*data);
        info.has_recipient_cert = cert.has_value();
        info.origin = page->origin();
        // `data` and `cert` are moved from here, so `info` has to be filled from them first.
        context = TypedContext{std::string(kind->id), std::move(*data), std::move(cert)};
    }

    // Stored before the pop-up opens, so the context is in place by the time a decision can
    // arrive.
    bridge.state->set_context(id, std::move(context));
    auto received = co_await await_decision(bridge, ticket, page, std::move(info), bridge.options.decision_limit);
    if (auto ended = no_decision(bridge, ticket, received)) co_return *ended;
    // Taken while the ticket is still held; once it ends, another request may enter and store its
    // own context.
    auto stored = bridge.state->take_context(id);
    // The bridge is free again while the approved work runs.
    ticket.end();

    if (!stored) co_return sign_failed("missing context");
    WsDecision& decision = *received.value;
    // An approval without a certificate suits Command 8, where no certificate exists yet. The work
    // here needs approval.cert, so it is turned down.
    if (std::holds_alternative<ApproveWithoutCert>(decision)) co_return sign_failed("unexpected enroll approval");
    // A command's refusal is answered through command_error with its request, a typed one with the
    // plain error object.
    if (std::holds_alternative<Reject>(decision)) {
        if (auto* c = std::get_if<CommandContext>(&*stored)) co_return command_error(c->request, util::page_texts::kUserCancelled);
        co_return error_reply(util::page_texts::kUserCancelled);
    }
    // std::get cannot throw here, as the other two alternatives have returned above. `decision`
    // refers into `received`, a local that outlives this await, so run_approved may take the
    // approval by reference.
    co_return co_await run_approved(bridge, id, std::move(*stored), std::get<Approve>(decision), std::move(progress));
}

}  // namespace ws_server
