/*
 * Shows a tray icon over D-Bus by exporting a StatusNotifierItem object and a flat dbusmenu object
 * on the shared session connection. Icon state sits in settings_: the setters store a new value
 * there and then emit a signal, and hosts read the value back through the property and method
 * callbacks. connect() exports the objects, takes a bus name, registers with the watcher and then
 * follows the watcher and its hosts, so it has to succeed before a setter is called. Later changes
 * arrive as GDBus callbacks from the main loop and reach shown_handler_, while menu clicks go to
 * menu_handler_. Icons are owned by a process-wide list, which the free functions add to, search
 * and remove from.
 */
#include "shell/status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace shell {

struct TrayCallbacks;

namespace {

// The registration hands the watcher a bus name without a path, so hosts look for the item at this
// conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Both the export in connect() and the item's Menu property use this constant; hosts find the menu
// through the property, so the two have to agree.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Bounds the wait for a bus peer. connect() makes up to three such calls in a row on the calling
// thread, so slow answers can hold it for nearly 9 seconds.
constexpr int kCallTimeoutMs = 3000;

// GDBus checks incoming calls against this description before the callbacks run, which is why they
// can unpack arguments with fixed format strings. A changed signature here needs the matching
// g_variant_get and g_variant_new changed too. The interface names have to equal kItemInterface
// and kMenuInterface, or the lookups in connect() find nothing.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Lets a unique_ptr own a GError, which has to be released with g_error_free.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// Takes ownership of the error. The message is copied into the returned string before the error is
// freed; a null error gives the fallback text.
std::string take_message(GError* error, const char* otherwise) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    return owned ? owned->message : otherwise;
}

// SNI pixmaps are ARGB32 in network byte order.
GVariant* pixmaps(const TrayPixmap& icon) {
    // The finished list is returned as a floating reference, which the tuple or the GDBus reply it
    // is put into takes over.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // An icon whose pixel data does not fit its size gives an empty list instead of a read past
    // the buffer: 22 x 22 needs exactly 1936 bytes. The factors are widened before multiplying, so
    // that the product is not computed in int.
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == std::size_t(icon.width) * std::size_t(icon.height) * 4) {
        std::vector<std::uint8_t> argb(icon.rgba.size());
        // Moves alpha from the end of each pixel to its front: the bytes 10 20 30 FF (RGBA) become
        // FF 10 20 30. Working byte by byte gives network order whatever the machine's own byte
        // order is.
        for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
            argb[i] = icon.rgba[i + 3];
            argb[i + 1] = icon.rgba[i];
            argb[i + 2] = icon.rgba[i + 1];
            argb[i + 3] = icon.rgba[i + 2];
        }
        // The array copies the bytes, so argb may go out of scope while the variant lives on.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&list);
}

// Holds pointers, so an icon's address stays the same while the list grows; D-Bus callbacks and
// callers keep that address. At process exit the vector goes but the icons are not deleted, so
// their Bus destructors run only through remove_tray_icon or a failed set-up.
std::vector<TrayIcon*>& kept_icons() {
    static std::vector<TrayIcon*> icons;  // kept for the life of the process
    return icons;
}

}  // namespace

// The D-Bus side of one icon.
struct TrayIcon::Bus {
    // Our own reference to the process-wide session connection; other users of it may go on after
    // this icon is gone.
    GDBusConnection* connection = nullptr;
    // Owns the interface descriptions that the lookups in connect() return as borrowed pointers.
    GDBusNodeInfo* node = nullptr;
    // Stays empty until connect() is about to request the name, which tells the destructor whether
    // there is a name to release.
    std::string name;  // our well-known name
    // For this and the four ids below, 0 means not set up; GLib gives out non-zero ids on success.
    // The destructor relies on this after a connect() that stopped half way.
    guint item_registration = 0;
    guint menu_registration = 0;
    guint watcher_watch = 0;
    guint host_signals = 0;
    guint closed_handler = 0;
    // Shared by the asynchronous calls, whose user data is the bare icon pointer; cancelling it is
    // what keeps their callbacks off a deleted icon.
    GCancellable* cancellable = g_cancellable_new();

