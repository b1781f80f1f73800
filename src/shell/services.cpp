// The shell's own services: application facts and events here, the others
// in a file each; the readers of a page's arguments and the resource table.
#include "shell/services.hpp"

#include <gtk/gtk.h>

namespace shell {

using nlohmann::json;

// ---- arguments -----------------------------------------------------------------

namespace {

// The pointer leads into `args` and is valid only as long as that object is; null stands for a
// missing key and for arguments that are not an object.
const json* find_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// The `need_` readers use this for a value of the wrong type too, since the optional readers don't
// tell that from an absent one.
auto missing(std::string_view key) { return util::fail("missing argument " + std::string(key)); }

}  // namespace

// No conversion takes place: a number, a null or a missing key all give nothing, so callers can
// put a default in with `value_or`.
std::optional<std::string> text_arg(const json& args, std::string_view key) {
    const json* v = find_arg(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Integers and fractions both pass. A double holds whole numbers exactly up to 2^53, so a 32-bit
// rid comes through unchanged.
std::optional<double> number_arg(const json& args, std::string_view key) {
    const json* v = find_arg(args, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Only JSON true and false count; 0, 1 and "true" are treated as absent.
std::optional<bool> bool_arg(const json& args, std::string_view key) {
    const json* v = find_arg(args, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

util::Result<std::string> need_text(const json& args, std::string_view key) {
    if (auto v = text_arg(args, key)) return *v;
    return missing(key);
}

util::Result<double> need_number(const json& args, std::string_view key) {
    if (auto v = number_arg(args, key)) return *v;
    return missing(key);
}

util::Result<bool> need_bool(const json& args, std::string_view key) {
    if (auto v = bool_arg(args, key)) return *v;
    return missing(key);
}

util::Result<Window*> target_window(Shell& shell, const Invocation& call, std::string_view key) {
    // A label that is missing or not text falls back to the calling window, but an empty text is
    // looked up as a label of its own. The pointer returned belongs to the shell.
    std::string label = text_arg(call.args, key).value_or(call.window);
    if (Window* w = shell.window(label)) return w;
    return util::fail("no window " + label);
}

// ---- resources -----------------------------------------------------------------

Rid Resources::add(std::shared_ptr<Entry> entry) {
    // Rids count up from 1 and closing one does not free its number, so a page's stale rid does
    // not come to name a newer entry unless the 32-bit counter wraps.
    Rid rid = next_++;
    entries_.emplace(rid, std::move(entry));
    return rid;
}

// Gives up the table's share only: an entry lives on while someone else holds its pointer. The
// result tells whether the rid was known.
bool Resources::close(Rid rid) { return entries_.erase(rid) > 0; }

std::vector<std::uint8_t> Image::rgba() const {
    const int w = width(), h = height(), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(w) * std::size_t(h) * 4);
    // Rows in the pixbuf may be padded to `stride` bytes, so each is copied by its own start and
    // only for its 4 * w bytes. At width 3 with a stride of 16, 12 bytes are taken and 4 skipped.
    // This counts on four channels per pixel.
    for (int y = 0; y < h; ++y) out.insert(out.end(), pixels + std::size_t(y) * stride, pixels + std::size_t(y) * stride + std::size_t(w) * 4);
    return out;
}

// Three outcomes: a null pointer as a success when no image was asked for, the image, or a
// failure. Callers must therefore test the pointer as well as the result.
util::Result<std::shared_ptr<Image>> optional_image(const Resources& resources, const json& args,
                                                    std::string_view key) {
    const json* v = find_arg(args, key);
    if (!v || v->is_null()) return std::shared_ptr<Image>();
    if (!v->is_number()) return util::fail("argument " + std::string(key) + " is not an image rid");
    return resources.get<Image>(Rid(v->get<double>()), "image");
}

Service resources_service(SharedResources resources) {
    // The handler's copy of the shared pointer keeps the table alive for as long as the service is
    // registered.
    return {{"close", [resources](const Invocation& call, Reply reply) {
                 auto rid = need_number(call.args, "rid");
                 if (!rid) return reply.error(rid.error());
                 // Closing what is already gone is no failure: the page's aim holds.
                 resources->close(Rid(*rid));
                 reply.ok();
             }}};
}

// ---- application and events ------------------------------------------------------

void Shell::add_builtin_services() {
    const auto& pkg = context_.package;
    auto constant = [](json value) {
        // The value is copied into the handler, which outlives this function and is called once
        // per request.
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
        // `contains` must come first: it is false for arguments that are not an object, and
        // indexing a constant object by an absent key is undefined.
        if (call.args.contains("event") && call.args["event"].is_string())
            return call.args["event"].get<std::string>();
        // The error is sent from here, so a caller that gets nothing back just returns.
        reply.error("missing event name");
        return std::nullopt;
    };
    register_service("event", {
        {"listen", constant(nullptr)},
        {"unlisten", constant(nullptr)},
        {"emit", [this, event_of](const Invocation& call, Reply reply) {
             auto event = event_of(call, reply);
             if (!event) return;
             // Reading with a default needs an object, which `event_of` has already established by
             // finding the key. An absent payload is sent as null.
             emit(*event, call.args.value("payload", json()));
             reply.ok();
         }},
        {"emit_to", [this, event_of](const Invocation& call, Reply reply) {
             auto event = event_of(call, reply);
             if (!event) return;
             json target = call.args.value("target", json());
             // The target may be a plain label, "main", or an object holding one, {"label":
             // "main"}; anything else leaves the label empty and is refused below.
             std::string label = target.is_string() ? target.get<std::string>()
                                 : target.is_object() ? target.value("label", std::string())
                                                      : std::string();
             if (label.empty()) return reply.error("missing target window");
             // A label that matches no window is dropped by `emit_to` without an error, and the
             // page still gets its ok.
             emit_to(label, *event, call.args.value("payload", json()));
             reply.ok();
         }},
    });

    register_service("window", window_service(*this));
    register_service("webview", webview_service(*this));
    register_service("path", path_service(context_));
    // One table for these four services, so that a rid handed out by one can be looked up or
    // closed by another.
    auto resources = std::make_shared<Resources>();
    register_service("resources", resources_service(resources));
    register_service("image", image_service(resources));
    register_service("menu", menu_service(*this, resources));
    register_service("tray", tray_service(*this, resources));
}

}  // namespace shell
