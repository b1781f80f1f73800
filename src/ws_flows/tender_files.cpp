/*
 * Derives the names and records under which chosen files are saved, uploaded and reported. Saved
 * names come first, made distinct within one call, and upload names are built from them, so both
 * lists and the records run in the order of the input files. Nothing is stored between calls, so
 * the same file list gives the same names each time.
 */
#include "ws_flows/tender_files.hpp"

#include <cstdio>
#include <set>
#include <system_error>

#include "pkcs11/text.hpp"

namespace ws_server {
namespace {

// The last path component as the page sees it; empty when there is none.
std::string real_name(const std::filesystem::path& file) {
    const std::filesystem::path name = file.filename();
    // A path ending in a slash has an empty filename, and "." or ".." names a folder, so none of
    // these gives a usable name.
    if (name.empty() || name == "." || name == "..") return {};
    return pkcs11::utf8_lossy(name.native());
}

// Compares the last four bytes with ASCII letters lowered, so "A.PDF" counts. The length check
// comes first because size() - 4 would wrap around for a shorter name.
bool is_pdf_name(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".pdf";
}

// Up to the last "."; whole when there is none or the only one leads.
std::string_view stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Needs a name with a dot, which the endings added in saved_copy_names guarantee. "a_signed.pdf"
// with 2 becomes "a_signed_2.pdf".
std::string with_number(const std::string& name, int number) {
    const auto dot = name.rfind('.');
    return name.substr(0, dot) + "_" + std::to_string(number) + name.substr(dot);
}

}  // namespace

std::string display_name(const std::filesystem::path& file) {
    std::string name = real_name(file);
    return name.empty() ? "file" : name;
}

std::string today_folder(std::chrono::system_clock::time_point now) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    if (seconds.time_since_epoch().count() < 0) seconds = std::chrono::sys_seconds{};
    // Flooring to whole days on the system clock gives the UTC date, so near midnight the folder
    // can differ from the local day.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(seconds)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d_%02u_%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

std::vector<std::string> saved_copy_names(const std::vector<std::string>& files) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& file : files) {
        const std::string display = display_name(file);
        const std::string name =
            is_pdf_name(file) ? std::string(stem_of(display)) + "_signed.pdf" : display + ".p7s";
        std::string unique = name;
        // Each try numbers the original name, not the previous try, so a third clash gives "_3"
        // and not "_2_3". Files /x/a.pdf and /y/a.pdf become "a_signed.pdf" and "a_signed_2.pdf".
        for (int n = 2; taken.contains(unique); ++n) unique = with_number(name, n);
        taken.insert(unique);
        names.push_back(unique);
    }
    return names;
}

std::vector<std::string> upload_names(const std::vector<std::string>& files) {
    std::vector<std::string> names = saved_copy_names(files);
    // The ending of the saved name tells the two kinds apart, since a PDF's saved name still ends
    // in ".pdf" after numbering. A second notes.txt, saved as "notes.txt_2.p7s", is uploaded as
    // "notes.txt_2.p7s.enc".
    for (std::size_t i = 0; i < files.size(); ++i)
        names[i] = (names[i].ends_with(".p7s") ? names[i] : display_name(files[i])) + ".enc";
    return names;
}

nlohmann::json file_object_list(const std::vector<std::string>& files, bool finished) {
    nlohmann::json list = nlohmann::json::array();
    const std::vector<std::string> uploaded = upload_names(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        std::error_code ec;
        // The error_code form does not throw. On failure it returns the largest integer, so the
        // record below writes 0 for a file that is missing or unreadable.
        const auto size = std::filesystem::file_size(file, ec);
        // Unlike the upload name, this stays empty when the path has no file name; the "file"
        // fallback is not applied here.
        const std::string name = real_name(file);
        list.push_back({{"encryptedname", uploaded[i]},
                        {"filefullpath", file},
                        {"filelength", ec ? 0 : size},
                        {"filerealname", name},
                        {"isencrypted", finished},
                        {"issignature", finished},
                        {"issigned", finished},
                        {"isuploaded", finished},
                        {"signature", nullptr},
                        {"uploadedpercent", finished ? 100 : 0}});
    }
    return list;
}

}  // namespace ws_server