    // Undoes whatever part of connect() was reached, so it also serves an icon whose set-up
    // failed.
    ~Bus() {
        // Pending calls still run their callbacks from the main loop after this, with a null
        // reply. The callbacks therefore have to check the reply before they touch the icon.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (connection) {
            // The connection is the process's shared one: let the name go, so
            // that the watcher drops the item with it.
            if (!name.empty())
                g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            // These registrations carry the icon's address as user data and sit on a connection
            // that outlives it. One left behind would call into freed memory at the next signal or
            // host request.
            if (watcher_watch) g_bus_unwatch_name(watcher_watch);
            if (host_signals) g_dbus_connection_signal_unsubscribe(connection, host_signals);
            if (item_registration) g_dbus_connection_unregister_object(connection, item_registration);
            if (menu_registration) g_dbus_connection_unregister_object(connection, menu_registration);
            if (closed_handler) g_signal_handler_disconnect(connection, closed_handler);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
    }
};

namespace {

// Menu items are numbered 1..n in their order; 0 is the root.
GVariant* item_properties(const TrayMenuItem& item) {
    // Builds the full property set of one item as a floating dictionary. Callers do not filter it
    // by the property names a host asked for.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
}

// Answers GetLayout for one node. With three items, parent 2 gives node 2 with the properties of
// menu[1] and no children; parent 0, or a number outside 1..3, gives the root with all three below
// it.
GVariant* menu_layout(const std::vector<TrayMenuItem>& menu, int parent) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent > 0 && parent <= int(menu.size()))
        return g_variant_new("(i@a{sv}@av)", parent, item_properties(menu[parent - 1]),
                             g_variant_builder_end(&children));
    // The id is the position plus one, because 0 belongs to the root; the callbacks turn it back
    // with menu[id - 1]. The child list of an item is empty since the menu has a single level.
    for (std::size_t i = 0; i < menu.size(); ++i)
        g_variant_builder_add(&children, "v",
                              g_variant_new("(i@a{sv}@av)", int(i + 1), item_properties(menu[i]),
                                            g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    // Tells the host that the root has children to show; dbusmenu hosts look at this property
    // before they unfold a node.
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root), g_variant_builder_end(&children));
}

}  // namespace

