// Add-ons a shell can register: dialogs, notifications, the opener and the
// process add-on. Texts from pages are shown as plain text, never as markup.
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

#include "shell/services.hpp"
#include "util/files.hpp"

namespace shell {
namespace {

using nlohmann::json;

// The parent for a dialog of this call: the calling window, or null when it is gone or hidden, and
// the dialog then opens without a parent.
GtkWindow* parent_of(Shell& shell, const Invocation& call) {
    Window* w = shell.window(call.window);
    return w && w->visible() ? w->gtk() : nullptr;
}

// Filters: [{"name": "PDF", "extensions": ["pdf"]}]
void add_filters(GtkFileChooser* chooser, const json& args) {
    if (!args.contains("filters") || !args["filters"].is_array()) return;
    for (const auto& spec : args["filters"]) {
        if (!spec.is_object() || !spec.contains("extensions") || !spec["extensions"].is_array())
            continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_arg(spec, "name").value_or("").c_str());
        for (const auto& ext : spec["extensions"]) {
            if (!ext.is_string()) continue;
            std::string e = ext.get<std::string>();
            if (e == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // Patterns are matched with case, so each extension is added twice: "pdf" gives *.pdf
            // and *.PDF, while a file named x.Pdf matches neither.
            std::string lower = e, upper = e;
            for (auto& c : lower) c = char(g_ascii_tolower(c));
            for (auto& c : upper) c = char(g_ascii_toupper(c));
            gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
            gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Picks where the chooser starts. A directory is opened as it is. When saving, "/home/a/x.pdf"
// opens /home/a and suggests the name x.pdf, and a bare "x.pdf" only suggests the name. When
// opening, the file itself is selected.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::path p(path);
    if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (saving) {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
        gtk_file_chooser_set_filename(chooser, p.c_str());
    }
}

// What the response handler needs after the command has returned; allocated by file_dialog and
// freed by on_chooser_response.
struct PendingChooser {
    Reply reply;
    bool multiple;
};

// Ends a file dialog: answers the page, then releases the pending data and the dialog. A multiple
// choice answers an array of paths, a single one a string.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer user_data) {
    std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(user_data));
    json answer;  // null: cancelled
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json paths = json::array();
        for (GSList* f = files; f; f = f->next) {
            // The JSON array copies the text, so each name can be freed at once.
            paths.push_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        if (pending->multiple) answer = paths;
        else if (!paths.empty()) answer = paths[0];
    }
    pending->reply.ok(answer);
    g_object_unref(dialog);
}

// Builds the handler behind both "open" and "save". It returns as soon as the dialog is shown; the
// reply travels with the signal data and is answered in on_chooser_response. The handler keeps a
// reference to the shell, which must outlive it.
CommandHandler file_dialog(Shell& shell, bool saving) {
    return [&shell, saving](const Invocation& call, Reply reply) {
        // Saving ignores both options. When opening, "directory" picks folders instead of files
        // and can be combined with "multiple".
        bool directory = !saving && bool_arg(call.args, "directory").value_or(false);
        bool multiple = !saving && bool_arg(call.args, "multiple").value_or(false);
        auto action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                             : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = text_arg(call.args, "title").value_or("");
        // This reference is dropped in on_chooser_response; a native dialog is not a widget, so
        // GTK does not destroy it along with its parent window.
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), parent_of(shell, call), action, saving ? "_Save" : "_Open", "_Cancel");
        auto* files = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(files, multiple);
        gtk_file_chooser_set_do_overwrite_confirmation(files, saving);
        add_filters(files, call.args);
        apply_default_path(files, text_arg(call.args, "defaultPath").value_or(""), saving);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response),
                         (new PendingChooser{std::move(reply), multiple}));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    };
}

