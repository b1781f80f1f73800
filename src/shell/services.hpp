#pragma once
// What the shell's services share inside the shell: the readers of a page's
// arguments, the table of native resources pages hold by id (images, menus,
// tray icons), and one builder per service. Everything here runs on the GTK
// main thread.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/status_notifier.hpp"

namespace shell {

// ---- arguments: one JSON object of named values per call ---------------------

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
std::optional<double> number_arg(const nlohmann::json& args, std::string_view key);
std::optional<bool> bool_arg(const nlohmann::json& args, std::string_view key);
// A value pages must give: fails with "missing argument {key}".
util::Result<std::string> need_text(const nlohmann::json& args, std::string_view key);
util::Result<double> need_number(const nlohmann::json& args, std::string_view key);
util::Result<bool> need_bool(const nlohmann::json& args, std::string_view key);
// The window a call acts on: the one its `key` argument names when given,
// else the caller's. Fails with "no window {label}".
util::Result<Window*> target_window(Shell& shell, const Invocation& call, std::string_view key = "label");

// ---- native resources held for pages -----------------------------------------

using Rid = std::uint32_t;

class Resources {
public:
    struct Entry {
        virtual ~Entry() = default;
    };
    Rid add(std::shared_ptr<Entry> entry);
    bool close(Rid rid);
    // The entry `rid` names when it is a T; else "no {what} with rid {rid}".
    template <class T>
    util::Result<std::shared_ptr<T>> get(Rid rid, std::string_view what) const {
        auto it = entries_.find(rid);
        auto typed = it == entries_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
        if (!typed) return util::fail("no " + std::string(what) + " with rid " + std::to_string(rid));
        return typed;
    }
    // The same with the rid read from `args[key]`.
    template <class T>
    util::Result<std::shared_ptr<T>> get(const nlohmann::json& args, std::string_view key,
                                         std::string_view what) const {
        auto rid = need_number(args, key);
        if (!rid) return util::fail(rid.error());
        return get<T>(Rid(*rid), what);
    }

private:
    std::map<Rid, std::shared_ptr<Entry>> entries_;
    Rid next_ = 1;
};

// An image: 8-bit RGBA pixels, not premultiplied.
struct Image : Resources::Entry {
    explicit Image(GdkPixbuf* pixbuf) : pixbuf(pixbuf) {}
    ~Image() override { g_object_unref(pixbuf); }
    GdkPixbuf* pixbuf;  // owned; always with an alpha channel
    int width() const { return gdk_pixbuf_get_width(pixbuf); }
    int height() const { return gdk_pixbuf_get_height(pixbuf); }
    std::vector<std::uint8_t> rgba() const;  // rows packed, top first
};

// The image `args[key]` names; none when the key is absent or null.
util::Result<std::shared_ptr<Image>> optional_image(const Resources& resources, const nlohmann::json& args,
                                                    std::string_view key);

// The items of a menu as a tray shows them: its entries that can be chosen,
// those of its submenus following their submenu's place.
util::Result<std::vector<TrayMenuItem>> tray_menu_items(const Resources& resources, Rid menu);

// ---- paths as text (POSIX) -------------------------------------------------------

// "." and ".." worked out in the text, repeated slashes folded, a trailing
// slash kept; "" is ".".
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& paths);  // then normalised
std::string dirname_of(std::string_view path);
std::string basename_of(std::string_view path, std::string_view ext);  // `ext` cut off when it ends the name
std::string extension_of(std::string_view path);  // without its dot

// ---- services ------------------------------------------------------------------

Service window_service(Shell& shell);
Service webview_service(Shell& shell);
Service path_service(const config::ApplicationContext& context);
// The resource services share one table, which lives as long as they do.
using SharedResources = std::shared_ptr<Resources>;
Service image_service(SharedResources resources);
Service menu_service(Shell& shell, SharedResources resources);
Service tray_service(Shell& shell, SharedResources resources);
Service resources_service(SharedResources resources);
Service notification_service(Shell& shell);

// The event pages receive when an item of a page's menu is chosen: {"id": ...}.
inline constexpr std::string_view kMenuEvent = "menu-event";

// Shows a desktop notification under the application's name; title and body
// are plain text.
util::Status show_notification(const std::string& app_name, const std::string& title,
                               const std::string& body);

}  // namespace shell
