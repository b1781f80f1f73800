// Every shell command the access table grants, called from a page of the real
// shell under Xvfb (with a private session bus and a fake notification
// server): each key is carried out and answers what its row expects, never
// "not found". The window queries answer what GDK reports for the window; a
// menu pops up with GTK and its choice reaches the pages; a page's tray icon
// is a status item of its own on the bus.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <set>

#include "app/addons.hpp"
#include "config/app_context.hpp"
#include "peers.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Closes whatever dialog a call opened, as a user pressing Cancel would.
void cancel_dialogs() {
    // The list holds the shell's own windows and pop-up menus as well, hence the type check; a
    // dialog that is not visible gets no response. The list cells belong to the caller but the
    // windows do not, so only the list is freed at the end.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
    g_list_free(windows);
}

// Runs the main loop until `done` holds or the time is up. A call may end
// the loop (the process add-on's restart quits): the loop is entered again.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The timer callback is a C function pointer and cannot capture, so its state goes through the
    // data pointer. It lives in this frame, which holds until the source is removed below.
    struct Watch {
        const std::function<bool()>& done;
        std::chrono::steady_clock::time_point end;
    } watch{done, end};
    // The condition is tested before the loop is entered, so a wait for something already true
    // returns without running the main loop. After a quit that came from elsewhere, neither test
    // holds yet and the loop is entered again with a new timer.
    while (!done() && std::chrono::steady_clock::now() < end) {
        // Each 10 ms tick first cancels dialogs, then looks at the condition and the time, so a
        // call that waits for a dialog can finish and be noticed on a later tick. The source stays
        // installed even after it asks to quit; g_source_remove below therefore still finds it,
        // however the loop ended.
        guint source = g_timeout_add(10, [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            cancel_dialogs();
            if (w->done() || std::chrono::steady_clock::now() >= w->end) gtk_main_quit();
            return G_SOURCE_CONTINUE;
        }, &watch);
        gtk_main();
        // The source points at watch in this frame and would otherwise fire in the next main loop,
        // after the frame is gone.
        g_source_remove(source);
    }
    // Asked once more instead of reporting which limit ended the loop: a condition that came true
    // in the last moment still counts as met.
    return done();
}

// Runs an async function body in the window's page; its value as JSON.
json in_page(shell::Window& w, const std::string& body) {
    // Filled in by the callback while spin_until runs the main loop that delivers it. The done
    // flag is separate from the value because null is a possible answer.
    struct Outcome {
        bool done = false;
        json value;
    } outcome;
    // The body is run as an async function, so it may use await, and the callback comes once its
    // promise has settled. Length -1 means a null-terminated text. The four null pointers are the
    // arguments, the script world, the source URI and the cancellable; the null world is the
    // page's default one, where window.__KAVREL__ and the test's own variables live.
    webkit_web_view_call_async_javascript_function(
        w.webview(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                // undefined has no JSON text, so it is turned into null here. The text is
                // allocated by the library and freed after parsing; g_free accepts the null
                // pointer of the undefined case.
                char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                out->value = json::parse(text ? text : "null");
                g_free(text);
                g_object_unref(value);
            } else {
                // A script that throws becomes an ordinary value with the message in it, so the
                // caller's comparison fails and prints the reason.
                out->value = {{"scriptError", error ? error->message : "failed"}};
                if (error) g_error_free(error);
            }
            out->done = true;
        },
        &outcome);
    EXPECT_TRUE(spin_until([&] { return outcome.done; }, 120s)) << "the page never answered";
    return outcome.value;
}

// Calls the keys one after another from the page. "$name" in the arguments
// stands for an earlier answer saved under that name (its "rid" when it has one).
json call_from_page(shell::Window& w, const json& steps) {
    // The steps are pasted into the script as a JavaScript literal, each one [key, args, name].
    // fill() walks arrays and objects: once an answer with rid 3 is saved as "image",
    // {"rid":"$image"} is sent as {"rid":3}. An error is caught per step, so the later steps still
    // run and answer i belongs to step i. A failed step saves nothing under its name. saved lives
    // for one call of this function, so a later call must pass the rid itself.
    return in_page(w, "const steps = " + steps.dump() + R"js(;
const saved = {};
const fill = (v) => typeof v === "string" && v.startsWith("$") ? saved[v.slice(1)]
  : Array.isArray(v) ? v.map(fill)
  : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x)]))
  : v;
const out = [];
for (const [key, args, name] of steps) {
  try {
    const value = await window.__KAVREL__.invoke(key, fill(args));
    if (name) saved[name] = value && value.rid !== undefined ? value.rid : value;
    out.push({ ok: true, value: value === undefined ? null : value });
  } catch (e) {
    out.push({ ok: false, error: String(e) });
  }
}
return out;)js");
}

// A private desktop: no real session's settings, and a default handler for
// folders that notes what it was asked to open.
struct Desktop {
    kktest::TempDir home;
    std::filesystem::path opened() const { return home / "opened.txt"; }
    // Written by png_base64(), so the file is there only after that has run.
    std::filesystem::path png() const { return home / "two.png"; }

