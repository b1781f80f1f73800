#include "ws_flows/portal.hpp"

#include <span>

#include "pkcs11/pin.hpp"
#include "util/encoding.hpp"
#include "util/json_compact.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_flows/bulk_sign.hpp"
#include "ws_flows/command_numbers.hpp"
#include "ws_flows/tender_upload.hpp"
#include "ws_flows/typed_sign.hpp"

namespace ws_server {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;

// What register and login both answer about the chosen certificate.
void set_identity(Json& reply, const Approve& approval) {
    reply["Certificate"] = util::base64_encode(approval.cert.raw_der);
    reply["CertificateSerialNumber"] = approval.cert.serial_number;
    reply["TokenSerialNumber"] = approval.token.serial;
}

// Register: the PIN is checked on the token; nothing is signed.
awaitable<util::Status> register_user(Bridge& bridge, Json& reply, const Approve& approval) {
    // (Jobs are named locals: g++ 12 destroys a temporary argument of an
    // awaited call twice.)
    auto check = [token = approval.token, pin = approval.pin] { return pkcs11::verify_pin(token, pin); };
    util::Status checked = co_await bridge.runtime.blocking(std::move(check));
    if (!checked) co_return util::fail(checked.error());
    set_identity(reply, approval);
    reply["Status"] = "Success";
    reply["Description"] = "";
    co_return util::Status{};
}

// Login: the token signs the season id's bytes exactly as received (none
// when it is no string); a signature that does not verify with the
// certificate fails the login.
awaitable<util::Status> login(Bridge& bridge, Json& reply, const Approve& approval) {
    const Json* season = member(reply, "SeasonId");
    const std::string data = season && season->is_string() ? season->get<std::string>() : std::string();
    util::Result<util::Bytes> signature =
        co_await sign_with_token(bridge, approval.token, approval.cert, approval.pin, util::as_bytes(data));
    if (!signature) co_return util::fail(signature.error());
    set_identity(reply, approval);
    reply["SeasonCT"] = util::base64_encode(*signature);
    co_return util::Status{};
}

}  // namespace

awaitable<util::Result<std::string>> execute_command(Bridge& bridge, int command, const Json& request,
                                                     const Approve& approval, RequestId id, ProgressSender progress) {
    const PortalOptions& options = bridge.options.portal;
    Json reply = request;
    util::Status done;
    switch (command) {
        case command::kRegister: done = co_await register_user(bridge, reply, approval); break;
        case command::kLogin: done = co_await login(bridge, reply, approval); break;
        case command::kEncryptUpload: done = co_await tender_upload(bridge, options, reply, approval, id, std::move(progress)); break;
        case command::kBulkSign: done = co_await bulk_sign(bridge, options, reply, approval, id); break;
        default: done = util::fail("unsupported command: " + std::to_string(command)); break;
    }
    if (!done) co_return util::fail(done.error());
    co_return util::write_compact(reply);
}

}  // namespace ws_server
