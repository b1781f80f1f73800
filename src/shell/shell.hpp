#pragma once
// Our desktop shell on GTK 3 + WebKitGTK: windows made from the configuration,
// web views that load the embedded front-end from our own scheme, the page
// bridge (invoke with a promise, events to pages) and the shell's services.
// Everything here runs on the GTK main thread unless a comment says otherwise.
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_context.hpp"
#include "util/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// Initialises GTK; fails when no display can be opened.
util::Status init(int& argc, char**& argv);

// Runs `fn` on the GTK main thread (at once when called there). Any thread.
void post_to_main(std::function<void()> fn);

// One call from a page. `args` may carry PINs and passwords: never log it.
struct Invocation {
    std::string command;  // the bare name, or the command within a service
    nlohmann::json args;
    std::string window;                    // label of the calling window
    const config::Scope* scope = nullptr;  // the service's scope, if any
};

// The answer to one call. Copyable, usable from any thread; the first answer
// wins and reaches the page on the main thread. A call whose every Reply is
// dropped unanswered fails with "Command {} returned no answer".
class Reply {
public:
    // Ordered values keep their keys' order up to the page; a nlohmann::json
    // converts with its keys sorted.
    using Deliver = std::function<void(util::Result<nlohmann::ordered_json>)>;  // main thread
    Reply(std::string command, Deliver deliver);
    void ok(nlohmann::ordered_json value = nullptr) const;
    void error(std::string text) const;
    void send(util::Result<nlohmann::ordered_json> result) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(const Invocation&, Reply)>;
using Service = std::map<std::string, CommandHandler, std::less<>>;

class Shell;

class Window {
public:
    const std::string& label() const { return label_; }
    GtkWindow* gtk() const { return window_; }
    WebKitWebView* webview() const { return view_; }
    Shell& shell() const { return shell_; }

    void show();  // shows, and focuses when the window is configured to take focus
    void hide();
    void focus();
    void center();
    void set_size(int width, int height);  // logical pixels
    // This window's own icon, in place of the default one: `rgba` holds
    // width x height 8-bit RGBA pixels, rows from the top.
    void set_icon(int width, int height, const std::vector<std::uint8_t>& rgba);
    void set_position(int x, int y);
    bool visible() const;
    // Asks to close, as the close button does: the application's close handler decides.
    void request_close();
    // Sends an event to this window's page; held back until the page has loaded.
    void emit(std::string_view event, const nlohmann::json& payload);
    // The same with the payload already serialised, passed on byte for byte.
    void emit_text(std::string_view event, const std::string& payload_text);
    // From the web view's load signal: the page started loading or finished.
    void page_load_changed(bool finished);

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

private:
    friend class Shell;
    Window(Shell& shell, const config::WindowSpec& spec);
    Shell& shell_;
    std::string label_;
    config::WindowSpec spec_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool page_loaded_ = false;
    std::vector<std::string> held_events_;  // dispatch scripts waiting for the page
    std::vector<unsigned long> net_wm_icon_;  // the icons as _NET_WM_ICON carries them; empty: GTK's own
    void run_script(const std::string& script);
    void write_icon_property();
};

// Add-ons a shell registers besides its own services ("window", "event", ...).
struct ShellOptions {
    std::vector<std::string> addons = {"opener", "dialog", "notification", "process"};
    std::vector<std::string> argv;  // for a restart
};

class Shell {
public:
    // `context` must outlive the shell.
    Shell(const config::ApplicationContext& context, ShellOptions options = {});
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const config::ApplicationContext& context() const { return context_; }

    // An application command, called by its bare name from every local page.
    void register_command(std::string name, CommandHandler handler);
    // A service of the shell, called as "plugin:<service>|<command>" within the access table.
    void register_service(std::string name, Service commands);

    // Creates the window hidden and loads its page; `init_script` runs in the
    // page before the page's own scripts.
    Window& create_window(const config::WindowSpec& spec, std::string init_script = {});
    // Creates every window of the configuration.
    void create_configured_windows();
    Window* window(std::string_view label);
    std::vector<Window*> windows();

    // Any thread: sends an event to every window's page, or to one.
    void emit(std::string event, nlohmann::json payload);
    // As emit, with JSON text that reaches the pages as it is (its key order kept).
    void emit_text(std::string event, std::string payload_text);
    void emit_to(std::string label, std::string event, nlohmann::json payload);

    // Called on a close request; return true to let the window close for good.
    // Without a handler the window hides.
    void on_close_requested(std::function<bool(Window&)> handler);

    // Desktop notification; title and body are plain text. Any thread.
    void notify(std::string title, std::string body);

    int run();              // the main loop; returns the code given to quit
    void quit(int code = 0);  // any thread
    // Starts the program anew with its arguments, then quits; fails when the
    // new process cannot be started.
    util::Status restart();

    // The bridge's entry: one page call, decided by the access table.
    void dispatch(Window& from, std::string command, nlohmann::json args, bool local_page,
                  Reply reply);

private:
    friend class Window;
    bool close_requested(Window& window);
    void add_builtin_services();
    void add_addon(std::string_view name);
    void open_test_channel(const std::filesystem::path& folder);

    const config::ApplicationContext& context_;
    ShellOptions options_;
    config::CommandCatalog catalog_;
    std::map<std::string, CommandHandler, std::less<>> app_commands_;
    std::map<std::string, Service, std::less<>> services_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::function<bool(Window&)> close_handler_;
    int exit_code_ = 0;
    std::optional<std::filesystem::path> test_channel_;
};

// The shell test channel (tests only): the folder KAVRELKEY_TEST_CHANNEL
// names, where each page reports what it shows; none when unset.
std::optional<std::filesystem::path> test_channel_folder();
std::string test_channel_script();

// Opens a URL with the desktop's default handler (GIO, no command line).
util::Status open_uri(const std::string& uri);

// The page-side bridge script for a window label.
std::string bridge_script(std::string_view label);

// A page's invoke() message, {"cmd": name, "args": value}, read with the strict
// JSON reader; anything else is "invalid invoke message".
struct InvokeMessage {
    std::string command;
    nlohmann::json args;
};
util::Result<InvokeMessage> read_invoke_message(std::string_view text);

// The text an invoke() answer reaches the page as, compact:
// {"ok":true,"value":...} or {"error":"...","ok":false}. The value's objects
// keep their keys' order.
std::string answer_text(const util::Result<nlohmann::ordered_json>& result);

}  // namespace shell
