#pragma once
// Commands for the saved stamp image and for files the user picked.
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "commands/answer.hpp"

namespace commands {

// "stamp" in the application data folder of `identifier`; "./stamp" when the
// data folder cannot be known. Creates nothing.
std::filesystem::path stamp_path(const std::string& identifier);

// "data:image/png;base64,..." or image/jpeg, chosen from the leading bytes.
std::string image_data_url(std::span<const std::uint8_t> bytes);

Answer save_stamp(const std::string& identifier, const std::string& src_path);
Answer get_stamp(const std::string& identifier);
Answer clear_stamp(const std::string& identifier);
Answer read_pdf_b64(const std::string& path);
Answer preview_image(const std::string& path);

// Hands an https URL to the shell's opener; anything else, or a URL the
// opener add-on would refuse as unsafe (config::url_safe_to_open), is refused.
using UrlOpener = std::function<util::Status(const std::string& url)>;
Answer open_external_url(const std::string& url, const UrlOpener& open);

}  // namespace commands
