// The tray service: tray icons that pages add beside the program's own, each
// a StatusNotifierItem of its own, held by rid and found by id. The menu is
// taken from a menu of the menu service when it is set; choosing one of its
// items sends "menu-event" {"id"} to every page, as the menus do.
#include "shell/services.hpp"

namespace shell {
namespace {

using nlohmann::json;

struct PageTray : Resources::Entry {
    std::string id;
    ~PageTray() override { remove_tray_icon(id); }
    TrayIcon* icon() const { return tray_icon(id); }
};

struct TrayState {
    Shell& shell;
    SharedResources resources;
    std::map<std::string, Rid, std::less<>> by_id;  // the pages' trays
    int next = 1;
};
using State = std::shared_ptr<TrayState>;

TrayPixmap pixmap_of(const std::shared_ptr<Image>& image) {
    if (!image) return {};
    return {image->width(), image->height(), image->rgba()};
}

// Applies the options a page may give at creation or later, one key each.
util::Status apply(const State& s, TrayIcon& icon, const json& options) {
    util::Status done;
    auto keep = [&](util::Status step) {
        if (done && !step) done = step;
    };
    if (options.contains("icon")) {
        auto image = optional_image(*s->resources, options, "icon");
        if (!image) return util::fail(image.error());
        keep(icon.set_icon(pixmap_of(*image)));
    }
    if (options.contains("menu")) {
        const json& menu = options["menu"];
        if (!menu.is_null() && !menu.is_number()) return util::fail("argument menu is not a menu rid");
        if (menu.is_number()) {
            Rid rid = Rid(menu.get<double>());
            auto items = tray_menu_items(*s->resources, rid);
            if (!items) return util::fail(items.error());
            keep(icon.set_menu(std::move(*items)));
        } else {
            keep(icon.set_menu({}));
        }
    }
    if (options.contains("tooltip")) keep(icon.set_tooltip(text_arg(options, "tooltip").value_or("")));
    if (options.contains("title")) keep(icon.set_title(text_arg(options, "title").value_or("")));
    if (auto visible = bool_arg(options, "visible")) keep(icon.set_visible(*visible));
    if (auto left = bool_arg(options, "showMenuOnLeftClick")) icon.set_menu_on_left_click(*left);
    return done;
}

// A setter: the page's value under `key` goes to the icon as option `option`.
CommandHandler setter(const State& s, std::string key, std::string option) {
    return [s, key, option](const Invocation& call, Reply reply) {
        auto tray = s->resources->get<PageTray>(call.args, "rid", "tray icon");
        if (!tray) return reply.error(tray.error());
        TrayIcon* icon = (*tray)->icon();
        if (!icon) return reply.error("the tray icon " + (*tray)->id + " is gone");
        json options = json::object();
        options[option] = call.args.contains(key) ? call.args[key] : json();
        auto applied = apply(s, *icon, options);
        applied ? reply.ok() : reply.error(applied.error());
    };
}

// Accepted and kept nowhere: this desktop has no use for the value.
CommandHandler no_effect(const State& s) {
    return [s](const Invocation& call, Reply reply) {
        auto tray = s->resources->get<PageTray>(call.args, "rid", "tray icon");
        tray ? reply.ok() : reply.error(tray.error());
    };
}

}  // namespace

Service tray_service(Shell& shell, SharedResources resources) {
    auto s = std::make_shared<TrayState>(TrayState{shell, std::move(resources), {}, 1});
    return {
        {"new", [s](const Invocation& call, Reply reply) {
             const json options = call.args.value("options", json::object());
             std::string id = text_arg(options, "id").value_or("");
             if (id.empty()) id = "kk-tray-" + std::to_string(s->next++);
             if (s->by_id.contains(id) || tray_icon(id)) return reply.error("a tray icon " + id + " exists already");
             TraySettings settings;
             settings.id = id;
             settings.app_id = s->shell.context().settings.identifier + "-" + id;
             settings.title = s->shell.context().package.name;
             auto icon = add_tray_icon(std::move(settings));
             if (!icon) return reply.error(icon.error());
             (*icon)->on_menu_event([s](const std::string& item) { s->shell.emit(std::string(kMenuEvent), {{"id", item}}); });
             auto tray = std::make_shared<PageTray>();
             tray->id = id;
             Rid rid = s->resources->add(tray);
             s->by_id[id] = rid;
             if (auto applied = apply(s, **icon, options); !applied) {
                 s->resources->close(rid);
                 s->by_id.erase(id);
                 return reply.error(applied.error());
             }
             reply.ok({{"rid", rid}, {"id", id}});
         }},
        {"get_by_id", [s](const Invocation& call, Reply reply) {
             auto id = need_text(call.args, "id");
             if (!id) return reply.error(id.error());
             auto it = s->by_id.find(*id);
             if (it == s->by_id.end() || !s->resources->get<PageTray>(it->second, "tray icon")) return reply.ok();
             reply.ok(it->second);
         }},
        {"remove_by_id", [s](const Invocation& call, Reply reply) {
             auto id = need_text(call.args, "id");
             if (!id) return reply.error(id.error());
             auto it = s->by_id.find(*id);
             if (it == s->by_id.end()) return reply.error("no tray icon " + *id + " of a page");
             s->resources->close(it->second);
             s->by_id.erase(it);
             reply.ok();
         }},
        {"set_icon", setter(s, "icon", "icon")},
        {"set_icon_with_as_template", setter(s, "icon", "icon")},
        {"set_menu", setter(s, "menu", "menu")},
        {"set_tooltip", setter(s, "tooltip", "tooltip")},
        {"set_title", setter(s, "title", "title")},
        {"set_visible", setter(s, "visible", "visible")},
        {"set_show_menu_on_left_click", setter(s, "onLeft", "showMenuOnLeftClick")},
        // Template pictures are macOS's; the icon goes over the bus as pixels, through no folder.
        {"set_icon_as_template", no_effect(s)},
        {"set_temp_dir_path", no_effect(s)},
    };
}

}  // namespace shell
