// The window and web-view services: what pages may do to a window, and what
// they may ask of it, answered from what GTK and GDK report. Sizes and
// positions are logical pixels; monitors in the same units with their scale
// factor beside them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/services.hpp"

namespace shell {
namespace {

using nlohmann::json;

// A window command: runs `fn` on the target window and answers its value.
CommandHandler on_window(Shell& shell, std::function<json(Window&, const json&)> fn) {
    // The shell is captured by reference, so it must outlive every handler built here. Each call
    // replies once, with the lookup's error or with what `fn` returns. `fn` cannot report a
    // failure, so commands that refuse bad arguments, such as set_size, do the lookup themselves.
    return [&shell, fn = std::move(fn)](const Invocation& call, Reply reply) {
        auto w = target_window(shell, call);
        if (!w) return reply.error(w.error());
        reply.ok(fn(**w, call.args));
    };
}

// For commands that read no arguments; what the page sends along is ignored. Answers taken from a
// gboolean go through bool() first: it is an int, and json would store 1 where pages expect true.
CommandHandler query(Shell& shell, std::function<json(Window&)> fn) {
    return on_window(shell, [fn = std::move(fn)](Window& w, const json&) { return fn(w); });
}

// size_json(800, 600) gives {"width":800,"height":600}. The size and position answers below are
// built by these two helpers, so renaming a key here changes them all.
json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
json point_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// Null until the GTK window is realized, so callers test it before handing it to GDK.
GdkWindow* gdk_of(Window& w) { return gtk_widget_get_window(GTK_WIDGET(w.gtk())); }

// A window not yet realized answers false. The state is a set of flags, several of which can be
// set at once, hence the & and not a comparison.
bool has_state(Window& w, GdkWindowState state) {
    GdkWindow* gdk = gdk_of(w);
    return gdk && (gdk_window_get_state(gdk) & state);
}

// The window as the window manager frames it; the bare window without a frame.
GdkRectangle frame_of(Window& w) {
    // The zeros stand while there is no GDK window, so outer_size then answers 0 by 0 and not an
    // error.
    GdkRectangle frame{0, 0, 0, 0};
    if (GdkWindow* gdk = gdk_of(w)) gdk_window_get_frame_extents(gdk, &frame);
    return frame;
}

json monitor_json(GdkMonitor* monitor) {
    // Lets callers pass on GDK's answer untested: a point on no monitor, for one, reaches the page
    // as null and not as an error.
    if (!monitor) return nullptr;
    GdkRectangle area, work;
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", point_json(area.x, area.y)},
            {"size", size_json(area.width, area.height)},
            {"workArea", {{"position", point_json(work.x, work.y)}, {"size", size_json(work.width, work.height)}}},
            {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

// The monitor whose area holds the point; none between or beyond them.
GdkMonitor* monitor_at(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        // The left and top edges belong to the monitor, the right and bottom ones do not. With two
        // 1920-wide monitors side by side from x = 0, x = 1919 falls on the first and x = 1920 on
        // the second. Where areas overlap, the first in GDK's order wins.
        if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) return monitor;
    }
    return nullptr;
}

// "dark" when GTK is set to draw dark (the preference or a dark theme's name), else "light".
std::string theme_of(Window& w) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.gtk()));
    gboolean prefer_dark = FALSE;
    char* name = nullptr;
    // g_object_get writes through untyped pointers, so the flag must be a gboolean and not a bool.
    // The name comes back as a copy that has to be freed, and it can be null.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    for (auto& c : theme) c = char(g_ascii_tolower(c));
    // The whole || chain is the condition of the ?:. The name was lowered first, so "Adwaita-Dark"
    // matches as "adwaita-dark".
    return prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark") ? "dark" : "light";
}

}  // namespace

