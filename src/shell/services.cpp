// The shell's own services: application facts, events, windows, web views.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace shell {
namespace {

using nlohmann::json;

// The window a command acts on: "label" when given, else the caller's.
Window* target(Shell& shell, const Invocation& call, const Reply& reply) {
    std::string label = call.window;
    if (call.args.contains("label") && call.args["label"].is_string())
        label = call.args["label"].get<std::string>();
    Window* w = shell.window(label);
    if (!w) reply.error("window not found: " + label);
    return w;
}

// A window command: runs `fn` on the target window and answers its value.
CommandHandler on_window(Shell& shell, std::function<json(Window&, const json&)> fn) {
    return [&shell, fn = std::move(fn)](const Invocation& call, Reply reply) {
        if (Window* w = target(shell, call, reply)) reply.ok(fn(*w, call.args));
    };
}

std::optional<int> int_arg(const json& args, const char* key) {
    if (args.contains(key) && args[key].is_number()) return int(args[key].get<double>());
    return std::nullopt;
}

json size_of(Window& w) {
    int width = 0, height = 0;
    gtk_window_get_size(w.gtk(), &width, &height);
    return {{"width", width}, {"height", height}};
}

json position_of(Window& w) {
    int x = 0, y = 0;
    gtk_window_get_position(w.gtk(), &x, &y);
    return {{"x", x}, {"y", y}};
}

}  // namespace

void Shell::add_builtin_services() {
    const auto& pkg = context_.package;
    auto constant = [](json value) {
        return [value](const Invocation&, Reply reply) { reply.ok(value); };
    };
    register_service("app", {
        {"version", constant(pkg.version.text())},
        {"name", constant(pkg.name)},
        {"identifier", constant(context_.settings.identifier)},
        {"shell_version", constant("1.0.0")},
        {"bundle_type", constant("deb")},
        {"supports_multiple_windows", constant(true)},
        {"register_listener", constant(nullptr)},
        {"remove_listener", constant(nullptr)},
    });

    // Pages keep their own listeners; listen/unlisten only acknowledge.
    auto event_of = [](const Invocation& call, const Reply& reply) -> std::optional<std::string> {
        if (call.args.contains("event") && call.args["event"].is_string())
            return call.args["event"].get<std::string>();
        reply.error("missing event name");
        return std::nullopt;
    };
    register_service("event", {
        {"listen", constant(nullptr)},
        {"unlisten", constant(nullptr)},
        {"emit", [this, event_of](const Invocation& call, Reply reply) {
             auto event = event_of(call, reply);
             if (!event) return;
             emit(*event, call.args.value("payload", json()));
             reply.ok();
         }},
        {"emit_to", [this, event_of](const Invocation& call, Reply reply) {
             auto event = event_of(call, reply);
             if (!event) return;
             json target = call.args.value("target", json());
             std::string label = target.is_string() ? target.get<std::string>()
                                 : target.is_object() ? target.value("label", std::string())
                                                      : std::string();
             if (label.empty()) return reply.error("missing target window");
             emit_to(label, *event, call.args.value("payload", json()));
             reply.ok();
         }},
    });

    register_service("window", {
        {"show", on_window(*this, [](Window& w, const json&) { w.show(); return json(); })},
        {"hide", on_window(*this, [](Window& w, const json&) { w.hide(); return json(); })},
        {"close", on_window(*this, [](Window& w, const json&) { w.request_close(); return json(); })},
        {"center", on_window(*this, [](Window& w, const json&) { w.center(); return json(); })},
        {"set_focus", on_window(*this, [](Window& w, const json&) { w.focus(); return json(); })},
        {"set_size", [this](const Invocation& call, Reply reply) {
             Window* w = target(*this, call, reply);
             if (!w) return;
             const json& size = call.args.contains("value") ? call.args["value"] : call.args;
             auto width = int_arg(size, "width"), height = int_arg(size, "height");
             if (!width || !height || *width <= 0 || *height <= 0)
                 return reply.error("set_size needs a positive width and height");
             w->set_size(*width, *height);
             reply.ok();
         }},
        {"set_position", [this](const Invocation& call, Reply reply) {
             Window* w = target(*this, call, reply);
             if (!w) return;
             const json& at = call.args.contains("value") ? call.args["value"] : call.args;
             auto x = int_arg(at, "x"), y = int_arg(at, "y");
             if (!x || !y) return reply.error("set_position needs x and y");
             w->set_position(*x, *y);
             reply.ok();
         }},
        {"title", on_window(*this, [](Window& w, const json&) {
             const char* t = gtk_window_get_title(w.gtk());
             return json(t ? t : "");
         })},
        {"is_visible", on_window(*this, [](Window& w, const json&) { return json(w.visible()); })},
        {"is_focused", on_window(*this, [](Window& w, const json&) {
             return json(bool(gtk_window_is_active(w.gtk())));
         })},
        {"is_resizable", on_window(*this, [](Window& w, const json&) {
             return json(bool(gtk_window_get_resizable(w.gtk())));
         })},
        {"is_decorated", on_window(*this, [](Window& w, const json&) {
             return json(bool(gtk_window_get_decorated(w.gtk())));
         })},
        {"is_closable", on_window(*this, [](Window& w, const json&) {
             return json(bool(gtk_window_get_deletable(w.gtk())));
         })},
        {"is_maximizable", on_window(*this, [](Window&, const json&) { return json(false); })},
        {"is_minimizable", on_window(*this, [](Window&, const json&) { return json(false); })},
        {"inner_size", on_window(*this, [](Window& w, const json&) { return size_of(w); })},
        {"outer_size", on_window(*this, [](Window& w, const json&) { return size_of(w); })},
        {"inner_position", on_window(*this, [](Window& w, const json&) { return position_of(w); })},
        {"outer_position", on_window(*this, [](Window& w, const json&) { return position_of(w); })},
        {"scale_factor", on_window(*this, [](Window& w, const json&) {
             return json(gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk())));
         })},
        {"get_all_windows", [this](const Invocation&, Reply reply) {
             json labels = json::array();
             for (auto* w : windows()) labels.push_back(w->label());
             reply.ok(labels);
         }},
    });

    register_service("webview", {
        {"get_all_webviews", [this](const Invocation&, Reply reply) {
             json views = json::array();
             for (auto* w : windows())
                 views.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
             reply.ok(views);
         }},
        {"webview_size", on_window(*this, [](Window& w, const json&) {
             return json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w.webview()))},
                         {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w.webview()))}};
         })},
        {"webview_position", constant(json{{"x", 0}, {"y", 0}})},
    });
}

}  // namespace shell
