#pragma once
// Readers of page requests, on values the strict JSON reader has parsed: the
// lenient integers, the command number, the data text of typed requests, the
// raw kind's checks and the texts of their failures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace ws_server {

using Json = nlohmann::json;

// The member `key` of an object; null when `value` is no object or lacks it.
const Json* member(const Json& value, std::string_view key);

// A JSON integer within the signed 64-bit range, or a string that, trimmed of
// white space, is an optional sign and decimal digits within that range.
// Anything else (absent, 2.0, 1e3, other text or kinds) gives none.
std::optional<std::int64_t> json_int(const Json* value);

// The command number of a request: json_int of "Command", except that a
// typed request (an object whose "type" is present and not null) has none.
std::optional<std::int64_t> request_command(const Json& request);

// The data text of a typed request: a string's content, or the compact text
// of an object or array; none for anything else.
std::optional<std::string> data_text(const Json* data);

// The raw kind's checks before approval: "missing_data" without a non-blank
// description, "invalid_request" when the trimmed data is not standard base64.
std::optional<std::string> raw_request_rejection(std::string_view data_text,
                                                 std::optional<std::string_view> description);

// The raw kind's data, trimmed and decoded; fails with "bad data: {}".
util::Result<util::Bytes> decode_raw_payload(std::string_view text);

// "bad cert: {}" with the base64 decoder's description of the fault.
std::string bad_cert_error(std::string_view fault);
// "missing recipient cert".
std::string missing_recipient_cert_error();

// The request echoed with "Status":"Error" and "Description": `text`, as
// compact JSON.
std::string command_error(const Json& request, std::string_view text);

// The "SignFileName" strings of the objects in a "PDFFiles" array, in order;
// none when the value is not an array.
std::optional<std::vector<std::string>> sign_file_names(const Json* value);

}  // namespace ws_server