Service window_service(Shell& shell) {
    // Turns a Window method without arguments into a command that answers null. The reply goes out
    // once the method returns; it does not tell that the window manager has carried the change
    // out.
    auto act = [&shell](void (Window::*fn)()) {
        return on_window(shell, [fn](Window& w, const json&) { (w.*fn)(); return json(); });
    };
    return {
        {"show", act(&Window::show)},
        {"hide", act(&Window::hide)},
        {"close", act(&Window::request_close)},
        {"center", act(&Window::center)},
        {"set_focus", act(&Window::focus)},
        {"set_size", [&shell](const Invocation& call, Reply reply) {
             auto w = target_window(shell, call);
             if (!w) return reply.error(w.error());
             // Takes both {"value":{"width":800,"height":600}} and the bare
             // {"width":800,"height":600}. The contains test has to come first, as operator[] on a
             // const json must not be given an absent key.
             const json& size = call.args.contains("value") ? call.args["value"] : call.args;
             auto width = number_arg(size, "width"), height = number_arg(size, "height");
             // Tested before the cut to int: 0.5 is refused instead of becoming 0, while 800.9
             // passes and becomes 800.
             if (!width || !height || *width < 1 || *height < 1)
                 return reply.error("set_size needs a positive width and height");
             (*w)->set_size(int(*width), int(*height));
             reply.ok();
         }},
        {"set_position", [&shell](const Invocation& call, Reply reply) {
             auto w = target_window(shell, call);
             if (!w) return reply.error(w.error());
             const json& at = call.args.contains("value") ? call.args["value"] : call.args;
             auto x = number_arg(at, "x"), y = number_arg(at, "y");
             // Zero and negative values pass, since a monitor can lie left of or above the origin.
             // Fractions are cut towards zero: -10.7 becomes -10.
             if (!x || !y) return reply.error("set_position needs x and y");
             (*w)->set_position(int(*x), int(*y));
             reply.ok();
         }},
        // A title-bar double click: only a window the user may resize grows to the screen.
        {"internal_toggle_maximize", query(shell, [](Window& w) {
             // A window of fixed size is left alone and the page still gets null, not an error.
             // Maximizing is a request to the window manager, so is_maximized may give the old
             // state for a moment.
             if (gtk_window_get_resizable(w.gtk())) {
                 if (gtk_window_is_maximized(w.gtk())) gtk_window_unmaximize(w.gtk());
                 else gtk_window_maximize(w.gtk());
             }
             return json();
         })},

        {"title", query(shell, [](Window& w) {
             const char* t = gtk_window_get_title(w.gtk());
             return json(t ? t : "");
         })},
        {"is_visible", query(shell, [](Window& w) { return json(w.visible()); })},
        {"is_focused", query(shell, [](Window& w) { return json(bool(gtk_window_is_active(w.gtk()))); })},
        {"is_enabled", query(shell, [](Window& w) { return json(bool(gtk_widget_is_sensitive(GTK_WIDGET(w.gtk())))); })},
        {"is_resizable", query(shell, [](Window& w) { return json(bool(gtk_window_get_resizable(w.gtk()))); })},
        {"is_decorated", query(shell, [](Window& w) { return json(bool(gtk_window_get_decorated(w.gtk()))); })},
        {"is_closable", query(shell, [](Window& w) { return json(bool(gtk_window_get_deletable(w.gtk()))); })},
        // Our windows ask the window manager for moving and closing only.
        {"is_maximizable", query(shell, [](Window&) { return json(false); })},
        {"is_minimizable", query(shell, [](Window&) { return json(false); })},
        {"is_maximized", query(shell, [](Window& w) { return json(bool(gtk_window_is_maximized(w.gtk()))); })},
        {"is_minimized", query(shell, [](Window& w) { return json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); })},
        {"is_fullscreen", query(shell, [](Window& w) { return json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); })},
        {"is_always_on_top", query(shell, [](Window& w) { return json(has_state(w, GDK_WINDOW_STATE_ABOVE)); })},
        {"inner_size", query(shell, [](Window& w) {
             int width = 0, height = 0;
             gtk_window_get_size(w.gtk(), &width, &height);
             return size_json(width, height);
         })},
        {"outer_size", query(shell, [](Window& w) {
             auto frame = frame_of(w);
             return size_json(frame.width, frame.height);
         })},
        {"inner_position", query(shell, [](Window& w) {
             int x = 0, y = 0;
             if (GdkWindow* gdk = gdk_of(w)) gdk_window_get_origin(gdk, &x, &y);
             return point_json(x, y);
         })},
        {"outer_position", query(shell, [](Window& w) {
             auto frame = frame_of(w);
             return point_json(frame.x, frame.y);
         })},
        {"scale_factor", query(shell, [](Window& w) { return json(gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk()))); })},
        {"theme", query(shell, [](Window& w) { return json(theme_of(w)); })},
        {"current_monitor", query(shell, [](Window& w) {
             GdkWindow* gdk = gdk_of(w);
             return monitor_json(gdk ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk) : nullptr);
         })},
        // Activities (Android) and scenes (iOS) do not exist on this desktop.
        {"activity_name", query(shell, [](Window&) { return json(); })},
        {"scene_identifier", query(shell, [](Window&) { return json(); })},

        {"primary_monitor", [](const Invocation&, Reply reply) {
             // GDK gives null when no monitor is set as primary, even with monitors connected; the
             // page then gets null.
             reply.ok(monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default())));
         }},
        {"available_monitors", [](const Invocation&, Reply reply) {
             GdkDisplay* display = gdk_display_get_default();
             // An array from the start, so that a display without monitors answers [] and not
             // null.
             json monitors = json::array();
             for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
                 monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
             reply.ok(monitors);
         }},
        {"monitor_from_point", [](const Invocation& call, Reply reply) {
             auto x = need_number(call.args, "x"), y = need_number(call.args, "y");
             // One error is sent even when both are missing, and x's goes first.
             if (!x || !y) return reply.error(x ? y.error() : x.error());
             reply.ok(monitor_json(monitor_at(int(*x), int(*y))));
         }},
        {"cursor_position", [](const Invocation&, Reply reply) {
             GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
             GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
             // An error, because 0, 0 would look like a real position.
             if (!pointer) return reply.error("no pointer on this display");
             int x = 0, y = 0;
             gdk_device_get_position(pointer, nullptr, &x, &y);
             reply.ok(point_json(x, y));
         }},
        {"get_all_windows", [&shell](const Invocation&, Reply reply) {
             json labels = json::array();
             for (auto* w : shell.windows()) labels.push_back(w->label());
             reply.ok(labels);
         }},
    };
}