    // Must run before GLib first asks for the user's folders, because it keeps the answers for the
    // life of the process; main() therefore builds the desktop ahead of shell::init().
    Desktop() {
        std::filesystem::create_directories(home / "data/applications");
        std::filesystem::create_directories(home / "config");
        // The script appends its first argument as one line, so the file shows both what was
        // opened and how many times. The quotes around the output path keep a folder name with
        // spaces whole.
        kktest::write_file(home / "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
        std::filesystem::permissions(home / "opener.sh", std::filesystem::perms::owner_all);
        // GLib looks for applications in the applications folder under XDG_DATA_HOME, which is set
        // to data below. The file name is the application's id, and the list of defaults that
        // follows must name exactly the same one.
        kktest::write_file(home / "data/applications/kk-folder-opener.desktop",
                           "[Desktop Entry]\nType=Application\nName=Folder opener\nExec=" + (home / "opener.sh").string() +
                               " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
        kktest::write_file(home / "config/mimeapps.list",
                           "[Default Applications]\ninode/directory=kk-folder-opener.desktop\n");
        // The last argument replaces a value that is already set, so the settings of the session
        // that started the test are left behind.
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    }
};

// Built by the first call, which main() makes. Being finished before the App of app(), it is
// destroyed after it, so the folder object outlives the shell.
Desktop& desktop() {
    static Desktop d;
    return d;
}

// Two pixels, the second half transparent, as RGBA bytes.
const std::vector<int> kPixels = {255, 0, 0, 255, 0, 0, 255, 128};

// The shell as the program builds it (its add-ons and the updater), showing
// "main" and "ws-popup" with a blank page of our scheme.
struct App {
    // Members are destroyed in reverse order: the shell goes first, while the context, the workers
    // and the notification server it was set up with are still there. Keep the shell last.
    config::ApplicationContext context;
    runtime::Workers workers{2};
    std::optional<kktest::PipedPeer> notifications;
    std::unique_ptr<shell::Shell> shell;

    App() {
        notifications.emplace(std::vector<std::string>{
            "/usr/bin/python3", std::string(KK_SOURCE_DIR) + "/tests/announce/fake_notifications.py",
            (desktop().home / "capabilities").string()});
        // Waiting for this line holds back the building of the shell until the fake server has
        // reported itself.
        EXPECT_EQ(notifications->line(), "ready");
        auto assets = config::AssetStore::from_pack(shell::embedded_asset_pack());
        EXPECT_TRUE(assets) << assets.error();
        context = config::build_application_context(std::move(*assets), config::InstallSettings{});
        // A restart starts this program listing its tests, which ends at once.
        shell = std::make_unique<shell::Shell>(
            context, shell::ShellOptions{{"opener", "dialog", "notification", "process"}, {"", "--gtest_list_tests"}});
        // The empty object configures no endpoint, and the updater rows of table() count on that:
        // check answers "no updater endpoint is configured", and download and install then find
        // nothing to work on.
        run::register_updater(*shell, run::updater_config(json::object(), "3.0.5"), workers);
        shell->create_configured_windows();
        for (auto* w : shell->windows()) w->show();
        // The tests call into the pages and read the windows' GDK state, so both windows must have
        // finished loading and be mapped first. A window that is loaded but not yet mapped keeps
        // the wait going, and so does the reverse.
        EXPECT_TRUE(spin_until([&] {
            for (auto* w : shell->windows())
                if (webkit_web_view_is_loading(w->webview()) || !gtk_widget_get_mapped(GTK_WIDGET(w->gtk()))) return false;
            return true;
        }, 60s));
    }
    // Requires that the configuration made a window of this label, since the result is
    // dereferenced unchecked.
    shell::Window& main() { return *shell->window("main"); }
};

// One shell serves the tests of this program, so what one test changes is there for the next: the
// menu bars and the window positions carry over. Tests put back or close what would disturb the
// others, such as an open menu or a hidden window.
App& app() {
    static App a;
    return a;
}

std::string png_base64() {
    // The pixels are kept as ints so that they turn into a JSON array of numbers; here they are
    // narrowed to the bytes the image needs.
    util::Bytes pixels(kPixels.begin(), kPixels.end());
    GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
    // TRUE and 8 mean an alpha channel and 8 bits a sample; then come width 2, height 1 and a row
    // length of 2 pixels x 4 bytes = 8. The pixbuf takes its own reference to the bytes, so ours
    // can be dropped right after.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 2, 1, 8);
    g_bytes_unref(bytes);
    gchar* buffer = nullptr;
    gsize size = 0;
    // PNG keeps the colours and the alpha without loss, which is why the table can expect the very
    // pixels back after decoding. The buffer is allocated by the library and must go back through
    // g_free.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    util::Bytes png(buffer, buffer + size);
    g_free(buffer);
    // The same bytes also go to a file, for the row that loads an image by path; building the
    // table thus has to come before running it.
    kktest::write_file(desktop().png(), std::string(png.begin(), png.end()));
    return util::base64_encode(png);
}

// One call and what is expected of it. With neither a value nor an error set, the call has only to
// succeed, which suits answers that depend on the system.
struct Row {
    std::string key;
    // An empty pair of braces in a row gives null here; the test sends an empty object in its
    // place.
    json args;
    std::string save;                        // the answer's name for later rows
    // Discarded stands for "not known" because null is itself an answer that rows expect, as from
    // a cancelled file dialog.
    json value = json::value_t::discarded;   // the answer expected, when it is known
    // Compared as a prefix, so a row can leave out a changing tail such as the rid number.
    std::string error;                       // the error expected; none: an answer
};

// The rows are run from top to bottom and build on each other, through saved names and through the
// shell's state, so moving one can break those after it. For example, notifications 7, 8 and 9 are
// shown, remove_active takes away 8 and 9, and get_active then expects 7 alone; list_channels is
// asked once before and once after the channel is deleted.
std::vector<Row> table() {
    const json pixels = kPixels;
    // The home directory as the shell should see it through HOME: the path row resolves a/../b
    // against it and expects this text followed by /b.
    const std::string home = desktop().home.path().string();
    // When the inspector is built in, the text is empty, and an empty error in a row means that
    // the call must succeed; the same row thus serves both builds.
    const std::string inspector_error =
#ifdef KK_INSPECTOR
        "";
#else
        "the web inspector is not part of this build";
#endif
    // The main menu shows how rows add up. Appending gives item, check; prepending the submenu
    // gives sub, item, check. Removing check and then position 0 leaves the item, the single entry
    // that the items row expects. The icon entry sits in the submenu, yet get on the main menu
    // finds it, so the search goes below the first level. The tray rows use the menu and both
    // images made earlier, and close needs "$file" to have been loaded, after which its rid must
    // be refused.
    return {
        // The application and events.
        {"plugin:app|version", {}, "", "3.0.5"},
        {"plugin:app|name", {}, "", "KavrelKey"},
        {"plugin:app|identifier", {}, "", "mn.kavrel.kavrelkey"},
        {"plugin:app|shell_version", {}},
        {"plugin:app|bundle_type", {}},
        {"plugin:app|supports_multiple_windows", {}, "", true},
        {"plugin:app|register_listener", {{"event", "x"}}},
        {"plugin:app|remove_listener", {{"event", "x"}}},
        {"plugin:event|listen", {{"event", "table-ping"}}},
        {"plugin:event|unlisten", {{"event", "table-ping"}}},
        {"plugin:event|emit", {{"event", "table-ping"}, {"payload", 1}}},
        {"plugin:event|emit_to", {{"event", "table-ping"}, {"target", "main"}}},
        // Dialogs, cancelled by the test as soon as they show.
        {"plugin:dialog|message", {{"message", "?"}, {"buttons", "OkCancel"}}, "", false},
        {"plugin:dialog|open", {{"title", "?"}}, "", nullptr},
        {"plugin:dialog|save", {{"title", "?"}}, "", nullptr},
        // Images: pixels in, the same pixels out, also through a PNG file's bytes and the file.
        {"plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}}, "image"},
        {"plugin:image|rgba", {{"rid", "$image"}}, "", pixels},
        {"plugin:image|from_bytes", {{"bytes", png_base64()}}, "png"},
        {"plugin:image|size", {{"rid", "$png"}}, "", {{"width", 2}, {"height", 1}}},
        {"plugin:image|rgba", {{"rid", "$png"}}, "", pixels},
        {"plugin:image|from_path", {{"path", desktop().png().string()}}, "file"},
        {"plugin:resources|close", {{"rid", "$file"}}},
        {"plugin:image|size", {{"rid", "$file"}}, "", json::value_t::discarded, "no image with rid "},
        // Menus: built, changed, read back, popped up and shown as menu bars.
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "table-item"}, {"text", "Нэг"}}}}, "item"},
        {"plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "table-check"}, {"text", "Хоёр"}}}}, "check"},
        {"plugin:menu|new", {{"kind", "Icon"}, {"options", {{"id", "table-icon"}, {"text", "Гурав"}, {"icon", "$image"}}}}, "icon"},
        {"plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"id", "table-sub"}, {"text", "Дэд"}}}}, "sub"},
        {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"id", "table-menu"}}}}, "menu"},
        {"plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "quit"}}}}, "", json::value_t::discarded,
         "unknown predefined menu item quit"},
        {"plugin:menu|append", {{"rid", "$menu"}, {"items", {"$item", "$check"}}}},
        {"plugin:menu|prepend", {{"rid", "$menu"}, {"items", {"$sub"}}}},
        {"plugin:menu|insert", {{"rid", "$sub"}, {"items", {"$icon"}}, {"position", 0}}},
        {"plugin:menu|append", {{"rid", "$sub"}, {"items", {"$menu"}}}, "", json::value_t::discarded,
         "a menu goes into another only as a submenu"},
        {"plugin:menu|get", {{"rid", "$menu"}, {"id", "table-icon"}}, "found"},
        {"plugin:menu|text", {{"rid", "$found"}}, "", "Гурав"},
        {"plugin:menu|set_text", {{"rid", "$item"}, {"text", "Нэг!"}}},
        {"plugin:menu|text", {{"rid", "$item"}}, "", "Нэг!"},
        {"plugin:menu|set_enabled", {{"rid", "$item"}, {"enabled", false}}},
        {"plugin:menu|is_enabled", {{"rid", "$item"}}, "", false},
        {"plugin:menu|set_checked", {{"rid", "$check"}, {"checked", true}}},
        {"plugin:menu|is_checked", {{"rid", "$check"}}, "", true},
        {"plugin:menu|set_accelerator", {{"rid", "$item"}, {"accelerator", "CmdOrCtrl+Shift+S"}}},
        {"plugin:menu|set_accelerator", {{"rid", "$item"}, {"accelerator", "Ctrl+Nothing+S"}}, "",
         json::value_t::discarded, "cannot read the accelerator Ctrl+Nothing+S"},
        {"plugin:menu|set_icon", {{"rid", "$icon"}, {"icon", "$png"}}},
        {"plugin:menu|create_default", {}, "default"},
        {"plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", "$sub"}}},
        {"plugin:menu|set_as_help_menu_for_nsapp", {{"rid", "$sub"}}},
        {"plugin:menu|set_as_window_menu", {{"rid", "$default"}, {"window", "ws-popup"}}},
        {"plugin:menu|set_as_app_menu", {{"rid", "$default"}}},
        {"plugin:menu|popup", {{"rid", "$menu"}, {"window", "main"}, {"at", {{"x", 20}, {"y", 20}}}}},
        {"plugin:menu|remove", {{"rid", "$menu"}, {"item", "$check"}}},
        {"plugin:menu|remove_at", {{"rid", "$menu"}, {"position", 0}}, "removed"},
        {"plugin:menu|items", {{"rid", "$menu"}}, "", {{{"rid", 0}, {"kind", "MenuItem"}, {"id", "table-item"}}}},
        // Paths.
        {"plugin:path|resolve_directory", {{"directory", "home"}, {"path", "a/../b"}}, "", home + "/b"},
        {"plugin:path|resolve_directory", {{"directory", "nowhere"}}, "", json::value_t::discarded, "no folder nowhere on this system"},
        {"plugin:path|resolve", {{"paths", {"/x", "y", "/a", "b", "../c/"}}}, "", "/a/c"},
        {"plugin:path|normalize", {{"path", "/a//b/./c/.."}}, "", "/a/b"},
        {"plugin:path|join", {{"paths", {"a", "/b", "c/"}}}, "", "a/b/c/"},
        {"plugin:path|dirname", {{"path", "/a/b.pdf"}}, "", "/a"},
        {"plugin:path|basename", {{"path", "/a/b.pdf"}, {"ext", ".pdf"}}, "", "b"},
        {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, "", "gz"},
        {"plugin:path|is_absolute", {{"path", "a/b"}}, "", false},
        // A page's tray icon.
        {"plugin:tray|new", {{"options", {{"id", "table-tray"}, {"tooltip", "Хүснэгт"}, {"icon", "$image"}, {"menu", "$menu"}}}}, "tray"},
        {"plugin:tray|get_by_id", {{"id", "table-tray"}}, "tray-again"},
        {"plugin:tray|set_icon", {{"rid", "$tray"}, {"icon", "$png"}}},
        {"plugin:tray|set_icon_as_template", {{"rid", "$tray"}, {"asTemplate", true}}},
        {"plugin:tray|set_icon_with_as_template", {{"rid", "$tray"}, {"icon", "$image"}, {"asTemplate", false}}},
        {"plugin:tray|set_menu", {{"rid", "$tray"}, {"menu", "$default"}}},
        {"plugin:tray|set_menu", {{"rid", "$tray"}, {"menu", "$item"}}, "", json::value_t::discarded, "no menu with rid "},
        {"plugin:tray|set_show_menu_on_left_click", {{"rid", "$tray"}, {"onLeft", false}}},
        {"plugin:tray|set_temp_dir_path", {{"rid", "$tray"}, {"path", home}}},
        {"plugin:tray|set_title", {{"rid", "$tray"}, {"title", "Хүснэгт"}}},
        {"plugin:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", nullptr}}},
        {"plugin:tray|set_visible", {{"rid", "$tray"}, {"visible", false}}},
        {"plugin:tray|remove_by_id", {{"id", "table-tray"}}},
        {"plugin:tray|get_by_id", {{"id", "table-tray"}}, "", nullptr},
        // Notifications, shown by the fake server.
        {"plugin:notification|is_permission_granted", {}, "", true},
        {"plugin:notification|request_permission", {}, "", "granted"},
        {"plugin:notification|permission_state", {}, "", "granted"},
        {"plugin:notification|check_permissions", {}, "", "granted"},
        {"plugin:notification|notify", {{"id", 7}, {"title", "Нэг"}, {"body", "<b>a</b>"}}},
        {"plugin:notification|show", {{"id", 8}, {"title", "Хоёр"}, {"body", "b"}}},
        {"plugin:notification|batch", {{"notifications", {{{"id", 9}, {"title", "Гурав"}, {"body", "c"}}}}}},
        {"plugin:notification|remove_active", {{"notifications", {8, {{"id", 9}}}}}},
        {"plugin:notification|get_active", {}, "", {{{"id", 7}, {"title", "Нэг"}, {"body", "<b>a</b>"}}}},
        {"plugin:notification|get_pending", {}, "", json::array()},
        {"plugin:notification|cancel", {{"notifications", {1}}}},
        {"plugin:notification|register_action_types", {{"types", json::array()}}},
        {"plugin:notification|register_listener", {{"event", "actionPerformed"}}},
        {"plugin:notification|create_channel", {{"id", "news"}, {"name", "Мэдээ"}}},
        {"plugin:notification|list_channels", {}, "", {{{"id", "news"}, {"name", "Мэдээ"}}}},
        {"plugin:notification|delete_channel", {{"id", "news"}}},
        {"plugin:notification|list_channels", {}, "", json::array()},
        // The opener: the scope holds, and a folder goes to the desktop's handler.
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "", json::value_t::discarded,
         "Not allowed to open url file:///etc/passwd"},
        {"plugin:opener|reveal_item_in_dir", {{"path", desktop().png().string()}}},
        // The updater, with no release channel set up.
        {"plugin:updater|check", {}, "", json::value_t::discarded, "no updater endpoint is configured"},
        {"plugin:updater|download", {}, "", json::value_t::discarded, "no update is available; check for one first"},
        {"plugin:updater|install", {}, "", json::value_t::discarded, "no verified update has been downloaded"},
        {"plugin:updater|download_and_install", {}, "", json::value_t::discarded,
         "no update is available; check for one first"},
        // Web views.
        {"plugin:webview|get_all_webviews", {}, "",
         {{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "ws-popup"}, {"windowLabel", "ws-popup"}}}},
        {"plugin:webview|webview_size", {}},
        {"plugin:webview|webview_position", {}},
        {"plugin:webview|internal_toggle_devtools", {}, "", json::value_t::discarded, inspector_error},
        // Windows: the changes, then every query (their values are checked against GDK below).
        {"plugin:window|hide", {{"label", "ws-popup"}}},
        {"plugin:window|is_visible", {{"label", "ws-popup"}}, "", false},
        {"plugin:window|show", {{"label", "ws-popup"}}},
        {"plugin:window|close", {{"label", "ws-popup"}}},
        {"plugin:window|show", {{"label", "ws-popup"}}},
        {"plugin:window|set_size", {{"value", {{"width", 380}, {"height", 540}}}}},
        {"plugin:window|set_position", {{"value", {{"x", 40}, {"y", 30}}}}},
        {"plugin:window|center", {}},
        {"plugin:window|set_focus", {}},
        {"plugin:window|internal_toggle_maximize", {}},
        {"plugin:window|get_all_windows", {}, "", {"main", "ws-popup"}},
        {"plugin:window|title", {}, "", "KavrelKey"},
        {"plugin:window|title", {{"label", "nowhere"}}, "", json::value_t::discarded, "no window nowhere"},
        {"plugin:window|activity_name", {}, "", nullptr},
        {"plugin:window|scene_identifier", {}, "", nullptr},
        {"plugin:window|is_resizable", {}, "", false},
        {"plugin:window|is_decorated", {}, "", true},
        {"plugin:window|is_closable", {}, "", true},
        {"plugin:window|is_maximizable", {}, "", false},
        {"plugin:window|is_minimizable", {}, "", false},
        {"plugin:window|is_enabled", {}, "", true},
        {"plugin:window|is_visible", {}},
        {"plugin:window|is_focused", {}},
        {"plugin:window|is_maximized", {}},
        {"plugin:window|is_minimized", {}},
        {"plugin:window|is_fullscreen", {}},
        {"plugin:window|is_always_on_top", {}},
        {"plugin:window|inner_size", {}},
        {"plugin:window|outer_size", {}},
        {"plugin:window|inner_position", {}},
        {"plugin:window|outer_position", {}},
        {"plugin:window|scale_factor", {}},
        {"plugin:window|theme", {}},
        {"plugin:window|current_monitor", {}},
        {"plugin:window|primary_monitor", {}},
        {"plugin:window|available_monitors", {}},
        {"plugin:window|monitor_from_point", {{"x", 5}, {"y", 5}}},
        {"plugin:window|cursor_position", {}},
        // Last: the restart starts the program anew and ends this loop.
        {"plugin:process|restart", {}},
    };
}

