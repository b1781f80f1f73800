/*
 * Runs certificate enrollment over two messages of one connection. Command 8 takes the busy
 * ticket, waits for the user, has the token make a key pair and parks token, PIN, key id and
 * ticket in the connection's slot. Command 9 empties that slot, checks the page's SN and
 * certificate against it, and writes the certificate or removes the keys again. The ticket travels
 * inside the session, so the bridge stays busy between the two commands and both report under one
 * request id. Token work goes to the runtime's blocking workers.
 */
#include "ws_flows/enroll_socket.hpp"

#include <variant>

#include "diag/log.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/cert_write.hpp"
#include "pkcs11/discovery.hpp"
#include "pkcs11/keygen.hpp"
#include "pkcs11/scan.hpp"
#include "pkcs11/text.hpp"
#include "util/json.hpp"
#include "util/json_compact.hpp"
#include "util/page_texts.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/command_numbers.hpp"
#include "ws_flows/dispatch.hpp"

namespace ws_server {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// Matches whole words exactly, case included. An unknown word gives an empty view, which
// enroll_err takes as the sign to use its general text, so no entry may have an empty message.
std::string_view message_of(std::string_view word) {
    static constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
        {"busy", "Өөр хүсэлт боловсруулагдаж байна. Түр хүлээгээд дахин оролдоно уу."},
        {"timeout", "Хүсэлт хариу хүлээсээр хугацаа хэтэрлээ. Дахин илгээнэ үү."},
        {"no_token", "Токен залгагдаагүй байна. Токеноо залгаад дахин оролдоно уу."},
        {"wrong_pin", "PIN код буруу байна."},
        {"cancelled", "Хүсэлт цуцлагдлаа."},
        {"pin_locked", "PIN код түгжигдсэн байна."},
        {"missing sn", "SN дугаар ирсэнгүй."},
        {"sn mismatch", "SN дугаар таарахгүй байна."},
        {"invalid_request", "Хүсэлтийн формат буруу байна."},
        {"library_not_found", "Токены драйвер олдсонгүй."},
        {"no enroll session", "Гэрчилгээ үүсгэх хүсэлт эхлээгүй байна (Command 8)."},
        {"missing certificate", "Серверээс гэрчилгээ ирсэнгүй."},
    };
    for (const auto& [known, message] : kMessages)
        if (known == word) return message;
    return {};
}

// Compares ASCII letters without regard to case, after trimming only the page's side: " 0AfF "
// matches "0aff". 'A' is 65 and 'a' is 97, hence the 32. A different length fails before the loop,
// which therefore can index both views.
bool same_sn(std::string_view given, std::string_view expected) {
    given = trim_white_space(given);
    if (given.size() != expected.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < given.size(); ++i)
        if (lower(given[i]) != lower(expected[i])) return false;
    return true;
}

// The number of tokens on the installation's drivers.
std::size_t count_tokens() {
    // Scans the drivers, which can be slow, so command_eight runs it on a blocking worker.
    pkcs11::ScanSettings settings;
    settings.driver_paths = pkcs11::listed_drivers;
    return pkcs11::list_tokens(settings).size();
}

awaitable<std::string> command_eight(Bridge& bridge, const json* request, std::shared_ptr<Page> page,
                                     std::optional<EnrollSession>& slot) {
    // The same flag the dispatcher uses: enrollment and signing shut each other out, and a second
    // Command 8 is busy while a session waits for its Command 9.
    auto entered = bridge.state->try_enter();
    if (!entered) co_return enroll_err(command::kEnrollRequestReply, util::page_texts::kBusy);
    BusyTicket ticket = std::move(*entered);
    const RequestId id = ticket.id();
    auto scan = [] { return count_tokens(); };
    auto found = co_await bridge.runtime.blocking(std::move(scan));
    // A scan job that failed and a scan that found nothing are answered alike. This comes before
    // the pop-up, so the user is not asked about a key that no token could make.
    if (!found || *found == 0) co_return enroll_err(command::kEnrollRequestReply, "no_token");

    const std::string common_name = extract_common_name(request ? member(*request, "Data") : nullptr);
    WsRequestInfo info;
    info.id = id_text(id);
    info.req_type = "create_cert";
    info.data_preview = common_name;
    info.origin = page->origin();
    // No time limit is passed, unlike the dispatcher's requests, which use the configured
    // decision_limit.
    auto received = co_await await_decision(bridge, ticket, page, std::move(info), std::nullopt);
    // With no value there is nothing to read from `received`; end_closed ends the hold and tells
    // the pop-up if the page has left.
    if (received.kind != Received<WsDecision>::Kind::kValue) {
        end_closed(bridge, ticket);
        co_return enroll_err(command::kEnrollRequestReply, util::page_texts::kCancelled);
    }
    WsDecision& decision = *received.value;
    // A refusal by the user has a status of its own, "Cancel", not "Error", so a page can tell it
    // from a failure.
    if (std::holds_alternative<Reject>(decision)) co_return enroll_resp(command::kEnrollRequestReply, "Cancel", "Cancel");
    pkcs11::TokenInfo token;
    util::SecureString pin;
    // Either kind of approval will do, because only the token and the PIN are needed; a
    // certificate chosen along with them is not used.
    if (auto* approve = std::get_if<Approve>(&decision)) {
        token = std::move(approve->token);
        pin = std::move(approve->pin);
    } else {
        auto& without = std::get<ApproveWithoutCert>(decision);
        token = std::move(without.token);
        pin = std::move(without.pin);
    }

    // Captures copies, since the token and the PIN are needed again for the session once the
    // worker is done.
    auto generate = [token, pin, common_name] { return pkcs11::generate_keypair_and_csr(token, pin, common_name); };
    auto made = co_await bridge.runtime.blocking(std::move(generate));
    // `slot` is still untouched here, so after a failure Command 9 has no session from this
    // attempt to work on.
    if (!made) {
        emit_ws_result(*bridge.ui, id, false, made.error());
        co_return enroll_err(command::kEnrollRequestReply, made.error());
    }
    // Made before the key id is moved into the session. This hex text is the SN the page must send
    // back with Command 9.
    const std::string sn = to_hex(made->key_id);
    // The session keeps the busy flag: Command 9 or the connection's end lets it go.
    slot = EnrollSession{std::move(token), std::move(pin), std::move(made->key_id), std::move(ticket)};
    // No "ws-result" goes out yet on success; Command 9 sends it once the certificate is stored or
    // has failed.
    co_return enroll_resp(command::kEnrollRequestReply, "Ok", std::nullopt, {{"CRSRequest", made->csr_pem}, {"SN", sn}});
}

