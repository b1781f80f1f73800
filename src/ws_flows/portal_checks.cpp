#include "ws_flows/portal_checks.hpp"

#include <string>

#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/command_numbers.hpp"

namespace ws_server {
namespace {

constexpr std::string_view kNotHttps = "http: only https addresses are allowed";

// A string member's text; empty for anything else (the commands treat both alike).
std::string_view text_of(const Json* value) {
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

util::Status require_https(std::string_view url, std::string_view context) {
    if (is_https_url(url)) return {};
    return util::fail(std::string(context) + ": " + std::string(kNotHttps));
}

// An entry's addresses as the batch reads them: trimmed. One that is empty,
// blank or no text at all fails only its own entry later ("missing
// SignFileName/SignedFileName"); one that is there must be https.
util::Status check_bulk_entries(const Json& files) {
    for (const Json& entry : files) {
        if (!entry.is_object()) continue;  // fails later as an entry without addresses
        for (auto [key, context] : {std::pair{"SignFileName", "download"}, std::pair{"SignedFileName", "upload"}}) {
            const std::string_view url = trim_white_space(text_of(member(entry, key)));
            if (url.empty()) continue;
            if (auto ok = require_https(url, context); !ok) return ok;
        }
    }
    return {};
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

bool has_control_character(std::string_view otp) {
    for (unsigned char c : otp)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

util::Status check_portal_request(int command, const Json& request) {
    if (command == command::kEncryptUpload) {
        if (auto ok = require_https(text_of(member(request, "PublicKeyPath")), "pubkey download"); !ok) return ok;
        return require_https(text_of(member(request, "UploadPath")), "upload");
    }
    if (command == command::kBulkSign) {
        const Json* files = member(request, "PDFFiles");
        if (!files || !files->is_array() || files->empty()) return util::fail("no PDFFiles in request");
        if (has_control_character(trim_white_space(text_of(member(request, "OTP")))))
            return util::fail("invalid OTP: control character");
        return check_bulk_entries(*files);
    }
    return {};
}

}  // namespace ws_server
