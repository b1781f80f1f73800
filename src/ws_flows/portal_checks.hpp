#pragma once
// What the long portal commands check before the user is asked anything
// (the dispatcher runs it before the pop-up): every address the page named
// is https (libcurl would otherwise read file: addresses and send the bytes
// on), and the one-time code can go into a header without ending it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace ws_server {

// Whether `url` names the https scheme (any letter case).
bool is_https_url(std::string_view url);

// True when `otp` holds a byte below 0x20 or 0x7F.
bool has_control_character(std::string_view otp);

// Command 3: "PublicKeyPath" ("pubkey download: {}") and "UploadPath"
// ("upload: {}"). Command 4: "PDFFiles" not an empty array ("no PDFFiles in
// request"), the "OTP" ("invalid OTP: control character"),
// then each entry's "SignFileName" ("download: {}") and "SignedFileName"
// ("upload: {}") that holds an address once trimmed. Other commands pass.
util::Status check_portal_request(int command, const nlohmann::json& request);

}  // namespace ws_server
