/*
 * Signs a file into a temporary output and later saves that output at its destination. sign_file
 * first checks the certificate's revocation, then runs the job from sign_job on the worker pool,
 * which signs and records the output in SignedOutputs. finalize_signed_file_blocking accepts only
 * a path recorded there, so signing has to come first. SignedOutputs is shared between threads
 * behind its mutex and knows a file by path, device and inode. The other functions check
 * revocation alone, verify a signature file and read its signer.
 */
#include "commands/sign.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands/file_access.hpp"
#include "commands/files.hpp"
#include "ops/sign.hpp"
#include "pkcs11/cert_info.hpp"
#include "revocation/check.hpp"
#include "signing/verify.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace commands {
namespace fs = std::filesystem;
namespace {

std::optional<struct stat> stat_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}


constexpr const char* kReadFailed = "Гарын үсэгтэй файлыг унших боломжгүй: ";
constexpr const char* kSaveFailed = "Хадгалах боломжгүй: ";

}  // namespace

// With "/a/report.txt" at 1700000000000 ms the name is "report_signed_1700000000000" plus the
// extension chosen by is_pdf_path. A path with no usable last part, such as "/a/", gives the stem
// "document", and a clock set before 1970 counts as 0.
std::string temp_output_name(const std::string& file_path, std::chrono::system_clock::time_point now) {
    const fs::path name = fs::path(file_path).filename();
    std::string stem = name.empty() || name == ".." || name == "." ? "document" : name.stem().string();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return stem + "_signed_" + std::to_string(std::max<std::int64_t>(ms, 0)) +
           (signing::is_pdf_path(file_path) ? ".pdf" : ".p7s");
}

void SignedOutputs::add(const fs::path& path) {
    // Done before taking the lock, so that other threads do not wait on the disk. A file that
    // cannot be examined is not recorded, and holds will refuse it later.
    auto st = stat_of(path);
    if (!st) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({path, st->st_dev, st->st_ino});
}

bool SignedOutputs::holds(const fs::path& path) const {
    auto st = stat_of(path);
    if (!st) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        // The path alone is not enough: a different file put in its place has another inode and no
        // longer matches.
        return e.path == path && e.dev == st->st_dev && e.ino == st->st_ino;
    });
}

void SignedOutputs::remove(const fs::path& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
}

namespace {

// The blocking half of sign_file, built outside the coroutine so that the
// coroutine's frame only hands values on.
std::move_only_function<Answer()> sign_job(const ops::Services& services, SignedOutputs& outputs, SignInput input,
                                           std::optional<util::Bytes> stamp, std::string name) {
    // The job keeps references to services and outputs, which must outlive it. It moves its input
    // away while running, so it can be called only once.
    return [&services, &outputs, input = std::move(input), stamp = std::move(stamp), name]() mutable -> Answer {
        // No stamp given: the saved one, when it can be read.
        if (!input.stamp_b64) {
            // If the saved stamp cannot be read, stamp stays empty and signing goes on without it.
            auto saved = read_regular_file(stamp_path(services.settings.identifier));
            if (saved) stamp = std::move(*saved);
        }
        ops::FileToSign file{input.file_path, std::move(stamp), input.placement, name};
        auto signed_file =
            ops::sign_file(services, {std::move(input.token), std::move(input.cert), std::move(input.pin)}, file);
        if (!signed_file) return util::fail(signed_file.error());
        // Recorded before the answer is returned, so a save that follows at once finds the entry.
        outputs.add(signed_file->output);
        nlohmann::ordered_json result = signed_file->result();
        // What did not stop the signing but changed what the user asked for
        // (a stamp not drawn, or drawn elsewhere) reaches the page with it.
        if (!signed_file->warnings.empty()) result["warnings"] = signed_file->warnings;
        return result;
    };
}

}  // namespace

boost::asio::awaitable<Answer> sign_file(runtime::Runtime& rt, const ops::Services& services, SignedOutputs& outputs,
                                         SignInput input) {
    // The certificate bytes are copied because signing still needs them. A failed check ends the
    // command before the PIN is used.
    auto status = co_await revocation::check(rt.workers(), input.cert.raw_der, services.revocation);
    if (!status) co_return util::fail(status.error());
    std::optional<util::Bytes> stamp;
    if (input.stamp_b64) {
        auto decoded = util::base64_decode(*input.stamp_b64);
        if (!decoded) co_return util::fail(decoded.error());
        stamp = std::move(*decoded);
    }
    // Must come before the next statement, which moves input and its file_path away.
    std::string name = temp_output_name(input.file_path, std::chrono::system_clock::now());
    co_return co_await rt.blocking(sign_job(services, outputs, std::move(input), std::move(stamp), std::move(name)));
}

Answer finalize_signed_file_blocking(SignedOutputs& outputs, const std::string& temp_path, const std::string& dest_path) {
    // Only what sign_file wrote is read: anything else is as good as missing.
    if (!outputs.holds(temp_path)) return util::fail(kReadFailed + os_error_text(ENOENT));
    auto temp_stat = stat_of(temp_path);
    auto dest_stat = stat_of(dest_path);
    // Comparing device and inode also catches a destination that reaches the same file through a
    // link or another spelling of the path. A destination that does not exist yet has no stat and
    // goes on to the copy.
    if (temp_stat && dest_stat && temp_stat->st_dev == dest_stat->st_dev && temp_stat->st_ino == dest_stat->st_ino) {
        // Already where it is to be saved: copying it onto itself and then
        // removing it would lose it.
        outputs.remove(temp_path);
        return nlohmann::json(nullptr);
    }
    std::error_code cause;
    auto bytes = util::read_file(temp_path, &cause);
    if (!bytes) return util::fail(kReadFailed + os_error_text(cause.value()));
    // The temporary file and its entry are removed only after this write succeeds, so a failed
    // save can be tried again, perhaps with another destination.
    if (auto ok = util::write_file_atomic(dest_path, *bytes, &cause); !ok)
        return util::fail(kSaveFailed + (cause ? os_error_text(cause.value()) : ok.error()));
    std::error_code ignored;
    // A failed removal is ignored because the signed file is already saved.
    fs::remove(temp_path, ignored);
    outputs.remove(temp_path);
    return nlohmann::json(nullptr);
}

boost::asio::awaitable<Answer> check_revocation(runtime::Runtime& rt, const ops::Services& services,
                                                pkcs11::CertInfo cert) {
    // Here the bytes can be moved, as the certificate is not used again. Success carries no data
    // and answers null.
    auto status = co_await revocation::check(rt.workers(), std::move(cert.raw_der), services.revocation);
    if (!status) co_return util::fail(status.error());
    co_return nlohmann::json(nullptr);
}

Answer verify_file_blocking(const std::string& file_path, const std::string& sig_path) {
    auto verified = signing::verify_file(file_path, sig_path);
    if (!verified) return util::fail(verified.error());
    return nlohmann::json(*verified);
}

Answer signature_signer_blocking(const std::string& sig_path) {
    auto der = signing::signer_certificate(sig_path);
    if (!der) return util::fail(der.error());
    auto cert = pkcs11::cert_info_from_der(0, std::move(*der), {});
    if (!cert) return util::fail(cert.error());
    return pkcs11::to_json(*cert);
}

}  // namespace commands
