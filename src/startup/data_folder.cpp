/*
 * Creates the data folder when it is missing, then judges whatever stands at that path by its
 * type, owner and mode bits.
 */
#include "startup/data_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace run {

std::string data_folder_refusal(const std::filesystem::path& dir) {
    return "KavrelKey-ийн өгөгдлийн хавтас " + dir.string() +
           " таны хэрэглэгчийнх биш, эсвэл өөр хэрэглэгч тэнд бичих эрхтэй тул түүнийг ашиглахгүй. "
           "Тэнд байгаа файлыг (тамганы зураг г.м.) өөр хүн тавьсан байж болзошгүй. "
           "Хавтсыг устгаад KavrelKey-г дахин нээнэ үү; өөрөө устгаж чадахгүй бол системийн администратортаа "
           "хандана уу.";
}

util::Status check_data_folder(const std::optional<std::filesystem::path>& dir) {
    if (!dir) return {};
    std::error_code ec;
    if (dir->has_parent_path()) std::filesystem::create_directories(dir->parent_path(), ec);
    // mkdir makes only the last component, hence the parents first. EEXIST goes on to the check,
    // because a folder that was already there is the one in doubt.
    if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return {};
    // Followed through a symlink: what counts is the folder the files land in.
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0) return {};
    // 0022 covers the write bits of group and others: 0755 passes, 0775 is refused.
    const bool own = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
    if (!own) return util::fail(util::Kind::Io, data_folder_refusal(*dir));
    return {};
}

}  // namespace run
