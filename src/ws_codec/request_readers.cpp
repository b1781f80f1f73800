/*
 * Picks typed values out of parsed page requests and words the errors sent back. The readers take
 * a possibly null pointer, so the result of member can go straight into them and an absent member
 * simply gives none. Text is trimmed of white space before it is read as a number or as base64.
 */
#include "ws_codec/request_readers.hpp"

#include <charconv>
#include <limits>

#include "util/json_compact.hpp"
#include "ws_codec/request_text.hpp"

namespace ws_server {
namespace {

// An optional sign and one or more decimal digits, within the 64-bit range.
std::optional<std::int64_t> integer_text(std::string_view text) {
    // from_chars takes a minus but no plus, so the plus is removed here; without the check below,
    // "+-1" would then pass as -1. A lone "+" leaves empty text, which from_chars refuses.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-1"
    }
    std::int64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must also have used up the whole text, or "12a" would read as 12.
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The pointer refers into `value`, so it must not be used after that object is destroyed or the
// member removed.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::int64_t> json_int(const Json* value) {
    if (!value) return std::nullopt;
    // Unsigned values are tested first because is_number_integer is true for them as well, and
    // 9223372036854775808 would turn negative in the signed conversion.
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_string()) return integer_text(trim_white_space(value->get_ref<const std::string&>()));
    return std::nullopt;
}

std::optional<std::int64_t> request_command(const Json& request) {
    const Json* type = member(request, "type");
    if (type && !type->is_null()) return std::nullopt;
    return json_int(member(request, "Command"));
}

std::optional<std::string> data_text(const Json* data) {
    if (!data) return std::nullopt;
    if (data->is_string()) return data->get<std::string>();
    if (data->is_object() || data->is_array()) return util::write_compact(*data);
    return std::nullopt;
}

std::optional<std::string> raw_request_rejection(std::string_view data_text,
                                                 std::optional<std::string_view> description) {
    // The description is tested first, so a request that fails both checks reports "missing_data".
    if (!description || trim_white_space(*description).empty()) return "missing_data";
    if (!util::base64_decode(trim_white_space(data_text))) return "invalid_request";
    return std::nullopt;
}

util::Result<util::Bytes> decode_raw_payload(std::string_view text) {
    auto bytes = util::base64_decode(trim_white_space(text));
    if (!bytes) return util::fail(bytes.error().context("bad data"));
    return bytes;
}

std::string bad_cert_error(std::string_view fault) { return "bad cert: " + std::string(fault); }

std::string missing_recipient_cert_error() { return "missing recipient cert"; }

std::string command_error(const Json& request, std::string_view text) {
    // Every portal command is an object; anything else starts from an empty one.
    Json reply = request.is_object() ? request : Json::object();
    // Works on a copy, replacing any "Status" or "Description" the request already had.
    reply["Status"] = "Error";
    reply["Description"] = std::string(text);
    return util::write_compact(reply);
}

std::optional<std::vector<std::string>> sign_file_names(const Json* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> names;
    // Entries without a string name are skipped, so positions in the result may not match those in
    // the array. An empty array gives an empty list, which differs from none.
    for (const auto& entry : *value) {
        const Json* name = member(entry, "SignFileName");
        if (name && name->is_string()) names.push_back(name->get<std::string>());
    }
    return names;
}

}  // namespace ws_server