// The page's record of "menu-event", emptied (listening from the first call on).
void clear_menu_events(shell::Window& w) {
    // The array doubles as the mark that the listener is in place; a second listener would record
    // each choice twice. Call this before the action whose events are wanted, since what was
    // recorded up to now is dropped.
    in_page(w, R"js(if (!window.menuEvents) {
  window.menuEvents = [];
  window.__KAVREL__.listen("menu-event", (e) => window.menuEvents.push(e.payload));
}
window.menuEvents.length = 0;
return null;)js");
}

// The visible pop-up menu, if one is shown.
GtkMenu* shown_menu() {
    GtkMenu* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        // GTK puts a pop-up menu into a toplevel window of its own, with the menu as its child.
        // The menu widget can outlive its closing, so it counts only while mapped. The result is
        // borrowed: it belongs to GTK and must not be freed.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = GTK_MENU(child);
    }
    g_list_free(windows);
    return found;
}

TEST(ServiceTable, EveryGrantedKeyIsCarriedOut) {
    auto& a = app();
    // Built once and kept, because the answers are matched to the rows by index and building the
    // table also writes the PNG file.
    const auto rows = table();
    json steps = json::array();
    // Each step is the triple [key, args, name] that call_from_page() unpacks; an empty name saves
    // nothing.
    for (const auto& r : rows) steps.push_back({r.key, r.args.is_null() ? json::object() : r.args, r.save});
    const json answers = call_from_page(a.main(), steps);
    // A script that failed as a whole answers an object with scriptError instead of an array.
    // Stopping here prints it and keeps the indexing below within range.
    ASSERT_TRUE(answers.is_array() && answers.size() == rows.size()) << answers.dump();

    std::set<std::string> called;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const json& answer = answers[i];
        called.insert(row.key);
        SCOPED_TRACE("row " + std::to_string(i) + ": " + row.key + " " + row.args.dump() + " -> " + answer.dump());
        if (!answer.value("ok", false)) {
            const std::string error = answer.value("error", "");
            // Checked even for rows that expect an error: "not found" is what the test takes as a
            // sign that a granted key has nothing to carry it out, whatever else the message says.
            EXPECT_EQ(error.find("not found"), std::string::npos);
            EXPECT_FALSE(row.error.empty()) << "failed";
            // Only as much of the error is compared as the row gives: "no image with rid 5" is cut
            // to its first 18 characters and equals "no image with rid ". For a row without an
            // error both sides are empty, so an unexpected failure is reported once, by the line
            // above.
            EXPECT_EQ(error.substr(0, row.error.size()), row.error);
            continue;
        }
        EXPECT_TRUE(row.error.empty()) << "expected the error " << row.error;
        // A row that does not know its answer is content with success.
        if (row.value.is_discarded()) continue;
        json value = answer["value"];
        // The numbers are set to 0 here and written as 0 in the table, so that kind, id and order
        // are still compared.
        if (row.key == "plugin:menu|items")  // rids are the shell's to choose
            for (auto& item : value) item["rid"] = 0;
        EXPECT_EQ(value, row.value);
    }

    // The table reaches every key the windows are granted, and no other.
    std::set<std::string> granted;
    // The sets are compared for equality, so a key newly granted to the windows fails the test
    // until the table has a row for it, and so does a row for a key that is no longer granted.
    for (const auto& [key, _] : a.context.access.allowed) granted.insert(key);
    EXPECT_EQ(called, granted);

    // The notifications reached the server with their texts; the folder its handler.
    std::vector<std::string> summaries;
    // One line is awaited for each notification the table shows: by notify, by show and by the
    // batch of one. A line that does not come in time leaves the list shorter, and the comparison
    // then shows which one is missing.
    for (int i = 0; i < 3; ++i)
        if (auto line = a.notifications->line(10s)) summaries.push_back(json::parse(*line)["summary"]);
    EXPECT_EQ(summaries, (std::vector<std::string>{"Нэг", "Хоёр", "Гурав"}));
    // The handler is a separate process that may still be starting when the page has its answer,
    // so its file is waited for.
    ASSERT_TRUE(spin_until([] { return std::filesystem::exists(desktop().opened()); }, 10s));
    // two.png lies directly in the private home, so revealing it opens that folder. Exact equality
    // also means that the handler was asked once.
    EXPECT_EQ(kktest::read_file(desktop().opened()), desktop().home.path().string() + "\n");

    // The default menu is every window's menu bar, above its web view.
    for (auto* w : a.shell->windows()) {
        SCOPED_TRACE(w->label());
        GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->gtk()));
        ASSERT_TRUE(GTK_IS_BOX(box));
        GList* children = gtk_container_get_children(GTK_CONTAINER(box));
        // Exactly the bar and the web view: the table sets a window menu on ws-popup and then an
        // application menu, and a bar added without taking away the earlier one would make three.
        ASSERT_EQ(g_list_length(children), 2u);
        GtkWidget* bar = GTK_WIDGET(children->data);
        EXPECT_EQ(g_list_nth_data(children, 1), w->webview());
        g_list_free(children);
        ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
        GList* entries = gtk_container_get_children(GTK_CONTAINER(bar));
        // The bar holds one top-level entry; its label is the text the default menu must show to
        // the user.
        ASSERT_EQ(g_list_length(entries), 1u);
        EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(entries->data)), "Засах");
        g_list_free(entries);
    }

    // The menu the table popped up is shown over "main"; closed here as a click elsewhere would.
    GtkMenu* menu = shown_menu();
    // The popup row got its answer while the menu stayed open, so it is still here after the whole
    // table has run.
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(gtk_menu_get_attach_widget(menu), GTK_WIDGET(a.main().gtk()));
    // The next tests look for any shown menu, so one left open would be taken for theirs.
    gtk_menu_popdown(menu);
    EXPECT_TRUE(spin_until([] { return shown_menu() == nullptr; }, 10s));
}