// Everything Command 9 does before its reply, up to the written certificate.
awaitable<util::Result<pkcs11::CertInfo>> store_certificate(Bridge& bridge, const json* request,
                                                            const EnrollSession& session) {
    // The checks run from cheapest to dearest, and the token is touched only after the SN, the
    // text, the decoding and the parsing have all passed.
    const json* sn = request ? member(*request, "sn") : nullptr;
    if (!sn || !sn->is_string()) co_return util::fail("missing sn");
    // Ties the certificate to this session's key: a page that answers with the SN of another
    // enrollment is stopped before its certificate is read.
    if (!same_sn(sn->get_ref<const std::string&>(), to_hex(session.key_id))) co_return util::fail("sn mismatch");
    const json* text = request ? member(*request, "certificate") : nullptr;
    if (!text || !text->is_string() || text->get_ref<const std::string&>().empty())
        co_return util::fail("missing certificate");
    auto der = decode_certificate(text->get_ref<const std::string&>());
    if (!der) co_return util::fail(der.error());
    // Parsed before the write, so bytes that cert_info_from_der rejects never reach the token. It
    // must also come before `der` is moved into the job below.
    auto info = pkcs11::cert_info_from_der(session.token.slot_id, *der, session.key_id);
    if (!info) co_return util::fail(info.error());
    // The token refuses a certificate whose public key is not the pair's.
    auto write = [token = session.token, pin = session.pin, key_id = session.key_id, der = std::move(*der)] {
        return pkcs11::write_certificate(token, pin, key_id, der);
    };
    // Only success or failure of the write matters; the description returned to the caller was
    // made from the DER beforehand.
    if (auto written = co_await bridge.runtime.blocking(std::move(write)); !written)
        co_return util::fail(written.error());
    co_return std::move(*info);
}

awaitable<std::string> command_nine(Bridge& bridge, const json* request, std::optional<EnrollSession>& slot) {
    if (!slot) {
        // Nothing of this connection is pending, so nothing else is touched:
        // the busy flag and the pop-up may belong to another page's request.
        diag::log("ws", "enroll: Command 9 without Command 8");
        co_return enroll_err(command::kEnrollStoreReply, "no enroll session");
    }
    // The session leaves the slot before the first await, so it serves one attempt: after a
    // failure the page has to start again with Command 8, and a repeated Command 9 finds nothing.
    EnrollSession session = std::move(*slot);
    slot.reset();
    // Held here to the end, so "ws-result" goes out before the flag is free.
    BusyTicket ticket = std::move(session.ticket);
    // The same id Command 8 showed its pop-up under, as the ticket has travelled along in the
    // session.
    const RequestId id = ticket.id();
    auto stored = co_await store_certificate(bridge, request, session);
    if (stored) {
        diag::log("ws", "enroll: wrote cert SN=" + stored->serial_number);
        (void)bridge.ui->emit("certs-changed", pkcs11::to_json(*stored).dump());
    } else {
        // A failure at any step of store_certificate, even a missing "sn", gives up the key pair.
        // `session` is moved away here and must not be used below; the ticket was taken out of it
        // earlier, so the cleanup does not end the hold.
        co_await cleanup_enroll_keys(bridge, std::move(session), stored.error());
    }
    emit_ws_result(*bridge.ui, id, stored.has_value(), stored ? std::string_view() : std::string_view(stored.error()));
    co_return stored ? enroll_resp(command::kEnrollStoreReply, "Ok", std::nullopt)
                  : enroll_err(command::kEnrollStoreReply, stored.error());
}

}  // namespace

