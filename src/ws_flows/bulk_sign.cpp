/*
 * Signs a list of PDFs named by a page request: each is downloaded to a private batch folder,
 * signed there and uploaded again. bulk_sign runs as a coroutine and hands the transfers and the
 * signing to runtime.blocking, one document at a time. Downloads all come first, because a manual
 * placement is asked for once and then serves the whole batch. Results and failure texts are kept
 * by the entry's position in the request, and the reply is changed only when no entry failed.
 */
#include "ws_flows/bulk_sign.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diag/log.hpp"
#include "ops/sign.hpp"
#include "pkcs11/text.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/json_compact.hpp"
#include "util/page_texts.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/request_stamp.hpp"

namespace ws_server {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// A null pointer, a value of another type and a blank string all give the empty string, so callers
// need one test for "not given".
std::string trimmed_text(const Json* value) {
    return value && value->is_string() ? std::string(trim_white_space(value->get_ref<const std::string&>()))
                                       : std::string();
}

// The text after the last slash: "docs/a.pdf" gives "a.pdf", and a text ending in a slash gives an
// empty name.
std::string display_of(const std::string& url) {
    const auto slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::uint64_t batch_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number; it becomes 0.
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// The batch's private folder, removed with everything in it when the batch
// ends in any way.
struct BatchDir {
    fs::path path;
    // The error_code overload keeps a failed removal from throwing out of the destructor. Keep one
    // instance per folder: a copy would delete the folder at the end of its own life.
    ~BatchDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

struct Document {
    // Position in the request's list, not among the downloads: if entry 1 of three fails, the two
    // documents kept have the indexes 0 and 2.
    std::size_t index = 0;
    fs::path file;
    std::string upload_url;
    std::string name;
};

std::vector<std::string> otp_headers(const std::string& otp) {
    if (otp.empty()) return {};
    return {"OTP: " + otp};
}

// One download streamed into `target`.
util::Status download(const std::string& url, const std::string& otp, const fs::path& target,
                      const util::http::Options& http) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return util::fail("write temp: cannot create " + target.string());
    bool write_failed = false;
    // The callback returns false after a failed write, to stop the transfer instead of reading on
    // with nowhere to put the data.
    auto status = util::http::fetch_to({.url = url, .headers = otp_headers(otp)}, http,
                                       [&](std::span<const std::uint8_t> chunk) {
                                           out.write(reinterpret_cast<const char*>(chunk.data()),
                                                     static_cast<std::streamsize>(chunk.size()));
                                           write_failed = !out;
                                           return !write_failed;
                                       });
    // Tested before the transfer's own status, so that a disk error is reported as such whatever
    // fetch_to returned for the stopped transfer.
    if (write_failed) return util::fail("write temp: cannot write " + target.string());
    if (!status) return util::fail(status.error().context("download"));
    if (*status < 200 || *status > 299) return util::fail("download HTTP " + std::to_string(*status));
    // Closing flushes what the stream still buffers, so a full disk may show only now; the check
    // has to follow the close.
    out.close();
    if (!out) return util::fail("write temp: cannot write " + target.string());
    return {};
}

// One document signed into the batch folder and uploaded from there.
util::Status sign_and_upload(const ops::Services& services, const PortalOptions& options, const Approve& approval,
                             const std::optional<util::Bytes>& stamp, const signing::pdf::Placement& placement,
                             const Document& doc, const std::string& otp, const std::string& upload_name,
                             const std::function<void(const char*, int)>& progress) {
    // The output name comes from the batch file, which is unique in the folder: "bulk_1000_2.pdf"
    // gives "bulk_1000_2_signed.pdf". The name the receiver sees is `upload_name`.
    ops::FileToSign what{doc.file, stamp, placement, doc.file.stem().string() + "_signed.pdf"};
    auto signed_file = ops::sign_file(services, ops::SigningKey{approval.token, approval.cert, approval.pin, false}, what);
    if (!signed_file) return util::fail(signed_file.error());
    progress("upload", 80);
    util::http::Request request{.url = doc.upload_url, .post = true, .headers = otp_headers(otp)};
    request.form.push_back({.name = "file", .file = signed_file->output, .file_name = upload_name,
                            .content_type = "application/pdf"});
    // The one-time password travels in the header and in both form fields; when it is empty, none
    // of the three is sent.
    if (!otp.empty()) {
        request.form.push_back({.name = "token", .value = otp});
        request.form.push_back({.name = "OTP", .value = otp});
    }
    auto answer = util::http::fetch(request, options.http);
    // The signed copy goes before the answer is examined, so success and failure alike free the
    // space during a long batch. If the removal fails, the batch folder's own removal still
    // follows.
    std::error_code ec;
    fs::remove(signed_file->output, ec);
    if (!answer) return util::fail(answer.error().context("upload"));
    if (answer->status < 200 || answer->status > 299) {
        // The body can hold any bytes, so it is made valid UTF-8 first; the cut below depends on
        // finding character boundaries.
        std::string body = pkcs11::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(answer->body.data()), answer->body.size()));
        return util::fail("upload HTTP " + std::to_string(answer->status) + ": " +
                          std::string(cut_at_char_boundary(body, options.quoted_body_max)));
    }
    return {};
}