// What GDK says about a window, in the shape the window queries answer.
json gdk_view(shell::Window& w) {
    GtkWindow* gtk = w.gtk();
    // The GdkWindow exists once the widget has been realized, so the window must have been shown
    // before; it may be hidden again by now.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    GdkDisplay* display = gdk_window_get_display(gdk);
    // Null where there is no such monitor, as a system without a primary one reports; the page's
    // answer must be null then too.
    auto monitor = [](GdkMonitor* m) -> json {
        if (!m) return nullptr;
        GdkRectangle area;
        gdk_monitor_get_geometry(m, &area);
        return {{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height},
                {"scale", gdk_monitor_get_scale_factor(m)}};
    };
    int width = 0, height = 0, x = 0, y = 0;
    // The inner size and position leave out the window manager's frame, and frame_extents below
    // includes it. Under a manager that draws no frame the two can be the same.
    gtk_window_get_size(gtk, &width, &height);
    gdk_window_get_origin(gdk, &x, &y);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    // One set of flags from which the maximized, minimized, fullscreen and on-top answers are each
    // picked by a mask; bool() turns the masked bit into true or false, so that it compares equal
    // to the page's JSON boolean.
    const auto state = gdk_window_get_state(gdk);
    json monitors = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) monitors.push_back(monitor(gdk_display_get_monitor(display, i)));
    return {{"inner_size", {width, height}},
            {"outer_size", {frame.width, frame.height}},
            {"inner_position", {x, y}},
            {"outer_position", {frame.x, frame.y}},
            {"scale_factor", gdk_window_get_scale_factor(gdk)},
            {"is_visible", bool(gtk_widget_is_visible(GTK_WIDGET(gtk)))},
            {"is_focused", bool(gtk_window_is_active(gtk))},
            {"is_maximized", bool(state & GDK_WINDOW_STATE_MAXIMIZED)},
            {"is_minimized", bool(state & GDK_WINDOW_STATE_ICONIFIED)},
            {"is_fullscreen", bool(state & GDK_WINDOW_STATE_FULLSCREEN)},
            {"is_always_on_top", bool(state & GDK_WINDOW_STATE_ABOVE)},
            {"current_monitor", monitor(gdk_display_get_monitor_at_window(display, gdk))},
            {"primary_monitor", monitor(gdk_display_get_primary_monitor(display))},
            {"available_monitors", monitors}};
}

