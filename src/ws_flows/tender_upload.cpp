/*
 * Signs each chosen file, keeps a dated copy on the desktop, encrypts the signed bytes for the
 * recipient's certificate and posts the result to the portal. The coroutine prepares the folder
 * and certificate first, then runs one blocking job per file, in order, and stops at the first
 * failure. The page gets a begin and a finish message, while the pop-up gets the steps of each
 * file. The request object doubles as the reply: its fields are read at the start and its result
 * fields are written only on success.
 */
#include "ws_flows/tender_upload.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "diag/log.hpp"
#include "ops/services.hpp"
#include "ops/sign.hpp"
#include "pkcs11/text.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/json_compact.hpp"
#include "ws_codec/envelope.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/request_stamp.hpp"
#include "ws_flows/tender_files.hpp"

namespace ws_server {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// A missing key and a value that is not text both read as empty, so callers have one case to
// handle.
std::string text_member(const Json& request, std::string_view key) {
    const Json* value = member(request, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ms.count() < 0 ? 0 : ms.count());
}

// A body quoted in a failure text: decoded lossily and cut at a character.
std::string quoted(const util::Bytes& body, std::size_t max) {
    std::string text = pkcs11::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    return std::string(cut_at_char_boundary(text, max));
}

// The recipient certificate's DER from the fetched body: PEM lines without
// their "-----" lines, joined and decoded, or the body itself.
util::Result<util::Bytes> certificate_from_body(const util::Bytes& body) {
    // A body that does not open with five dashes is returned unchanged as DER; whether it really
    // is a certificate is tested later by EncStream::open.
    if (body.size() < 5 || std::string_view(reinterpret_cast<const char*>(body.data()), 5) != "-----") return body;
    std::string text = pkcs11::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    std::string joined;
    std::size_t start = 0;
    // The bound includes text.size() so that a body ending in a newline gets one last, empty line;
    // find then returns npos and the loop breaks.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A carriage return left on a line would end up inside the base64 text, so CRLF endings
        // are stripped before joining.
        if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("-----")) joined += line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    auto der = util::base64_decode(joined);
    if (!der) return util::fail(der.error().context("pubkey pem"));
    return der;
}

Json progress_message(const std::vector<std::string>& files, const std::string& id, bool finished) {
    return Json{{"fileobjectlist", file_object_list(files, finished)}, {"id", id}, {"status", finished ? "finish" : "begin"}};
}

// Removes a file of the temp folder when the step that made it ends.
struct TempFileGuard {
    fs::path path;
    ~TempFileGuard() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing, so a file that cannot be
        // removed is left behind without a report.
        if (!path.empty()) fs::remove(path, ec);
    }
};

struct UploadOutcome {
    long status = 0;
    util::Bytes body;
};

// One file: sign into the temp folder, keep the copy, encrypt, upload.
util::Status upload_one(const ops::Services& services, const PortalOptions& options, const Approve& approval,
                        const std::optional<util::Bytes>& stamp, const util::Bytes& cert, const fs::path& file,
                        const fs::path& saved_copy, const std::string& enc_name, const std::string& upload_url,
                        const std::string& id, const std::string& type_id,
                        const std::function<void(const char*, int)>& progress) {
    // The placement is fixed here, so every file of the upload gets its stamp at the same spot,
    // without a question to the user.
    ops::FileToSign what{file, stamp, signing::pdf::Placement{0.04, 0.85, 0.18, std::nullopt, "first"}, {}};
    auto signed_file = ops::sign_file(services, ops::SigningKey{approval.token, approval.cert, approval.pin, false}, what);
    if (!signed_file) return util::fail(signed_file.error());
    // Set up right after signing, so each later return removes the temporary output. The bytes
    // have to be copied to the save folder before that happens.
    TempFileGuard signed_output{signed_file->output};
    auto bytes = util::read_file(signed_file->output);
    if (!bytes) return util::fail(bytes.error().context("read signed"));
    // The copy is kept before encryption and upload start, so a signed file stays on disk even
    // when the portal refuses it.
    if (auto saved = util::write_file_atomic(saved_copy, *bytes); !saved) return util::fail(saved.error().context("save signed"));

    progress("encrypt", 45);
    // Creates the file and returns an open descriptor. That is closed at once because the stream
    // below opens the same file by its path.
    auto enc = util::temp::create_file(enc_name);
    if (!enc) return util::fail(enc.error());
    ::close(enc->fd);
    TempFileGuard enc_file{enc->path};
    {
        std::ifstream in(signed_file->output, std::ios::binary);
        std::ofstream out(enc->path, std::ios::binary | std::ios::trunc);
        if (auto built = build_enc_stream(in, out, cert); !built) return util::fail(built.error());
        // Buffered bytes may fail to reach the disk only at this point, so the stream is closed
        // before its state is tested. It also has to be complete before the upload reads the file
        // by path.
        out.close();
        if (!out) return util::fail("write failed");
    }

    progress("upload", 70);
    util::http::Request request{.url = upload_url, .post = true};
    // The part carries enc_name as its file name, so the portal sees the upload name and not the
    // temporary path. The guard on the encrypted file lives until this function returns, which
    // keeps the file in place during the transfer.
    request.form = {{.name = "id", .value = id},
                    {.name = "typeId", .value = type_id},
                    {.name = "btn-submit-photo", .value = "Upload"},
                    {.name = "uplTheFile", .file = enc->path, .file_name = enc_name}};
    auto answer = util::http::fetch(request, options.http);
    if (!answer) return util::fail(answer.error().context("upload"));
    const std::string body = quoted(answer->body, options.quoted_body_max);
    if (answer->status < 200 || answer->status > 299)
        return util::fail("upload HTTP " + std::to_string(answer->status) + ": " + body);
    // The portal's answer may carry what its user sent: only its size is logged.
    diag::log("ws", "upload answered " + std::to_string(answer->body.size()) + " bytes");
    const std::string_view trimmed = trim_white_space(body);
    // A 2xx status is not enough: the portal accepts a file by answering "1". "1\r\n" passes after
    // trimming, while an empty 200 answer counts as a rejection.
    if (trimmed != "1") return util::fail("upload rejected by server (body=" + std::string(trimmed) + ")");
    progress("done", 100);
    return {};
}

}  // namespace