// Without a message the "Message" key is left out, not sent empty. Keys come out sorted whatever
// the order of insertion, so a Command 8 success reads "CRSRequest", "Command", "SN", "Status".
std::string enroll_resp(int command, std::string_view status, std::optional<std::string_view> message,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
    json reply{{"Command", command}, {"Status", status}};
    if (message) reply["Message"] = *message;
    // Assignment by key means an extra named "Status" or "Command" would replace the value set
    // above.
    for (const auto& [key, value] : extra) reply[key] = value;
    return util::write_compact(reply);
}

std::string enroll_err(int command, std::string_view word) {
    auto message = message_of(word);
    // An unknown word, such as an error text from the token code, is appended to a general "an
    // error occurred" so that the detail still reaches the page.
    if (message.empty()) return enroll_resp(command, "Error", "Алдаа гарлаа: " + std::string(word));
    return enroll_resp(command, "Error", message);
}

// Always yields a non-blank name. A null pointer, a number or a blank string gives the default,
// and "  Demo " gives "Demo".
std::string extract_common_name(const json* data) {
    const auto name_in = [](const json* value) -> std::optional<std::string> {
        if (!value || !value->is_string()) return std::nullopt;
        auto trimmed = trim_white_space(value->get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };
    if (data && data->is_object()) {
        // The order is the priority, and a blank or non-string member does not stop the search:
        // {"cn":" ","name":"Demo"} gives "Demo".
        for (const char* key : {"cn", "CN", "commonName", "name", "fullName", "fullname", "subject"})
            if (auto name = name_in(member(*data, key))) return *name;
        return kDefaultCommonName;
    }
    return name_in(data).value_or(kDefaultCommonName);
}

// Decodes once and looks at the result: DER bytes are returned as they are, while PEM text has its
// body decoded a second time.
util::Result<util::Bytes> decode_certificate(std::string_view text) {
    auto decoded = util::base64_decode(trim_white_space(text));
    if (!decoded) return util::fail(decoded.error().context("base64"));
    const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // The marker is exactly 10 characters long, so anything shorter cannot be PEM.
    if (bytes.size() < 10 || !bytes.starts_with("-----BEGIN")) return decoded;

    const std::string pem = pkcs11::utf8_lossy(bytes);
    std::string base64;
    // Joins the body lines without their breaks. For "AB\nCD" the first turn takes "AB" and moves
    // start to 3; the second finds no break, ends at 5, takes "CD" and moves start to 6, which
    // stops the loop. A last line without a break is thus kept.
    for (std::size_t start = 0; start < pem.size();) {
        std::size_t end = pem.find('\n', start);
        if (end == std::string::npos) end = pem.size();
        std::string_view line(pem.data() + start, end - start);
        // With CRLF line ends the carriage return would otherwise stay in the base64 text.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("-----")) base64 += line;
        start = end + 1;
    }
    auto inner = util::base64_decode(base64);
    if (!inner) return util::fail(inner.error().context("inner base64"));
    return inner;
}

awaitable<std::string> enroll(Bridge& bridge, const json& request, int command, std::shared_ptr<Page> page,
                              std::optional<EnrollSession>& slot) {
    // Any command but 8 is handled as 9, so callers should pass only a number that
    // enrollment_command returned.
    if (command == command::kEnrollRequest) co_return co_await command_eight(bridge, &request, std::move(page), slot);
    co_return co_await command_nine(bridge, &request, slot);
}

// Takes the session by value, so it owns the token, PIN and key id across the await, whatever
// becomes of the slot. The outcome is only reported: a failed cleanup does not change the reply to
// the page.
awaitable<void> cleanup_enroll_keys(Bridge& bridge, EnrollSession session, std::string_view reason) {
    auto destroy = [token = session.token, pin = session.pin, key_id = session.key_id] {
        return pkcs11::destroy_orphan_keypair(token, pin, key_id);
    };
    auto removed = co_await bridge.runtime.blocking(std::move(destroy));
    // Zero removed objects also counts as success, since a key pair whose id a certificate carries
    // is left in place.
    if (removed) {
        diag::report("ws", "[WS] enroll " + std::string(reason) + ": removed " + std::to_string(*removed) +
                               " orphan key object(s)");
    } else if (removed.error().kind() == util::Error::Kind::Join) {
        diag::report("ws", "[WS] enroll " + std::string(reason) + ": key cleanup panicked: " + removed.error());
    } else {
        diag::report("ws", "[WS] enroll " + std::string(reason) + ": key cleanup skipped: " + removed.error());
    }
}

}  // namespace ws_server