// The same from the page's answers.
json page_view(shell::Window& from, const std::string& label) {
    // Each name serves as the end of the command's key and as the field in the result, so the list
    // must match the fields of gdk_view(); a query added to one of them has to be added to the
    // other.
    static const std::vector<std::string> queries = {
        "inner_size", "outer_size", "inner_position", "outer_position", "scale_factor", "is_visible", "is_focused",
        "is_maximized", "is_minimized", "is_fullscreen", "is_always_on_top", "current_monitor", "primary_monitor",
        "available_monitors"};
    json steps = json::array();
    for (const auto& q : queries) steps.push_back({"plugin:window|" + q, {{"label", label}}, ""});
    const json answers = call_from_page(from, steps);
    // The page gets position and size as nested objects and the scale as scaleFactor; they are
    // flattened into the five fields gdk_view() uses.
    auto monitor = [](const json& m) -> json {
        if (m.is_null()) return nullptr;
        return {{"x", m["position"]["x"]}, {"y", m["position"]["y"]}, {"width", m["size"]["width"]},
                {"height", m["size"]["height"]}, {"scale", m["scaleFactor"]}};
    };
    json view;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const json& a = answers.at(i);
        EXPECT_TRUE(a.value("ok", false)) << queries[i] << ": " << a.dump();
        json v = a.value("value", json());
        // Sizes and positions are told apart by their fields and turned into pairs, so
        // {"width":380,"height":540} becomes [380,540]. A monitor has a size and a position nested
        // inside it, and so passes both tests and is picked out by the name of its query. Numbers
        // and booleans fall through unchanged.
        if (v.is_object() && v.contains("width") && !v.contains("position")) v = {v["width"], v["height"]};
        else if (v.is_object() && v.contains("x")) v = {v["x"], v["y"]};
        else if (queries[i].ends_with("monitor")) v = monitor(v);
        else if (queries[i] == "available_monitors") {
            // The plural does not end in "monitor", so the list gets here and its entries are
            // reshaped one by one, in the order given.
            json list = json::array();
            for (const auto& m : v) list.push_back(monitor(m));
            v = list;
        }
        view[queries[i]] = v;
    }
    return view;
}

