#include "commands/viewer.hpp"

#include <gio/gio.h>

#include <memory>

#include "commands/file_access.hpp"
#include "util/page_texts.hpp"

namespace commands {
namespace {

constexpr const char* kCertType = "application/pkix-cert";

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Starts the default handler for certificates with the file as its only
// argument. GLib spawns it detached and reaps the intermediate process, so
// no zombie is left behind and we never wait for the viewer.
util::Status launch_default_viewer(const fs::path& file) {
    GPtr<GAppInfo> app(g_app_info_get_default_for_type(kCertType, FALSE));
    if (!app) return util::fail(std::string(util::page_texts::kNoApplication) + kCertType + " files");
    GPtr<GFile> target(g_file_new_for_path(file.c_str()));
    GList files{target.get(), nullptr, nullptr};
    GError* error = nullptr;
    if (!g_app_info_launch(app.get(), &files, nullptr, &error)) {
        std::string text = error ? error->message : "cannot start " + std::string(g_app_info_get_name(app.get()));
        if (error) g_error_free(error);
        return util::fail(text);
    }
    return {};
}

}  // namespace

Answer open_cert_viewer_blocking(util::Bytes der) {
    auto path = write_private_temp("kavrel_cert.cer", der);
    if (!path) return util::fail(path.error());
    if (auto started = launch_default_viewer(*path); !started) return util::fail(started.error());
    return nullptr;
}

}  // namespace commands
