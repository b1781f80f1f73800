#pragma once
// A portal request's own stamp image and where its stamp goes.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"

#include "signing/pdf/placement.hpp"

namespace ws_server {

// "data:{mime};base64,{text}" for the request's trimmed "Stamp" text; the
// format is recognised from the decoded bytes (PNG, JPEG, GIF; PNG when in
// doubt). None without a "Stamp" string, for a blank one, and for one that
// holds anything but base64 characters, "=" and white space, so that no
// other text reaches the pop-up as a URL.
std::optional<std::string> request_stamp_data_url(const nlohmann::json& request);

// The stamp placement a request asks for through "SignLocation" (page number,
// position and size in percent) and the top-level "SignaturePage". Values that
// do not read as finite numbers take the defaults: nx 0, ny 0.85, nw 0.3,
// nh 0.15, page "first".
signing::pdf::Placement resolve_auto_placement(const nlohmann::json& request);

// The stamp of an encrypted upload or a bulk batch: the given picture when
// there is one, else the saved stamp (the file "stamp" in the data folder,
// read whole), else none. A folder that is not known or a file that cannot
// be read is simply no stamp.
std::optional<util::Bytes> load_saved_stamp_upload(std::optional<util::Bytes> given,
                                                   const std::optional<std::filesystem::path>& data_dir);
std::optional<util::Bytes> load_saved_stamp_bulk(std::optional<util::Bytes> given,
                                                 const std::optional<std::filesystem::path>& data_dir);

}  // namespace ws_server