TEST(WindowQueries, AnswerWhatGdkReportsForTheWindow) {
    auto& a = app();
    auto* popup = a.shell->window("ws-popup");
    ASSERT_NE(popup, nullptr);
    // A window in a known place, the other hidden, then both shown.
    popup->show();
    popup->set_position(100, 120);
    // The move is carried out by the X server and the window manager after set_position returns,
    // so the place is polled until it is reached.
    ASSERT_TRUE(spin_until([&] {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(popup->gtk())), &x, &y);
        return x == 100 && y == 120;
    }));
    // Both windows are asked about from the page of "main", which also shows that the label in the
    // arguments, and not the calling window, picks the one that is described.
    for (const char* label : {"main", "ws-popup"}) {
        SCOPED_TRACE(label);
        json page = page_view(a.main(), label);
        EXPECT_EQ(page, gdk_view(*a.shell->window(label)));
    }
    // Comparing with fixed numbers as well, since the page and GDK could otherwise agree on the
    // wrong place.
    EXPECT_EQ(page_view(a.main(), "ws-popup")["inner_position"], json({100, 120}));

    popup->hide();
    // Hiding, too, takes effect later than the call, so the answer is asked for once the window is
    // unmapped.
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(popup->gtk())); }));
    EXPECT_EQ(page_view(a.main(), "ws-popup")["is_visible"], false);
    // The window is shared with the other tests, so it is put back on the screen.
    popup->show();

    // The monitor under a point, and none beyond the screen.
    json points = call_from_page(a.main(), {{"plugin:window|monitor_from_point", {{"x", 1279}, {"y", 1023}}, ""},
                                            {"plugin:window|monitor_from_point", {{"x", 1280}, {"y", 5}}, ""}});
    // The display is 1280 x 1024, so 1279,1023 is its last pixel and 1280 the first column beyond
    // it. The test depends on the virtual display being started in this size.
    EXPECT_EQ(points[0]["value"]["size"], json({{"width", 1280}, {"height", 1024}}));
    EXPECT_EQ(points[1]["value"], nullptr);

    // The pointer where the test puts it.
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), 321, 234);
    // The warp is only a request to the display server; the sync waits until it has been handled,
    // so that the query cannot read the old place.
    gdk_display_sync(display);
    json cursor = call_from_page(a.main(), {{"plugin:window|cursor_position", json::object(), ""}});
    EXPECT_EQ(cursor[0]["value"], json({{"x", 321}, {"y", 234}}));

    // The theme follows GTK's settings.
    GtkSettings* settings = gtk_settings_get_default();
    // Dark comes first and light last, which proves a change in both directions and leaves the
    // setting at light.
    for (bool dark : {true, false}) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
        json theme = call_from_page(a.main(), {{"plugin:window|theme", json::object(), ""}});
        EXPECT_EQ(theme[0]["value"], dark ? "dark" : "light");
    }
}

