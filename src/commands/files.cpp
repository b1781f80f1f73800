#include "commands/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/file_access.hpp"
#include "config/access.hpp"
#include "util/files.hpp"

namespace commands {

std::filesystem::path stamp_path(const std::string& identifier) {
    return util::app_data_dir(identifier).value_or(".") / "stamp";
}

std::string image_data_url(std::span<const std::uint8_t> b) {
    bool png = b.size() >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47;
    bool jpeg = !png && b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
    return std::string("data:") + (jpeg ? "image/jpeg" : "image/png") + ";base64," + util::base64_encode(b);
}

Answer save_stamp(const std::string& identifier, const std::string& src_path) {
    auto src = checked_path(src_path);
    if (!src) return util::fail(src.error());
    fs::path stamp = stamp_path(identifier);
    std::error_code ec;
    if (stamp.has_parent_path()) fs::create_directories(stamp.parent_path(), ec);
    if (ec) return util::fail(os_error_text(ec.value()));
    if (auto copied = copy_file_replacing(*src, stamp); !copied) return util::fail(copied.error());
    return nullptr;
}

Answer get_stamp(const std::string& identifier) {
    auto bytes = read_regular_file(stamp_path(identifier));
    if (!bytes) return nullptr;
    return image_data_url(*bytes);
}

Answer clear_stamp(const std::string& identifier) {
    fs::path stamp = stamp_path(identifier);
    struct stat st {};
    if (::stat(stamp.c_str(), &st) != 0) return nullptr;
    if (::unlink(stamp.c_str()) != 0) return util::fail(os_error_text(errno));
    return nullptr;
}

Answer read_pdf_b64(const std::string& path) {
    auto p = checked_path(path);
    if (!p) return util::fail(p.error());
    auto bytes = read_regular_file(*p);
    if (!bytes) return util::fail(bytes.error());
    return util::base64_encode(*bytes);
}

Answer preview_image(const std::string& path) {
    auto p = checked_path(path);
    if (!p) return util::fail(p.error());
    auto bytes = read_regular_file(*p);
    if (!bytes) return util::fail(bytes.error());
    return image_data_url(*bytes);
}

Answer open_external_url(const std::string& url, const UrlOpener& open) {
    if (!url.starts_with("https://")) return util::fail("Зөвхөн https холбоос нээх боломжтой");
    // The same bar as the opener add-on: a link from a feed or a page never
    // reaches the desktop's handler with line breaks, spaces or 100 KB in it.
    if (!config::url_safe_to_open(url))
        return util::fail("Холбоос хэт урт эсвэл зөвшөөрөгдөөгүй тэмдэгт агуулсан тул нээгдсэнгүй");
    if (auto opened = open(url); !opened) return util::fail(opened.error());
    return nullptr;
}

}  // namespace commands