// The bus callbacks reach the icon through these.
struct TrayCallbacks {
    // The item interface declares no out arguments, so a null value is a complete answer. Leaving
    // a call unanswered would keep the host waiting until its timeout.
    static void item_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer) {
        // Activation, scrolling and the context menu are left to the host: the menu carries everything.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Reads settings_ at the moment of the request. This is why the setters store first and signal
    // afterwards: a host that reacts to NewIcon comes back here for the new pixmap.
    static GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer data) {
        auto* icon = static_cast<TrayIcon*>(data);
        const auto& s = icon->settings_;
        std::string_view p(name);
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(s.app_id.c_str());
        if (p == "Title") return g_variant_new_string(s.title.c_str());
        if (p == "Status") return g_variant_new_string(s.visible ? "Active" : "Passive");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmaps(s.icon);
        // A default pixmap has no pixel data, so pixmaps() yields an empty list of the right type;
        // the host still needs a well-typed value.
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps({});
        if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
            p == "AttentionMovieName")
            return g_variant_new_string("");
        // The fields are icon name, pixmaps, title and description; our text goes into the title.
        if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), s.tooltip.c_str(), "");
        // Tells the host to open the menu on a left click instead of calling Activate, which
        // item_call answers without doing anything.
        if (p == "ItemIsMenu") return g_variant_new_boolean(s.menu_on_left_click);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        // GDBus expects an error to be set whenever this callback returns null.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    static void menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        // The address given at registration; it is valid because ~Bus withdraws the registration
        // before the icon is gone.
        auto* icon = static_cast<TrayIcon*>(data);
        const auto& menu = icon->settings_.menu;
        std::string_view m(method);
        if (m == "GetLayout") {
            gint32 parent = 0, depth = 0;
            // The requested property names are skipped by passing null, which allocates nothing.
            // Of the arguments, parent alone shapes the answer.
            g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
            // Carries the same revision that set_menu() announced, so that a host can match this
            // layout to the signal.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u@(ia{sv}av))", icon->layout_revision_,
                                                                menu_layout(menu, parent)));
        } else if (m == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get(parameters, "(aias)", &ids, nullptr);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id = 0;
            // Ids without an item are left out and do not fail the call: for 0, 2 and 9 in a menu
            // of three, only 2 is answered.
            while (g_variant_iter_next(ids, "i", &id))
                if (id > 0 && id <= int(menu.size()))
                    g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(menu[id - 1]));
            // The format "ai" hands out a newly allocated iterator, which the caller has to free.
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const char* name = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &name);
            GVariant* value = nullptr;
            // The root and unknown ids leave value null and end in the error below, as does a
            // property name the item does not have.
            if (id > 0 && id <= int(menu.size())) {
                // The dictionary comes as a floating reference; sinking it makes it ours, so that
                // the unref after the lookup releases it.
                GVariant* props = g_variant_ref_sink(item_properties(menu[id - 1]));
                value = g_variant_lookup_value(props, name, nullptr);
                g_variant_unref(props);
            }
            if (value) g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            else g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
        } else if (m == "Event") {
            gint32 id = 0;
            const char* event = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            // Events other than "clicked", such as "opened" or "hovered", choose nothing. The
            // item's id is copied out because the handler may call set_menu() and replace the
            // vector that menu refers to.
            std::string chosen = std::string_view(event) == "clicked" && id > 0 && id <= int(menu.size())
                                     ? menu[id - 1].id : std::string();
            // Answered before the handler runs, so that the host does not wait for whatever the
            // application does on a click.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (!chosen.empty() && icon->menu_handler_) icon->menu_handler_(chosen);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            // Collects the chosen ids first, so that the batch gets its one answer before the
            // handler sees the clicks, which are then passed on in the order they came.
            std::vector<std::string> chosen;
            gint32 id = 0;
            const char* event = nullptr;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr))
                if (std::string_view(event) == "clicked" && id > 0 && id <= int(menu.size()))
                    chosen.push_back(menu[id - 1].id);
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
            for (const auto& c : chosen)
                if (icon->menu_handler_) icon->menu_handler_(c);
        } else if (m == "AboutToShow") {
            // No update is needed on opening, because set_menu() and set_item_text() announce
            // changes when they happen.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            auto empty = [] { return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0); };
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", empty(), empty()));
        } else {
            // GDBus itself refuses methods the description does not declare, and the declared ones
            // have branches above. This answers a method added to the description without a branch
            // here, whose caller would otherwise wait for its timeout.
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
        }
    }

    // These values are the same for any icon, so the user data is not needed.
    static GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer) {
        std::string_view p(name);
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // The watcher's answer to our registration, then whether a host is there.
    static void registered(GObject* source, GAsyncResult* result, gpointer data) {
        // The reply is fetched and checked before data is used, because after a cancelled call
        // data may point to a deleted icon.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;  // cancelled with the icon, or refused: the watcher's vanishing tells the rest
        g_variant_unref(reply);
        auto* icon = static_cast<TrayIcon*>(data);
        // Marked at once, so that host_signal starts asking and host_answer has the right value to
        // pass on. shown_handler_ hears of it through set_registered() when the host's answer is
        // in.
        icon->registered_ = true;
        ask_for_host(icon);
    }

    // Asks without blocking and continues in host_answer. No-auto-start keeps the question from
    // launching a watcher when none is running.
    static void ask_for_host(TrayIcon* icon) {
        g_dbus_connection_call(icon->bus_->connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                               icon->bus_->cancellable, host_answer, icon);
    }

    static void host_answer(GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // As in registered(), a null reply may mean that the icon is gone, so data must not be
        // touched. The last known host state stays.
        if (!reply) return;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The property arrives as a variant that could hold another type, on which
        // g_variant_get_boolean must not be called; anything but a boolean true counts as no host.
        bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        auto* icon = static_cast<TrayIcon*>(data);
        // Passes registered_ as it stands now, not as it was when the question went out: if the
        // watcher vanished meanwhile, the icon stays unregistered.
        icon->set_registered(icon->registered_, host);
    }

    // A restarted watcher does not know our item, so it is registered again at every appearance.
    // The chain goes on through registered, ask_for_host and host_answer to set_registered(),
    // which reports a change.
    static void watcher_appeared(GDBusConnection* connection, const char*, const char*, gpointer data) {
        auto* icon = static_cast<TrayIcon*>(data);
        g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", icon->bus_->name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, icon->bus_->cancellable,
                               registered, icon);
    }

    // A host is reached through the watcher, so both states fall together. GLib also calls this
    // soon after connect() when nobody owns the watcher's name; set_registered() then finds no
    // change to report.
    static void watcher_vanished(GDBusConnection*, const char*, gpointer data) {
        static_cast<TrayIcon*>(data)->set_registered(false, false);
    }

    static void host_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                            gpointer data) {
        // The signal's name and arguments are ignored: whichever watcher signal comes, the current
        // host state is asked for anew. That covers hosts coming and going alike.
        auto* icon = static_cast<TrayIcon*>(data);
        if (icon->registered_) ask_for_host(icon);
    }

    static void bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
        auto* icon = static_cast<TrayIcon*>(data);
        // Read before the flag goes up, so that the handler hears of a loss only if the icon was
        // shown until now.
        bool was = icon->shown();
        icon->bus_closed_ = true;
        if (was && icon->shown_handler_) icon->shown_handler_(false);
    }
};