void set_result(Json& entry, bool ok, const std::string& error) {
    // Indexing by name turns a null entry into an object, but throws on a number, a string or an
    // array.
    if (!entry.is_object() && !entry.is_null()) return;  // no room for the keys; the error text still counts
    entry["SignResult"] = ok ? 0 : 2;
    entry["ErrorMessage"] = error;
    entry["Response"] = "";
}

std::string join(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        // Empty texts stand for entries without a failure: "", "a", "", "b" gives "a; b". An empty
        // result therefore means that nothing failed.
        if (t.empty()) continue;
        if (!out.empty()) out += "; ";
        out += t;
    }
    return out;
}

}  // namespace

std::string bulk_upload_name(std::string_view display_name) {
    std::string_view base = display_name;
    // Only these two spellings are removed: "a.PDF" becomes "a[signed].pdf", while "a.Pdf" becomes
    // "a.Pdf[signed].pdf".
    if (base.ends_with(".pdf") || base.ends_with(".PDF")) base.remove_suffix(4);
    return std::string(base) + "[signed].pdf";
}

// The parameters are references used across suspensions, so the caller must keep `bridge`,
// `options`, `reply` and `approval` alive until the coroutine has finished.
awaitable<util::Status> bulk_sign(Bridge& bridge, const PortalOptions& options, Json& reply, const Approve& approval,
                                  RequestId id) {
    const std::string otp = trimmed_text(member(reply, "OTP"));
    const Json* files = member(reply, "PDFFiles");
    if (!files || !files->is_array() || files->empty()) co_return util::fail("no PDFFiles in request");
    // Work happens on a copy, so each early return leaves the request's own list as it came.
    Json results = *files;
    const std::size_t total = results.size();
    const std::optional<std::string> stamp_url = request_stamp_data_url(reply);

    auto dir = util::temp::make_subdir();
    if (!dir) co_return util::fail(dir.error());
    BatchDir batch{*dir};
    const std::uint64_t batch_time = batch_millis();
    // The bridge's services with the batch's own folder for the signed outputs.
    ops::Services services = bridge.services;
    // Only this copy is redirected; other requests go on using the bridge's temp folder.
    services.temp_dir = batch.path;

    auto report = [ui = bridge.ui, id, total](std::size_t i, const std::string& name) {
        // Everything is captured by value, because the callback is also called from inside the
        // signing job, away from this loop's variables.
        return [ui, id, total, i, name](const char* phase, int percent) {
            emit_upload_progress(*ui, id, i, name, static_cast<std::uint64_t>(percent), phase, total);
        };
    };
    std::vector<std::string> failures(total);
    std::vector<Document> downloaded;
    for (std::size_t i = 0; i < total; ++i) {
        const Json& entry = results[i];
        const std::string from = entry.is_object() ? trimmed_text(member(entry, "SignFileName")) : std::string();
        const std::string to = entry.is_object() ? trimmed_text(member(entry, "SignedFileName")) : std::string();
        const std::string name = display_of(from);
        auto progress = report(i, name);
        // Stands as the entry's error when either address is missing or the entry is no object;
        // otherwise the download's status replaces it.
        util::Status got = util::fail("missing SignFileName/SignedFileName");
        const fs::path file = batch.path / ("bulk_" + std::to_string(batch_time) + "_" + std::to_string(i) + ".pdf");
        if (!from.empty() && !to.empty()) {
            progress("download", 15);
            auto job = [from, otp, file, http = options.http] { return download(from, otp, file, http); };
            got = co_await bridge.runtime.blocking(std::move(job));
        }
        if (got) {
            progress("downloaded", 100);
            downloaded.push_back({i, file, to, name});
            continue;
        }
        diag::log("ws", "bulk download #" + std::to_string(i) + " " + std::string(cut_at_char_boundary(from, 200)) +
                            ": " + got.error());
        progress("error", 0);
        set_result(results[i], false, got.error());
        failures[i] = got.error();
    }
    // One successful download is enough to go on. With none, only the first error is quoted, and
    // the user is not asked for a placement.
    if (downloaded.empty()) {
        std::string first;
        for (const auto& f : failures)
            if (!f.empty() && first.empty()) first = f;
        co_return util::fail("all downloads failed (" + first + ")");
    }

    std::optional<util::Bytes> stamp = load_saved_stamp_bulk(approval.stamp_b64, bridge.services.data_dir);
    signing::pdf::Placement placement = resolve_auto_placement(reply);
    if (approval.manual_stamp) {
        auto executor = co_await boost::asio::this_coro::executor;
        // The slot is open before the front-end hears of the documents, so
        // that an early answer finds it. It comes back closed when the pop-up
        // has moved on to another request, or the page has gone, meanwhile.
        auto receiver = bridge.state->open_bulk_placement(executor, id);
        // Waiting on a timer suspends only this coroutine; a sleep would block the executor's
        // thread.
        boost::asio::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(boost::asio::use_awaitable);
        // The front-end is given the paths of the downloaded files, so these have to stay in place
        // until the decision has arrived.
        Json ready_files = Json::array();
        for (const auto& doc : downloaded) ready_files.push_back({{"name", doc.name}, {"path", doc.file.string()}});
        Json ready{{"files", ready_files}, {"id", id_text(id)}, {"stamp", stamp_url ? Json(*stamp_url) : Json(nullptr)}};
        (void)bridge.ui->emit("ws-bulk-ready", util::write_compact(ready));
        // As long as a request waits for the user's decision, no longer: the
        // placement screen also goes when the pop-up shows another request.
        auto decision = co_await receiver.receive(bridge.options.decision_limit);
        // Null when no decision came as well as when the decision was something other than a
        // placement; both end the batch before anything is signed.
        auto* submit = decision.value ? std::get_if<SubmitPlacement>(&*decision.value) : nullptr;
        if (!submit) {
            // The batch folder goes with `batch`.
            if (decision.kind == Received<BulkPlacementDecision>::Kind::kTimedOut)
                diag::log("ws", "bulk: no placement in time → user_cancelled");
            if (bridge.state->page_gone(id)) co_return util::fail(util::page_texts::kPageLeft);
            co_return util::fail(util::page_texts::kUserCancelled);
        }
        placement = submit->placement;
        // Stays empty when no picture was sent or its base64 does not decode.
        std::optional<util::Bytes> submitted;
        if (submit->stamp_b64)
            if (auto decoded = util::base64_decode(trim_white_space(*submit->stamp_b64)))
                submitted = std::move(*decoded);
        // The approval's own picture does not count here: the submitted one,
        // else the saved stamp.
        stamp = load_saved_stamp_bulk(std::move(submitted), bridge.services.data_dir);
    }

    for (const auto& doc : downloaded) {
        auto progress = report(doc.index, doc.name);
        progress("sign", 55);
        const std::string upload_name = bulk_upload_name(doc.name);
        // Unlike the download job, this one borrows the coroutine's variables by reference, so it
        // must not outlive the co_await below.
        auto job = [&services, &options, &approval, &stamp, &placement, &doc, &otp, upload_name, progress] {
            return sign_and_upload(services, options, approval, stamp, placement, doc, otp, upload_name, progress);
        };
        util::Status done = co_await bridge.runtime.blocking(std::move(job));
        std::error_code ec;
        // The download is dropped whether or not the signing worked; the path sent to the
        // front-end is no longer valid from here on.
        fs::remove(doc.file, ec);
        if (!done) {
            progress("error", 0);
            set_result(results[doc.index], false, done.error());
            failures[doc.index] = done.error();
            // A failed document does not stop the ones after it.
            continue;
        }
        progress("done", 100);
        set_result(results[doc.index], true, "");
        // On input this member was the upload address; the result names the uploaded file beneath
        // it. Trailing slashes go first, so "up//" and "a.pdf" give "up/a[signed].pdf". The entry
        // is sure to be an object, since others never reach `downloaded`.
        std::string to = doc.upload_url;
        while (to.ends_with('/')) to.pop_back();
        results[doc.index]["SignedFileName"] = to + "/" + upload_name;
    }

    // A single failure fails the batch: with one of three documents failing, the caller gets that
    // error text and an unchanged `reply`, although the other two are already uploaded.
    if (std::string joined = join(failures); !joined.empty()) co_return util::fail(joined);
    reply["PDFFiles"] = std::move(results);
    co_return util::Status{};
}

}  // namespace ws_server