util::http::Options PortalOptions::default_portal_http() {
    util::http::Options http;
    http.protocols = util::http::Protocols::kHttpsOnly;
    http.max_redirects = 10;
    http.connect_timeout = std::chrono::seconds(30);
    http.total_timeout = std::chrono::hours(1);  // large documents on slow lines; the low-speed limit ends stalls
    http.low_speed_bytes = 1;
    http.low_speed_time = std::chrono::seconds(60);
    // 256 shifted left by 20 is 268435456 bytes, or 256 MiB. The 64-bit type is spelled out so the
    // shift is not done in int.
    http.max_body = std::uint64_t{256} << 20;
    return http;
}

// The parameters taken by reference are used after suspension points, so the caller must keep
// bridge, options, reply and approval alive until the coroutine finishes.
awaitable<util::Status> tender_upload(Bridge& bridge, const PortalOptions& options, Json& reply,
                                      const Approve& approval, RequestId request_id, ProgressSender progress) {
    const std::string public_key_path = text_member(reply, "PublicKeyPath");
    const std::string upload_path = text_member(reply, "UploadPath");
    const std::string type_id = text_member(reply, "TypeId");
    std::string id = text_member(reply, "Id");
    // A request without an id gets the current milliseconds, and the same value then serves the
    // messages, the upload form and the reply.
    if (id.empty()) id = now_millis();
    const std::vector<std::string>& files = approval.files;
    // Checked before anything is created or sent, so an empty selection leaves no folder and no
    // begin message behind.
    if (files.empty()) co_return util::fail("no files selected");

    auto desktop = util::desktop_dir();
    if (!desktop) co_return util::fail("desktop dir: no home folder");
    const fs::path save_dir = *desktop / "tender" / today_folder();
    std::error_code ec;
    // An existing folder is not an error, so several uploads on one day share it.
    fs::create_directories(save_dir, ec);
    if (ec) co_return util::fail("create save dir: " + ec.message());
    const std::optional<util::Bytes> stamp = load_saved_stamp_upload(approval.stamp_b64, bridge.services.data_dir);

    progress.send(util::write_compact(progress_message(files, id, false)));

    // Captures copies of the address and the options, so the job on the other thread does not
    // depend on this frame.
    auto fetch = [url = public_key_path, http = options.http] { return util::http::fetch({.url = url}, http); };
    auto fetched = co_await bridge.runtime.blocking(std::move(fetch));
    if (!fetched) co_return util::fail(fetched.error().context("pubkey download"));
    auto cert = certificate_from_body(fetched->body);
    if (!cert) co_return util::fail(cert.error());
    // The opened stream is thrown away; this only proves that the certificate can be used. An
    // unusable one thus fails before any file is signed.
    if (auto usable = EncStream::open(*cert); !usable) co_return util::fail(usable.error());

    const std::vector<std::string> saved_names = saved_copy_names(files);
    const std::vector<std::string> enc_names = upload_names(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = display_name(files[i]);
        // Captures by value because the job carries its own copy onto a blocking thread, where it
        // is called for the later phases.
        auto report = [ui = bridge.ui, request_id, total = files.size(), i, name](const char* phase, int percent) {
            emit_upload_progress(*ui, request_id, i, name, static_cast<std::uint64_t>(percent), phase, total);
        };
        report("sign", 15);
        // Most captures are references into this coroutine's frame or its arguments. They stay
        // valid because the co_await below holds the frame until the job is done; starting the job
        // without awaiting it would break that.
        auto job = [&services = bridge.services, &options, &approval, &stamp, &cert = *cert, file = fs::path(files[i]),
                    saved = save_dir / saved_names[i], enc_name = enc_names[i], &upload_path, &id, &type_id, report] {
            return upload_one(services, options, approval, stamp, cert, file, saved, enc_name, upload_path, id, type_id,
                              report);
        };
        util::Status done = co_await bridge.runtime.blocking(std::move(job));
        // Ends the whole upload at the first failure. Files before this one are already on the
        // portal, later ones are not touched, and no finish message is sent from here.
        if (!done) co_return util::fail(done.error());
    }

    progress.send(util::write_compact(progress_message(files, id, true)));
    emit_saved_dir(*bridge.ui, request_id, save_dir.string());
    // Written after the last file, so a failed upload leaves the reply as it came in. A generated
    // id reaches the page here too.
    reply["Id"] = id;
    reply["Status"] = "Success";
    reply["Description"] = "";
    co_return util::Status{};
}

}  // namespace ws_server