TEST(Menus, PopUpOverTheWindowAndTheirChoiceReachesThePages) {
    auto& a = app();
    // Emptied first, so that the choice made below is the one event the page holds at the end.
    clear_menu_events(a.main());
    json made = call_from_page(a.main(), {
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "first"}, {"text", "Эхний"}}}}, "first"},
        {"plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "second"}, {"text", "Дараах"}}}}, "second"},
        {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {"$first", "$second"}}}}}, "menu"},
        {"plugin:menu|popup", {{"rid", "$menu"}, {"at", {{"x", 30}, {"y", 40}}}}, ""},
        {"plugin:menu|is_checked", {{"rid", "$second"}}, ""},
    });
    // Index 3 is the popup step; it needs the rids of the three steps before it, so its success
    // covers them too.
    ASSERT_TRUE(made[3].value("ok", false)) << made.dump();
    ASSERT_TRUE(spin_until([] { return shown_menu() != nullptr; }, 10s)) << "no menu shown";
    GtkMenu* menu = shown_menu();
    // Where the page asked: at 30, 40 within the main window.
    int wx = 0, wy = 0, mx = 0, my = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(a.main().gtk())), &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(menu))), &mx, &my);
    // Both origins are in screen coordinates, so their difference is the place within the window,
    // whatever spot the window itself has on the screen.
    EXPECT_EQ(std::pair(mx - wx, my - wy), std::pair(30, 40));

    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 2u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "Эхний");
    // Read before the list is freed. The item itself belongs to the menu and stays valid after
    // that.
    GtkWidget* second = GTK_WIDGET(g_list_nth_data(items, 1));
    g_list_free(items);
    // Does what a click on the item would; TRUE makes the menu close as well, which the next line
    // waits for.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), second, TRUE);
    ASSERT_TRUE(spin_until([] { return shown_menu() == nullptr; }, 10s));

    json events;
    // The event travels to the page on its own time, so the page is asked again and again.
    // in_page() itself waits by spin_until(), so main loops nest here: gtk_main_quit ends the
    // innermost one, and the outer loop goes on until an event has come or 20 s are over.
    ASSERT_TRUE(spin_until([&] {
        events = in_page(a.main(), "return window.menuEvents;");
        return !events.empty();
    }, 20s));
    EXPECT_EQ(events, json({{{"id", "second"}}}));
    // Uses the rid from the first call's answer, because names such as "$second" are gone when
    // that call ends.
    json checked = call_from_page(a.main(), {{"plugin:menu|is_checked", {{"rid", made[1]["value"]["rid"]}}, ""}});
    EXPECT_EQ(checked[0]["value"], true);  // the check item turned over
}

