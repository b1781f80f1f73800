/*
 * Builds the permission catalogue from a static table and resolves references into it.
 * build_permission_catalogue turns each table row into a manifest, deriving an allow and a deny
 * permission from every command and then adding the few that follow no such rule. expand takes a
 * reference such as "core:default", splits it into manifest and identifier, and walks through
 * nested sets until it reaches single permissions. Its results point into the catalogue passed in,
 * so that catalogue has to outlive them.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <set>

namespace config {
namespace {

// `commands` holds names with underscores, from which the permission identifiers are derived;
// `default_members` holds finished identifiers or qualified references and is copied as written.
// Nothing compares the two lists, and a member that matches no permission or set simply adds
// nothing when the set is expanded.
struct ManifestSource {
    const char* key;
    std::vector<const char*> commands;
    std::vector<const char*> default_members;
};

// The commands each service or add-on defines and the members of its default set,
// in the order the set lists them.
const std::vector<ManifestSource>& sources() {
    // Built once, on the first call, and shared by later ones. The "core" row has no commands of
    // its own; its default set only refers to the default sets of the other core manifests. A
    // default set may be narrower than the command list: "core:app" defines "exit" but leaves
    // "allow-exit" out, so that permission has to be referenced by name.
    static const std::vector<ManifestSource> all = {
        {"core", {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "shell_version", "supports_multiple_windows", "version"},
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
          "allow-supports-multiple-windows"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"},
         {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
          "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
          "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
          "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
          "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
          "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"core:resources", {"close"}, {"allow-close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template",
          "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
          "webview_position", "webview_show", "webview_size"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
          "allow-internal-toggle-devtools"}},
        {"core:window",
         {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
          "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
          "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
          "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
          "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
          "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
          "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
          "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
          "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
          "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
          "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
          "set_position", "set_progress_bar", "set_resizable", "set_shadow",
          "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
          "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
          "show", "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize",
          "unmaximize", "unminimize"},
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
          "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
          "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
          "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
          "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
          "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point",
          "allow-available-monitors", "allow-cursor-position", "allow-theme",
          "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
          "allow-internal-toggle-maximize"}},
        {"autostart", {"disable", "enable", "is_enabled"},
         {"allow-enable", "allow-disable", "allow-is-enabled"}},
        {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
          "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
          "permission_state", "register_action_types", "register_listener", "remove_active",
          "request_permission", "show"},
         {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
          "allow-register-action-types", "allow-register-listener", "allow-cancel",
          "allow-get-pending", "allow-remove-active", "allow-get-active",
          "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
          "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"},
         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
        {"updater", {"check", "download", "download_and_install", "install"},
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    return all;
}

// The fields are filled by position, and the allowed and denied lists have the same type.
// Reordering them in Permission would still compile but would turn grants into denials.
Permission allowing(std::string id, std::vector<std::string> commands) {
    return Permission{std::move(id), std::nullopt, std::move(commands), {}, std::nullopt};
}
Permission denying(std::string id, std::vector<std::string> commands) {
    return Permission{std::move(id), std::nullopt, {}, std::move(commands), std::nullopt};
}

// The identifier is copied first because the permission itself is moved into the map. emplace
// keeps an existing entry, so when two permissions share an identifier the first one added stays.
void add(Manifest& manifest, Permission permission) {
    auto id = permission.identifier;
    manifest.permissions.emplace(std::move(id), std::move(permission));
}

// The permissions outside the allow-/deny- rule.
void add_aliases(const std::string& key, Manifest& manifest) {
    if (key == "dialog") {
        // Asking and confirming are both carried out by "message".
        for (const char* alias : {"ask", "confirm"}) {
            // There is no "ask" or "confirm" command, so the allow and deny forms alike name
            // "message". Granting "allow-ask" therefore allows the same command as
            // "allow-message".
            add(manifest, allowing(std::string("allow-") + alias, {"message"}));
            add(manifest, denying(std::string("deny-") + alias, {"message"}));
        }
    } else if (key == "opener") {
        // This permission lists no command and carries only a scope, so it allows nothing to be
        // called by itself. The opener's default set pairs it with "allow-open-url", which names
        // the command.
        Permission urls = allowing("allow-default-urls", {});
        // The first list is `allow`, the second, empty one is `deny`. The double braces around
        // each entry matter: they make nlohmann build an object, {"url": "mailto:*"}, where a
        // single pair would give a two-element array.
        urls.scope = Scope{{{{"url", "mailto:*"}}, {{"url", "tel:*"}},
                            {{"url", "http://*"}}, {{"url", "https://*"}}},
                           {}};
        add(manifest, std::move(urls));
    }
}

}  // namespace

// Works on its own copy, so the caller keeps the underscore form. The catalogue needs both: the
// dashed form in identifiers, the original in the command lists.
std::string kebab(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

// For "set_icon" in "core:tray" this yields "allow-set-icon" and "deny-set-icon", each listing the
// command "set_icon". Aliases come after the derived permissions, so they cannot replace one of
// the same name.
PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue catalogue;
    for (const auto& source : sources()) {
        Manifest manifest;
        // expand_into recognises the default set by this identifier, so it has to match the last
        // part of references such as "core:app:default".
        manifest.default_set.identifier = "default";
        manifest.default_set.members.assign(source.default_members.begin(),
                                            source.default_members.end());
        for (const char* command : source.commands) {
            add(manifest, allowing("allow-" + kebab(command), {command}));
            add(manifest, denying("deny-" + kebab(command), {command}));
        }
        add_aliases(source.key, manifest);
        catalogue.emplace(source.key, std::move(manifest));
    }
    return catalogue;
}

// The last colon is used because manifest keys may contain one themselves: "core:app:default"
// splits at index 8 into "core:app" and "default". A string with no colon, or with nothing before
// or after the last one, such as "core:", gives nullopt.
std::optional<Reference> split_reference(const std::string& qualified) {
    auto colon = qualified.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == qualified.size())
        return std::nullopt;
    return Reference{qualified.substr(0, colon), qualified.substr(colon + 1)};
}

namespace {

// Walks depth first and appends permissions in the order the sets list them. A permission is
// looked up before a set, so it would win over a set of the same name. An unknown manifest or
// identifier adds nothing and is not reported.
void expand_into(const PermissionCatalogue& catalogue, const std::string& manifest_key,
                 const std::string& identifier, std::set<std::string>& seen,
                 std::vector<ReachedPermission>& out) {
    // `seen` is shared by the whole walk and entries are never taken out, so a permission reached
    // through two sets appears once, at its first position, and sets that refer to each other
    // still end.
    if (!seen.insert(manifest_key + ":" + identifier).second) return;  // cycles, repeats
    auto manifest = catalogue.find(manifest_key);
    if (manifest == catalogue.end()) return;
    if (auto p = manifest->second.permissions.find(identifier);
        p != manifest->second.permissions.end()) {
        // Points at the value inside the map node. Adding other entries to the catalogue leaves it
        // valid; erasing this one or destroying the catalogue does not.
        out.push_back({manifest_key, &p->second});
        return;
    }
    const PermissionSet* set = nullptr;
    // The default set is stored apart from `permission_sets`, so it needs its own test.
    if (identifier == manifest->second.default_set.identifier) {
        set = &manifest->second.default_set;
    } else if (auto s = manifest->second.permission_sets.find(identifier);
               s != manifest->second.permission_sets.end()) {
        set = &s->second;
    }
    if (!set) return;
    for (const auto& member : set->members) {
        // A member without a colon belongs to the manifest being expanded: "allow-version" inside
        // "core:app" stays there. One with a colon, such as "core:path:default", names its
        // manifest itself. A qualified member that cannot be split is skipped.
        if (member.find(':') == std::string::npos) {
            expand_into(catalogue, manifest_key, member, seen, out);
        } else if (auto ref = split_reference(member)) {
            expand_into(catalogue, ref->manifest, ref->identifier, seen, out);
        }
    }
}

}  // namespace

// "opener:default" gives "allow-open-url", "allow-reveal-item-in-dir" and "allow-default-urls", in
// that order. A reference that cannot be split gives an empty list, just like one that names
// nothing in the catalogue, so callers cannot tell the two apart.
std::vector<ReachedPermission> expand(const PermissionCatalogue& catalogue,
                                      const std::string& qualified_reference) {
    std::vector<ReachedPermission> out;
    auto ref = split_reference(qualified_reference);
    if (!ref) return out;
    // Starts empty on each call, so repeats are dropped within one reference only; expanding two
    // overlapping references can return the same permission twice.
    std::set<std::string> seen;
    expand_into(catalogue, ref->manifest, ref->identifier, seen, out);
    return out;
}

}  // namespace config
