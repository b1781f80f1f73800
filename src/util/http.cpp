/*
 * Sends one blocking request per call through libcurl, and turns a PKCS#12 bundle into the PEM
 * certificate and key that such a request may present. fetch gathers the body in memory on top of
 * fetch_to, which configures a fresh easy handle, gives up if a setting was refused, and then runs
 * the transfer. While it runs, libcurl calls on_data, which hands body pieces to the sink and
 * notes in a Receiver why it aborted; fetch_to reads those notes afterwards to choose the error.
 * Handle, headers, form and Receiver belong to a single call, so transfers have in common only the
 * one-time libcurl set-up.
 */
#include "util/http.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

#include "util/openssl.hpp"
#include "util/page_texts.hpp"
#include "util/version.hpp"

namespace util::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one transfer, reached by on_data through CURLOPT_WRITEDATA. It borrows the sink,
// handle and options, so it must not outlive the fetch_to call that made it.
struct Receiver {
    const Sink& sink;
    std::uint64_t max_body;
    CURL* handle;
    const Options* options;
    std::uint64_t received = 0;
    // Both kinds of abort look the same to libcurl, a failed write; these flags let fetch_to tell
    // them apart.
    bool over_cap = false;
    bool stopped = false;
};

// Returning anything other than n makes libcurl end the transfer with a write error. The cap is
// tested before the sink runs, so a piece that would cross it is dropped whole: with a cap of
// 1048576 and 1048000 bytes received, a piece of 1000 would make 1049000 and none of it is passed
// on. A body of exactly the cap is accepted.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Receiver*>(user);
    const std::size_t n = size * count;
    if (r->received + n > r->max_body) {
        r->over_cap = true;
        return 0;  // aborts the transfer
    }
    r->received += n;
    if (!r->sink({reinterpret_cast<const std::uint8_t*>(data), n})) {
        r->stopped = true;
        return 0;
    }
    if (r->options->progress) {
        // Libcurl reports -1 when the answer announced no length, and that becomes an empty
        // optional. Progress comes after the sink has accepted the piece, so the count never
        // includes refused bytes.
        curl_off_t length = -1;
        curl_easy_getinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        r->options->progress(r->received, length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
    return n;
}

// The pointer is the address of Request::upload, so the type in this cast must stay identical to
// that field's type. A return of 0 tells libcurl that the body has ended.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    const auto& source = *static_cast<const std::function<std::size_t(std::span<std::uint8_t>)>*>(user);
    return source({reinterpret_cast<std::uint8_t*>(buffer), size * count});
}

// Worker threads may make their first requests at the same moment; call_once lets one of them
// initialise libcurl while the others wait for it to finish.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string over_cap_text(std::uint64_t max_body) {
    return "http: the answer is larger than " + std::to_string(max_body) + " bytes";
}

// Older PKCS#12 bundles (RC2-40, 3DES, MD5) need OpenSSL's legacy provider.
// It is loaded into a library context of its own that is made this thread's
// default only while a bundle is read, so the rest of the program never
// reaches the legacy algorithms.
OSSL_LIB_CTX* pkcs12_context() {
    // Built on first use and kept for the life of the process. The default provider is loaded by
    // name because loading any provider explicitly stops OpenSSL from adding the default one by
    // itself. The result is null if the context cannot be allocated.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx) {
            OSSL_PROVIDER_load(ctx, "default");
            OSSL_PROVIDER_load(ctx, "legacy");  // without it, only modern bundles open
        }
        return ctx;
    }();
    return context;
}

// Switches the calling thread's default OpenSSL context and puts the previous one back on
// destruction, so it must be destroyed on the thread that created it. A null context changes
// nothing and restores nothing. Copying is disabled because a copy would restore a second time.
class ThreadLibraryContext {
public:
    explicit ThreadLibraryContext(OSSL_LIB_CTX* ctx) : previous_(ctx ? OSSL_LIB_CTX_set0_default(ctx) : nullptr) {}
    ~ThreadLibraryContext() {
        if (previous_) OSSL_LIB_CTX_set0_default(previous_);
    }
    ThreadLibraryContext(const ThreadLibraryContext&) = delete;
    ThreadLibraryContext& operator=(const ThreadLibraryContext&) = delete;

private:
    OSSL_LIB_CTX* previous_;
};

// The reason of the newest queued OpenSSL error; the queue is emptied.
std::string openssl_reason(const char* fallback) {
    unsigned long code = ERR_peek_last_error();
    // The reason text lives in OpenSSL's own tables, not in the queue, so it is still valid after
    // the queue is cleared.
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : fallback;
}