// Our status items' names on the session bus.
std::vector<std::string> status_items() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Blocking is fine here because the bus daemon answers this call, not our own main loop.
    // ListNames gives the names of the whole session, so they are filtered below.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::vector<std::string> names;
    GVariantIter* it = nullptr;
    g_variant_get(reply, "(as)", &it);
    const char* name = nullptr;
    // The process id keeps out other programs' items, and the dash after it keeps id 12 from
    // matching the names of id 123.
    const std::string ours = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
    // "&s" lends a pointer into the reply, so the name is copied into a string before the reply is
    // released.
    while (g_variant_iter_next(it, "&s", &name))
        if (std::string_view(name).starts_with(ours)) names.emplace_back(name);
    g_variant_iter_free(it);
    g_variant_unref(reply);
    g_object_unref(bus);
    return names;
}

// Runs a peer program while the main loop keeps serving the bus; its output.
std::string peer_output(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which outlive the call, and the list must end
    // with a null pointer.
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* peer = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    // A peer that cannot be started fails the test with the reason, and the empty text returned
    // makes the caller's parsing or comparison fail as well.
    if (!peer) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    struct Outcome {
        bool done = false;
        std::string out;
    } outcome;
    // Waiting has to be asynchronous: the peer asks our tray item questions over the bus, and they
    // are answered from this process's main loop. A blocking wait would leave the peer without its
    // answers and this process without the peer's end.
    g_subprocess_communicate_utf8_async(peer, nullptr, nullptr, [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        char* out = nullptr;
        // Text is taken over only from a finish that succeeded; otherwise the output stays empty.
        // The exit status is not looked at, so callers judge the peer by what it printed.
        if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr) && out) o->out = out;
        g_free(out);
        o->done = true;
    }, &outcome);
    EXPECT_TRUE(spin_until([&] { return outcome.done; }, 60s));
    g_object_unref(peer);
    return outcome.out;
}

TEST(Trays, APageTrayIsAStatusItemTheHostShowsUntilRemoved) {
    auto& a = app();
    const std::string fake = std::string(KK_SOURCE_DIR) + "/tests/peers/sni_fake.py";
    kktest::PipedPeer watcher({"/usr/bin/python3", fake, "watcher"});
    // The tray registers with a watcher on the bus, so the watcher has to be up before the tray is
    // made.
    ASSERT_EQ(watcher.line(), "ready");
    clear_menu_events(a.main());
    // A snapshot to compare with, so that the test does not depend on how many items the process
    // already has: it expects one more while the tray lives and the same list after its removal.
    const auto before = status_items();
    json made = call_from_page(a.main(), {
        {"plugin:image|new", {{"rgba", kPixels}, {"width", 2}, {"height", 1}}, "image"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Нээх"}}}}, "open"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "off"}, {"text", "Унтраах"}, {"enabled", false}}}}, "off"},
        {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {"$open", "$off"}}}}}, "menu"},
        {"plugin:tray|new", {{"options", {{"id", "bus-tray"}, {"title", "Туршилт"}, {"icon", "$image"}, {"menu", "$menu"}}}}, "tray"},
        {"plugin:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", "Хоёр дахь"}}, ""},
        {"plugin:tray|set_show_menu_on_left_click", {{"rid", "$tray"}, {"onLeft", false}}, ""},
    });
    // Each answer is checked, because a failed step would leave a later "$name" without a value
    // and show up only as a puzzling error further on.
    for (const auto& answer : made) ASSERT_TRUE(answer.value("ok", false)) << made.dump();
    EXPECT_EQ(status_items().size(), before.size() + 1);
    ASSERT_TRUE(watcher.line().value_or("").starts_with("registered org.kde.StatusNotifierItem-"));

    // What the tray host reads from the item.
    json props = json::parse(peer_output({"/usr/bin/python3", fake, "props"}));
    EXPECT_EQ(props["title"], "Туршилт");
    EXPECT_EQ(props["tooltip"], "Хоёр дахь");
    // This mirrors onLeft being false above: a host may then treat a left click as an activation
    // and not as a request for the menu.
    EXPECT_EQ(props["item_is_menu"], false);
    // The hex text is kPixels byte by byte: 255,0,0,255 is ff0000ff and 0,0,255,128 is 0000ff80.
    // It shows that the half transparent pixel reaches the host with its colour and alpha
    // unchanged.
    EXPECT_EQ(props["pixmaps"], json({{{"width", 2}, {"height", 1}, {"rgba", "ff0000ff0000ff80"}}}));
    EXPECT_EQ(json::parse(peer_output({"/usr/bin/python3", fake, "menu"})),
              json({{{"label", "Нээх"}, {"enabled", true}}, {{"label", "Унтраах"}, {"enabled", false}}}));

    // A choice in the host reaches the pages.
    peer_output({"/usr/bin/python3", fake, "click", "Нээх"});
    json events;
    ASSERT_TRUE(spin_until([&] {
        events = in_page(a.main(), "return window.menuEvents;");
        return !events.empty();
    }, 20s));
    EXPECT_EQ(events, json({{{"id", "open"}}}));

    // The same removal is asked twice: the first must succeed, and the error of the second proves
    // that the id was forgotten and not merely hidden.
    json gone = call_from_page(a.main(), {{"plugin:tray|remove_by_id", {{"id", "bus-tray"}}, ""},
                                          {"plugin:tray|remove_by_id", {{"id", "bus-tray"}}, ""}});
    EXPECT_TRUE(gone[0].value("ok", false));
    EXPECT_EQ(gone[1]["error"], "no tray icon bus-tray of a page");
    // The name is let go, so the watcher drops the item.
    EXPECT_TRUE(spin_until([&] { return status_items() == before; }, 10s));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Ahead of shell::init(), so that GTK and GLib start with the private folders and not with
    // those of the user who runs the tests.
    desktop();
    // Without a display no test here can run, so the program ends with an error of its own instead
    // of letting each test fail.
    if (auto display = shell::init(argc, argv); !display) {
        std::fprintf(stderr, "%s\n", display.error().c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