// Answers the page and destroys the dialog. Closing the window gives another response id, so it
// answers false even when OK is the only button.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    reply->ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// {"message", "title", "kind": "info"|"warning"|"error", "buttons": "Ok"|"OkCancel"|"YesNo"}
// answers true for OK/Yes, false otherwise.
CommandHandler message_dialog(Shell& shell) {
    return [&shell](const Invocation& call, Reply reply) {
        std::string kind = text_arg(call.args, "kind").value_or("info");
        std::string buttons = text_arg(call.args, "buttons").value_or("Ok");
        // Unknown kinds fall back to info, and unknown button sets to a single OK.
        GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
        GtkButtonsType button_set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                    : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                          : GTK_BUTTONS_OK;
        std::string message = text_arg(call.args, "message").value_or("");
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(parent_of(shell, call), GTK_DIALOG_MODAL,
                                                   type, button_set, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog),
                             text_arg(call.args, "title").value_or(shell.context().package.name).c_str());
        // The reply moves to the heap because it must outlive this call; on_message_response takes
        // it over.
        g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                         new Reply(std::move(reply)));
        gtk_widget_show(dialog);
    };
}

// Shows the item in the file manager, else opens its folder.
util::Status reveal(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return util::fail("path not found: " + path);
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    bool shown = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        const char* uris[] = {uri, nullptr};
        // Waits at most 2000 ms for the file manager, on the calling thread. Errors are not
        // collected: a null result, like a missing session bus, leads to the folder fallback.
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (result) {
            shown = true;
            g_variant_unref(result);
        }
        g_object_unref(bus);
    }
    g_free(uri);
    if (shown) return {};
    GFile* folder = g_file_new_for_path(std::filesystem::path(path).parent_path().c_str());
    char* folder_uri = g_file_get_uri(folder);
    g_object_unref(folder);
    auto opened = open_uri(folder_uri);
    g_free(folder_uri);
    return opened;
}

}  // namespace

// Hands the notification to post_to_main with its own copies of the texts, as the caller's may be
// gone when it runs. The outcome is discarded, so the caller does not learn of a failure.
void Shell::notify(std::string title, std::string body) {
    post_to_main([name = context_.package.name, title = std::move(title), body = std::move(body)] {
        (void)show_notification(name, title, body);
    });
}

// Starts the program again with the stored arguments and quits only once the new process is
// spawned; on failure the running program carries on and the caller gets the text.
util::Status Shell::restart() {
    std::vector<std::string> argv = options_.argv;
    if (argv.empty()) argv.emplace_back();
    // The program file as it is now: after an installed update, the new one.
    if (auto exe = util::executable_path()) argv[0] = exe->string();
    if (argv[0].empty()) return util::fail("restart: cannot find the program");
    // These pointers refer into argv, which must not change until the spawn is done; GLib expects
    // the list to end with null.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* error = nullptr;
    // Without G_SPAWN_SEARCH_PATH, argv[0] is taken as a path and not looked up in PATH.
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "cannot start " + argv[0];
        if (error) g_error_free(error);
        return util::fail("restart: " + text);
    }
    quit(0);
    return {};
}

// Registers the service of one add-on under its name; an unknown name registers nothing and gives
// no error. The dialog and process handlers refer to this shell, so it must outlive them.
void Shell::add_addon(std::string_view name) {
    if (name == "dialog") {
        register_service("dialog", {{"open", file_dialog(*this, false)},
                                    {"save", file_dialog(*this, true)},
                                    {"message", message_dialog(*this)}});
    } else if (name == "notification") {
        register_service("notification", notification_service(*this));
    } else if (name == "opener") {
        register_service("opener", {
            {"open_url", [](const Invocation& call, Reply reply) {
                 std::string url = text_arg(call.args, "url").value_or("");
                 // A call without a scope is refused, as is a url outside it; the check comes
                 // before open_uri so that a refused address does not reach it.
                 if (!call.scope || !config::url_in_scope(*call.scope, url))
                     return reply.error("Not allowed to open url " + url);
                 auto opened = open_uri(url);
                 opened ? reply.ok() : reply.error(opened.error());
             }},
            {"reveal_item_in_dir", [](const Invocation& call, Reply reply) {
                 auto shown = reveal(text_arg(call.args, "path").value_or(""));
                 shown ? reply.ok() : reply.error(shown.error());
             }},
        });
    } else if (name == "process") {
        register_service("process", {{"restart", [this](const Invocation&, Reply reply) {
                                          auto started = restart();
                                          started ? reply.ok() : reply.error(started.error());
                                      }}});
    }
}

}  // namespace shell