using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
// Frees the certificates as well as the stack holding them. The wrapper exists because
// sk_X509_pop_free takes two arguments and a deleter is called with one.
void free_x509_stack(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using X509StackPtr = OpenSslPtr<STACK_OF(X509), free_x509_stack>;

// The memory BIO's contents; its buffer is cleared when the BIO is freed.
std::string_view bio_text(BIO* bio) {
    // The returned view points into the BIO, so it must be copied before the BIO is written to
    // again or freed.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return {data, static_cast<std::size_t>(n > 0 ? n : 0)};
}

// Curl reads the PEM straight from the identity's own buffers.
curl_blob borrowed_blob(const void* data, std::size_t size) {
    // NOCOPY means the bytes must stay alive and unchanged until the transfer is over. The cast
    // only satisfies the field's type.
    return {const_cast<void*>(data), size, CURL_BLOB_NOCOPY};
}

}  // namespace

Result<ClientIdentity> ClientIdentity::from_pkcs12(std::span<const std::uint8_t> der, const SecureString& password) {
    // Declared first so that it is destroyed last: the OpenSSL objects below are freed before the
    // thread's usual context returns.
    ThreadLibraryContext scope(pkcs12_context());
    // Errors left over from earlier work on this thread would otherwise be reported as the reason
    // for a failure here.
    ERR_clear_error();
    // d2i_PKCS12 advances the pointer it is given, so it gets a local one.
    const unsigned char* p = der.data();
    Pkcs12Ptr bundle(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!bundle) return fail("PKCS#12: " + openssl_reason("not a PKCS#12 bundle"));

    // OpenSSL takes the password as a C string: a zero-terminated copy, made
    // in one allocation and wiped on the way out like the original.
    std::vector<char> pass;
    pass.reserve(password.size() + 1);
    pass.assign(password.view().begin(), password.view().end());
    pass.push_back('\0');
    // Declared after `pass`, so it runs before the vector releases its memory, on every way out.
    // Reserving size + 1 above matters for the same reason: if the push_back reallocated, it would
    // leave an unwiped copy of the password behind.
    struct Wipe {
        std::vector<char>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{pass};

    // (An empty password may stand for none; PKCS12_parse tries both itself.)
    if (!password.empty() && PKCS12_mac_present(bundle.get()) &&
        !PKCS12_verify_mac(bundle.get(), pass.data(), -1)) {
        ERR_clear_error();
        return fail("PKCS#12: the password does not open the bundle (MAC check failed)");
    }
    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    STACK_OF(X509)* raw_cas = nullptr;
    // The three outputs start as null and belong to this function on success, so they go into
    // owners before anything else can return.
    if (!PKCS12_parse(bundle.get(), pass.data(), &raw_key, &raw_cert, &raw_cas))
        return fail("PKCS#12: " + openssl_reason("the bundle cannot be read"));
    PkeyPtr key(raw_key);
    X509Ptr cert(raw_cert);
    X509StackPtr cas(raw_cas);
    // PKCS12_parse can succeed on a bundle that lacks a key or a matching certificate, so both are
    // checked separately.
    if (!key) return fail("PKCS#12: the bundle holds no private key");
    if (!cert) return fail("PKCS#12: the bundle holds no certificate for its key");

    BioPtr cert_pem(BIO_new(BIO_s_mem()));
    BioPtr key_pem(BIO_new(BIO_s_secmem()));
    if (!cert_pem || !key_pem || !PEM_write_bio_X509(cert_pem.get(), cert.get()))
        return fail("PKCS#12: " + openssl_reason("out of memory"));
    // The CA certificates follow the client's own, because a PEM chain is read with its first
    // certificate as the one that matches the key. `cas` is null when the bundle carries none, and
    // the loop is then skipped.
    for (int i = 0; cas && i < sk_X509_num(cas.get()); ++i)
        if (!PEM_write_bio_X509(cert_pem.get(), sk_X509_value(cas.get(), i)))
            return fail("PKCS#12: " + openssl_reason("out of memory"));
    // The null cipher writes the key unencrypted, which is why fetch_to sets no passphrase; the
    // text stays in the secure BIO until it is copied into a SecureString.
    if (!PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return fail("PKCS#12: " + openssl_reason("the key cannot be written"));

    ClientIdentity identity;
    identity.certificate_pem_ = std::string(bio_text(cert_pem.get()));
    identity.key_pem_ = SecureString(bio_text(key_pem.get()));
    return identity;
}

std::string user_agent() { return "KavrelKey/" + std::string(kVersion); }

namespace {

// libcurl percent-encodes the quotation mark, CR and LF of a form's file
// names (its HTML5 escaping, the default for HTTP), and streams file parts
// from disk as it sends them.
Result<curl_mime*> build_form(CURL* h, const std::vector<FormPart>& parts) {
    // Owns the whole form while it is being built, so an early return also frees the parts already
    // added.
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
    if (!mime) return fail("http: out of memory");
    for (const FormPart& part : parts) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        if (!p) return fail("http: out of memory");
        // From here `rc` keeps the first failure and the later steps for this part are skipped. An
        // empty `file` makes the part a text field, sent with its explicit size so that zero bytes
        // survive.
        CURLcode rc = curl_mime_name(p, part.name.c_str());
        if (part.file.empty()) {
            if (rc == CURLE_OK) rc = curl_mime_data(p, part.value.data(), part.value.size());
        } else {
            if (rc == CURLE_OK) rc = curl_mime_filedata(p, part.file.c_str());
            // Must come after curl_mime_filedata, which sets the sent name to the local file's own
            // base name; this replaces it.
            if (rc == CURLE_OK) rc = curl_mime_filename(p, part.file_name.c_str());
            if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
        }
        if (rc != CURLE_OK) return fail(std::string(page_texts::kHttpFailed) + curl_easy_strerror(rc));
    }
    // Ownership passes to the caller, which has to free the form after the transfer.
    return mime.release();
}

}  // namespace

// Any HTTP status counts as success here, 404 and 500 included; callers must check the returned
// number. The request, options and sink are borrowed and must stay unchanged until this returns.
Result<long> fetch_to(const Request& request, const Options& options, const Sink& sink) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return fail("http: cannot create a request");
    CURL* h = curl.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& line : request.headers) {
        // Append returns the head of the list, normally the same pointer as before. The owner
        // therefore lets go before taking it back, since a plain reset would free the list just
        // extended. On failure the old list is untouched and still owned.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return fail("http: out of memory");
        (void)headers.release();
        headers.reset(next);
    }

    const char* protocols = options.protocols == Protocols::kHttpsOnly ? "https" : "http,https";
    const std::string agent = user_agent();
    Receiver receiver{sink, options.max_body, h, &options};
    // The allow-list, the limits and the trust anchors must hold; a libcurl
    // that refuses one of them sends no request at all.
    std::vector<CURLcode> settings = {
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols),
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols),
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L),
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects),
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())),
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),  // we run on worker threads
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body)),
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data),
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver),
        curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()),
    };
    if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
        settings.push_back(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes));
        settings.push_back(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count())));
    }
    if (!options.ca_file.empty()) settings.push_back(curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()));
    if (headers) settings.push_back(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    if (const auto& id = options.client_identity) {
        curl_blob cert = borrowed_blob(id->certificate_pem().data(), id->certificate_pem().size());
        curl_blob key = borrowed_blob(id->key_pem().data(), id->key_pem().size());
        settings.push_back(curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM"));
        settings.push_back(curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert));
        settings.push_back(curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM"));
        settings.push_back(curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key));
    }
    // Declared outside the branch because libcurl keeps only a pointer to the form, which has to
    // last through curl_easy_perform. For a POST, a form takes precedence over an upload source,
    // and that over `body`; without `post` all three are ignored.
    std::unique_ptr<curl_mime, MimeDeleter> form;
    if (request.post && !request.form.empty()) {
        auto built = build_form(h, request.form);
        if (!built) return fail(built.error());
        form.reset(*built);
        settings.push_back(curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get()));
    } else if (request.post) {
        settings.push_back(curl_easy_setopt(h, CURLOPT_POST, 1L));
        if (request.upload) {
            settings.push_back(curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload));
            settings.push_back(curl_easy_setopt(h, CURLOPT_READDATA, &request.upload));
            if (request.upload_size)
                settings.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                                    static_cast<curl_off_t>(*request.upload_size)));
        } else {
            // Libcurl does not copy these bytes, and without the explicit size below it would
            // measure them as a C string and stop at the first zero byte.
            settings.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
            settings.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                                static_cast<curl_off_t>(request.body.size())));
        }
    }
    for (CURLcode rc : settings)
        if (rc != CURLE_OK) return fail(std::string(page_texts::kHttpFailed) + curl_easy_strerror(rc));

    CURLcode rc = curl_easy_perform(h);
    // A status line means the answer had begun: what fails after it fails
    // while its body is read.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // For example, a time-out while connecting leaves status at 0 and gives Timeout, while one
    // halfway through the body of a 200 answer gives AnswerIncomplete.
    auto kind = [&](Kind before_answer) { return status != 0 ? Kind::AnswerIncomplete : before_answer; };
    // The cap and stop cases are tested before the general `rc` check, because an abort from
    // on_data arrives as a write error whose text would hide the real cause.
    // CURLE_FILESIZE_EXCEEDED covers a size refused by libcurl itself.
    if (rc == CURLE_FILESIZE_EXCEEDED || receiver.over_cap)
        return fail(kind(Kind::Network), over_cap_text(options.max_body));
    if (receiver.stopped) return fail("http: the receiver stopped");
    if (rc != CURLE_OK)
        return fail(kind(rc == CURLE_OPERATION_TIMEDOUT ? Kind::Timeout : Kind::Network),
                    std::string(page_texts::kHttpFailed) + curl_easy_strerror(rc));
    return status;
}

Result<Response> fetch(const Request& request, const Options& options) {
    Response response;
    // This sink never stops the transfer; max_body is what bounds the memory used. If the transfer
    // fails, the part of the body already gathered is discarded.
    auto status = fetch_to(request, options, [&](std::span<const std::uint8_t> chunk) {
        response.body.insert(response.body.end(), chunk.begin(), chunk.end());
        return true;
    });
    if (!status) return fail(status.error());
    response.status = *status;
    return response;
}

}  // namespace util::http