// Stores the settings and leaves the bus alone; connect() does the part that can fail.
TrayIcon::TrayIcon(TraySettings settings) : settings_(std::move(settings)) {}

// Deleting the Bus withdraws the callbacks that hold this icon's address.
TrayIcon::~TrayIcon() { delete bus_; }

// Signals and the name release are merely queued when sent. This blocks until they are written
// out, which matters when the process is about to end; without a connection it does nothing.
void TrayIcon::flush() {
    if (bus_ != nullptr && bus_->connection != nullptr) g_dbus_connection_flush_sync(bus_->connection, nullptr, nullptr);
}

// To be called once per icon, since it replaces bus_. An early return leaves the Bus partly
// filled, and its destructor clears that up. Objects are exported before the name is announced, so
// that a host asking at once finds them in place.
util::Status TrayIcon::connect() {
    bus_ = new Bus;
    // Reused by the calls below: GLib sets it only on failure, and each failure that fills it
    // returns, so it is null again for the next call.
    GError* error = nullptr;
    bus_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_->connection) return util::fail("no session bus: " + take_message(error, "unknown error"));
    // Our own process ends with the application, not with the bus.
    g_dbus_connection_set_exit_on_close(bus_->connection, FALSE);
    bus_->closed_handler = g_signal_connect(bus_->connection, "closed", G_CALLBACK(TrayCallbacks::bus_closed), this);

    bus_->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!bus_->node) return util::fail(take_message(error, "bad interface description"));
    // The null third entry means that no property can be written, in line with the "read" access
    // in the description.
    static const GDBusInterfaceVTable item_vtable{TrayCallbacks::item_call, TrayCallbacks::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{TrayCallbacks::menu_call, TrayCallbacks::menu_property, nullptr, {}};
    bus_->item_registration = g_dbus_connection_register_object(
        bus_->connection, kItemPath, g_dbus_node_info_lookup_interface(bus_->node, kItemInterface), &item_vtable,
        this, nullptr, &error);
    if (!bus_->item_registration) return util::fail(take_message(error, "cannot export the tray icon"));
    bus_->menu_registration = g_dbus_connection_register_object(
        bus_->connection, kMenuPath, g_dbus_node_info_lookup_interface(bus_->node, kMenuInterface), &menu_vtable,
        this, nullptr, &error);
    if (!bus_->menu_registration) return util::fail(take_message(error, "cannot export the tray menu"));

    // Counts the attempts that get this far. In process 4242 the first name ends in -4242-1 and
    // the next in -4242-2, so the delayed release of an old name cannot hit a newer icon's.
    static int serial = 0;
    bus_->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    GVariant* owned = g_dbus_connection_call_sync(bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_->name.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (!owned) return util::fail("cannot name the tray icon on the bus: " + take_message(error, "unknown error"));
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    // RequestName answers 1 when we became the owner. As we do not queue, a name held by someone
    // else gives a different number straight away.
    if (answer != 1) return util::fail("the tray icon's bus name is taken");

    // Subscribed before the host is asked for below, so that a host arriving in between is not
    // missed: its signal waits for the main loop and leads to a fresh question.
    bus_->host_signals = g_dbus_connection_signal_subscribe(
        bus_->connection, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        TrayCallbacks::host_signal, this, nullptr);

    // Registered right away, so that set-up knows whether anyone shows the icon.
    GVariant* reply = g_dbus_connection_call_sync(bus_->connection, kWatcherName, kWatcherPath, kWatcherName,
                                                  "RegisterStatusNotifierItem", g_variant_new("(s)", bus_->name.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                                  nullptr);
    // No answer is not a failure: with no watcher running the icon stays unregistered, and
    // watcher_appeared registers it when one comes.
    if (reply) {
        g_variant_unref(reply);
        registered_ = true;
        // The same question as in ask_for_host, but waited for. The fields are written directly,
        // without calling shown_handler_, so the state is known when connect() returns.
        GVariant* host = g_dbus_connection_call_sync(
            bus_->connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
        if (host) {
            GVariant* value = nullptr;
            g_variant_get(host, "(v)", &value);
            host_ = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(host);
        }
    }
    // Later comings and goings of the watcher; its first "appeared" registers again, which watchers accept.
    bus_->watcher_watch = g_bus_watch_name_on_connection(bus_->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         TrayCallbacks::watcher_appeared,
                                                         TrayCallbacks::watcher_vanished, this, nullptr);
    // Success means that the icon is on the bus, not that a host displays it; shown() tells that.
    return {};
}

// Compares shown() before and after, so repeating a known state, as the second registration after
// connect() usually does, makes no report. The fields are stored before the handler runs, so it
// sees the new state.
void TrayIcon::set_registered(bool registered, bool host) {
    bool was = shown();
    registered_ = registered;
    host_ = host;
    if (was != shown() && shown_handler_) shown_handler_(shown());
}

// Broadcasts to whoever listens on the bus. A floating GVariant in parameters is taken over by the
// call, and null stands for no arguments. Success means the signal was queued, not that a host
// received it; connect() must have succeeded, as bus_ is used unchecked.
util::Status TrayIcon::emit(const char* path, const char* interface, const char* signal, void* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus_->connection, nullptr, path, interface, signal,
                                       static_cast<GVariant*>(parameters), &error))
        return util::fail(take_message(error, "cannot reach the session bus"));
    return {};
}

util::Status TrayIcon::set_tooltip(std::string text) {
    // Stored before the signal, which carries no text: the host reads ToolTip back through
    // item_property. The new text is kept even when the signal cannot be sent.
    settings_.tooltip = std::move(text);
    return emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
}

util::Status TrayIcon::set_icon(TrayPixmap icon) {
    // Checked before storing, so that after the bus has closed the old pixmap stays in settings_.
    if (bus_closed_) return util::fail("the session bus is gone");
    settings_.icon = std::move(icon);
    return emit(kItemPath, kItemInterface, "NewIcon", nullptr);
}

// Changes one label without a new layout revision, so hosts need not fetch the menu again. For the
// second item the signal carries (2, {"label": text}), numbered as in menu_layout. The first item
// with a matching id is taken, and an unknown id is an error.
util::Status TrayIcon::set_item_text(std::string_view item, std::string text) {
    for (std::size_t i = 0; i < settings_.menu.size(); ++i) {
        if (settings_.menu[i].id != item) continue;
        settings_.menu[i].text = std::move(text);
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        GVariantBuilder label;
        g_variant_builder_init(&label, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&label, "{sv}", "label", g_variant_new_string(settings_.menu[i].text.c_str()));
        g_variant_builder_add(&updated, "(i@a{sv})", int(i + 1), g_variant_builder_end(&label));
        // The second argument lists removed properties; an empty array still needs its element
        // type named, since it has no element to take it from.
        return emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                    g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                  g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
    }
    return util::fail("no menu item " + std::string(item));
}

util::Status TrayIcon::set_title(std::string title) {
    settings_.title = std::move(title);
    return emit(kItemPath, kItemInterface, "NewTitle", nullptr);
}

util::Status TrayIcon::set_menu(std::vector<TrayMenuItem> menu) {
    settings_.menu = std::move(menu);
    // The revision is raised before it is sent, so a GetLayout that follows reports the same
    // number: from 4 the signal says (5, 0), where 0 is the root and means the whole menu. Ids
    // follow the order of the new list.
    return emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", ++layout_revision_, 0));
}

util::Status TrayIcon::set_visible(bool visible) {
    settings_.visible = visible;
    // Unlike the other item signals used here, this one carries the new value; it has to use the
    // same words as the Status property.
    return emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

// An unknown item gives an empty string, which looks the same as an item without text.
std::string TrayIcon::item_text(std::string_view item) const {
    for (const auto& i : settings_.menu)
        if (i.id == item) return i.text;
    return {};
}

// Ids are unique within the process, and a duplicate is refused before anything touches the bus.
// The returned pointer is borrowed: the icon belongs to kept_icons() and is valid until
// remove_tray_icon().
util::Result<TrayIcon*> add_tray_icon(TraySettings settings) {
    if (tray_icon(settings.id)) return util::fail("a tray icon " + settings.id + " exists already");
    // Owned here until connect() has succeeded, so a failure deletes the icon along with the part
    // of the bus set-up it had reached.
    std::unique_ptr<TrayIcon> icon(new TrayIcon(std::move(settings)));
    if (auto connected = icon->connect(); !connected) return util::fail(connected.error());
    kept_icons().push_back(icon.release());
    return kept_icons().back();
}

// Returns a borrowed pointer, or null for an unknown id; add_tray_icon uses the null to see that
// an id is free.
TrayIcon* tray_icon(std::string_view id) {
    for (auto* icon : kept_icons())
        if (icon->id() == id) return icon;
    return nullptr;
}

bool remove_tray_icon(std::string_view id) {
    auto& icons = kept_icons();
    auto it = std::find_if(icons.begin(), icons.end(), [&](TrayIcon* icon) { return icon->id() == id; });
    if (it == icons.end()) return false;
    // Ends the icon's bus presence and makes pointers to it from add_tray_icon or tray_icon
    // invalid. The name release is only queued here, and its answer is not waited for.
    delete *it;
    icons.erase(it);
    return true;
}

// Asks the desktop portal for the colour scheme and blocks for up to a second. Dark is the
// default: no bus, no portal, no preference or an unexpected type all give true, and an explicit
// light setting alone gives false.
bool prefers_dark_panel() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return true;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return true;
    // The value comes wrapped once or twice, depending on the portal's version.
    GVariant* value = nullptr;
    // Takes the first wrapping off: an answer wrapped once leaves the number here, and one wrapped
    // twice leaves another variant for the loop to open.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        // The inner value holds its own reference, so the wrapper can be released before moving on
        // to it.
        g_variant_unref(value);
        value = inner;
    }
    // 0 no preference, 1 dark, 2 light.
    bool light = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 2;
    g_variant_unref(value);
    return !light;
}

}  // namespace shell
