#include "announce/desktop_notification.hpp"

#include <gio/gio.h>

#include <memory>

namespace announce {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using Bus = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using GText = std::unique_ptr<gchar, GFree>;

// Owns the error that a GLib call may set.
struct Error {
    GError* error = nullptr;
    ~Error() {
        if (error != nullptr) g_error_free(error);
    }
    util::Status fail(const char* what) const {
        return util::fail(std::string("notification: ") + (error != nullptr ? error->message : what));
    }
};

Variant call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
             std::chrono::milliseconds timeout, Error& error) {
    return Variant(g_dbus_connection_call_sync(bus, kName, kPath, kName, method, args, G_VARIANT_TYPE(reply_type),
                                               G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                               &error.error));
}

bool reads_markup(GVariant* capabilities) {
    GVariantIter* iter = nullptr;
    g_variant_get(capabilities, "(as)", &iter);
    const gchar* cap = nullptr;
    bool markup = false;
    while (g_variant_iter_loop(iter, "&s", &cap))
        if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    g_variant_iter_free(iter);
    return markup;
}

// D-Bus strings must be UTF-8; anything else would be refused by GLib.
GText valid_utf8(const std::string& text) { return GText(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))); }

}  // namespace

util::Status show_notification(const std::string& app_name, const std::string& title, const std::string& body,
                               std::chrono::milliseconds timeout) {
    Error error;
    Bus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error));
    if (!bus) return error.fail("no session bus");
    Variant caps = call(bus.get(), "GetCapabilities", nullptr, "(as)", timeout, error);
    // Without the server's answer we cannot know how it reads the body.
    if (!caps) return error.fail("no notification server");

    GText text = valid_utf8(body);
    if (reads_markup(caps.get())) text = GText(g_markup_escape_text(text.get(), -1));
    GText app = valid_utf8(app_name), summary = valid_utf8(title);
    const gchar* no_actions[] = {nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* args = g_variant_new("(susss^asa{sv}i)", app.get(), 0u, "", summary.get(), text.get(), no_actions,
                                   &hints, -1);
    if (!call(bus.get(), "Notify", args, "(u)", timeout, error)) return error.fail("not shown");
    return {};
}

}  // namespace announce