Service webview_service(Shell& shell) {
    return {
        {"get_all_webviews", [&shell](const Invocation&, Reply reply) {
             json views = json::array();
             // A window and its web view share one label: "main" gives
             // {"label":"main","windowLabel":"main"}.
             for (auto* w : shell.windows()) views.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
             reply.ok(views);
         }},
        {"webview_size", query(shell, [](Window& w) {
             return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w.webview())),
                              gtk_widget_get_allocated_height(GTK_WIDGET(w.webview())));
         })},
        // Where the web view sits inside its window (below a menu bar, if one is shown).
        {"webview_position", query(shell, [](Window& w) {
             int x = 0, y = 0;
             // Maps the view's top left corner into the window's coordinates. GTK leaves x and y
             // untouched when it cannot translate, as before the widgets are realized, and the
             // zeros above are then the answer.
             gtk_widget_translate_coordinates(GTK_WIDGET(w.webview()), GTK_WIDGET(w.gtk()), 0, 0, &x, &y);
             return point_json(x, y);
         })},
        {"internal_toggle_devtools", [&shell](const Invocation& call, Reply reply) {
#ifdef KK_INSPECTOR
             auto w = target_window(shell, call);
             if (!w) return reply.error(w.error());
             WebKitWebView* view = (*w)->webview();
             // The inspector is only available to a view with developer extras on, so this comes
             // before the show below.
             webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
             WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
             // The first test finds an inspector docked in the window. The second asks for the
             // view that draws the inspector, which is null while none is open, and so also finds
             // one in a window of its own.
             if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
                 webkit_web_inspector_close(inspector);
             else
                 webkit_web_inspector_show(inspector);
             reply.ok();
#else
             (void)shell;
             (void)call;
             reply.error("the web inspector is not part of this build");
#endif
         }},
    };
}

}  // namespace shell
