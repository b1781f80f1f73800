/*
 * Hosts web pages in GTK windows and carries calls and events between them and native handlers. A
 * page's call enters at `on_script_message`, is parsed, routed by `Shell::dispatch` to a
 * registered handler and answered through a `Reply`, which delivers once, on the main thread.
 * Events go the other way: `Shell` posts them to the main thread, and each `Window` runs them as
 * script in its page or holds them until the page has loaded. Pages are served from the assets of
 * the context `served_context` points to, so a `Shell` must be alive while they load. `init` has
 * to succeed before a `Shell` is built, since its constructor already uses GTK.
 */
#include "shell/shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>

#include "util/files.hpp"
#include "util/json.hpp"

namespace shell {
namespace {

// The page origin and scheme as C strings for GLib.
const std::string kOrigin(config::kPageOrigin);
const std::string kScheme(config::kPageScheme);

bool is_our_page(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    // The slash is part of the prefix so that a longer host name beginning with the same text does
    // not match.
    return u == kOrigin || u.starts_with(kOrigin + "/");
}

// The context whose assets the scheme serves: the running shell's.
const config::ApplicationContext* served_context = nullptr;

// Answers a page request out of the asset store.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // The pointer is null before a shell is built and after it is gone; a request arriving then
    // fails like one for a missing asset.
    auto answer = served_context
                      ? config::serve_asset(served_context->assets,
                                            webkit_uri_scheme_request_get_uri(request),
                                            config::kPageOrigin)
                      : util::Result<config::AssetResponse>(util::fail("no application running"));
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    if (!answer->fallback_note.empty()) g_debug("%s", answer->fallback_note.c_str());
    // The size is read before the body is moved away, because it is needed again for the
    // response's length.
    auto size = answer->body.size();
    auto* body = new util::Bytes(std::move(answer->body));
    // The bytes are lent, not copied: the heap-held body is deleted when the last reference to
    // `bytes` goes. Our own references to the bytes, the stream and the response are dropped in
    // turn as the next object takes its own.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                               [](gpointer p) { delete static_cast<util::Bytes*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, answer->status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// WebKit's own storage and cache, inside the application's private data
// folder rather than beside it in the shared XDG folders. Without a data folder
// WebKit keeps nothing on disk.
WebKitWebsiteDataManager* website_data(const std::string& identifier) {
    auto data = util::app_data_dir(identifier);
    // The order matters: `data` is tested before it is dereferenced, and either folder failing is
    // enough to fall back to the manager that keeps nothing on disk.
    if (!data || !util::make_private_dir(*data / "webkit") || !util::make_private_dir(*data / "webkit-cache"))
        return webkit_website_data_manager_new_ephemeral();
    // The temporary paths behind these C strings last until the end of the full call, which is as
    // long as the constructor needs them.
    return webkit_website_data_manager_new("base-data-directory", (*data / "webkit").c_str(),
                                           "base-cache-directory", (*data / "webkit-cache").c_str(),
                                           nullptr);
}

// One web context for every window; our scheme is registered on it once.
WebKitWebContext* web_context(const std::string& identifier) {
    // Built at the first call and kept for the life of the process, so the identifier of that
    // first call decides where the data lies; later ones have no effect.
    static WebKitWebContext* context = [&] {
        WebKitWebsiteDataManager* manager = website_data(identifier);
        WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_web_context_register_uri_scheme(c, kScheme.c_str(), on_scheme_request, nullptr,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
        // A custom scheme is otherwise treated as an insecure origin, and cross-origin requests to
        // it are refused; both would limit what the pages can use.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.c_str());
        return c;
    }();
    return context;
}

// Only our own pages are shown: other navigations and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_our_page(uri)) {
            // TRUE says the decision has been made here. Returning it without ignoring or using
            // the decision would leave the navigation hanging.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Navigations to our own pages, and decisions about responses, are left to WebKit's default
    // handling.
    return FALSE;
}

// Null tells WebKit that no view is made for a page that asks for a new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A page called invoke(): read the message, let the shell decide and answer later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
    auto* window = static_cast<Window*>(user_data);
    JSCContext* js = jsc_value_get_context(message);
    // The answer may come long after this handler returns, so the reply and its script context are
    // kept alive by hand. `deliver` gives both references back, and copies of it share them:
    // exactly one copy must run, exactly once, which `Reply` sees to.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto deliver = [reply, js](util::Result<nlohmann::ordered_json> result) {
        std::string text = answer_text(result);
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };

    // A message that is not text leaves `raw` null and is answered as invalid.
    // `read_invoke_message` copies out what it keeps, so the buffer can be wiped straight after.
    char* raw = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto parsed = raw ? read_invoke_message(raw) : util::Result<InvokeMessage>(util::fail("invalid invoke message"));
    if (raw) {
        explicit_bzero(raw, strlen(raw));  // it may hold a PIN
        g_free(raw);
    }
    if (!parsed) {
        // The command is unknown at this point, so the reply goes by the name "invoke".
        Reply("invoke", deliver).error(parsed.error());
        return TRUE;
    }
    // Taken from the page the view shows now, at the time of the call; `dispatch` passes it on to
    // the access decision.
    bool local = is_our_page(webkit_web_view_get_uri(window->webview()));
    Reply answer(parsed->command, deliver);
    window->shell().dispatch(*window, std::move(parsed->command), std::move(parsed->args), local, answer);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
    // Started, redirected and committed all count as not finished, so a reload puts the window
    // back to holding events.
    static_cast<Window*>(user_data)->page_load_changed(event == WEBKIT_LOAD_FINISHED);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
    auto* window = static_cast<Window*>(user_data);
    window->request_close();
    return TRUE;  // request_close destroys the window itself when allowed
}

}  // namespace

std::string answer_text(const util::Result<nlohmann::ordered_json>& result) {
    // The envelope's keys in ascending order, as ever; the value's as they come.
    using Ordered = nlohmann::ordered_json;
    // The ordered type writes keys as inserted, hence the different order in the two branches:
    // {"ok":true,"value":5} or {"error":"no window x","ok":false}. Text that is not valid UTF-8
    // gets replacement characters, where the default would throw and leave the page without an
    // answer.
    Ordered answer = result ? Ordered{{"ok", true}, {"value", *result}}
                            : Ordered{{"error", result.error()}, {"ok", false}};
    return answer.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// "cmd" must be text; other keys are ignored. Missing "args" become an empty object, but present
// ones are taken whatever their type, so the argument readers have to cope with a list or a null.
util::Result<InvokeMessage> read_invoke_message(std::string_view text) {
    auto parsed = util::json::parse(text);
    if (!parsed || !parsed->is_object()) return util::fail("invalid invoke message");
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return util::fail("invalid invoke message");
    InvokeMessage message{cmd->get<std::string>(), nlohmann::json::object()};
    if (auto args = parsed->find("args"); args != parsed->end()) message.args = std::move(*args);
    return message;
}

// ---- threads ---------------------------------------------------------------

void post_to_main(std::function<void()> fn) {
    // GLib passes a bare pointer, so the function is boxed on the heap; the destroy callback frees
    // it after it has run.
    auto* boxed = new std::function<void()>(std::move(fn));
    // Called from the thread that owns the main context, this runs `fn` at once, before returning;
    // from other threads it is queued. Callers must not rely on the work being put off, nor hold a
    // lock that `fn` takes.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

util::Status init(int& argc, char**& argv) {
    // The checking form returns false where plain `gtk_init` would end the process.
    if (!gtk_init_check(&argc, &argv)) return util::fail("cannot open a display");
    return {};
}

// ---- replies ---------------------------------------------------------------

struct Reply::State {
    std::string command;
    Deliver deliver;
    std::atomic<bool> sent{false};

    void send(util::Result<nlohmann::ordered_json> result) {
        // The exchange lets one caller through even when two threads answer together; the first
        // answer wins and later ones are dropped quietly.
        if (sent.exchange(true)) return;
        // The callback and the result are moved into the posted function, which keeps no link to
        // this state. That is what allows the destructor to send as well.
        post_to_main([deliver = std::move(deliver), result = std::move(result)]() mutable {
            deliver(std::move(result));
        });
    }
    ~State() {
        // The copies of a `Reply` share one state, so this runs when the last of them goes. A
        // handler that forgets to answer, or drops its reply on some path, still gives the page an
        // error instead of a wait without end.
        if (!sent) send(util::fail("Command " + command + " returned no answer"));
    }
};

Reply::Reply(std::string command, Deliver deliver)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->deliver = std::move(deliver);
}
void Reply::ok(nlohmann::ordered_json value) const { state_->send(std::move(value)); }
void Reply::error(std::string text) const { state_->send(util::fail(std::move(text))); }
void Reply::send(util::Result<nlohmann::ordered_json> result) const { state_->send(std::move(result)); }

// ---- windows ---------------------------------------------------------------

Window::Window(Shell& shell, const config::WindowSpec& spec)
    : shell_(shell), label_(spec.label), spec_(spec) {}

Window::~Window() {
    // Destroying the top-level window destroys the web view inside it too.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::show() {
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Showing and focusing are separate steps, so a window configured not to take focus can appear
    // without being presented.
    if (spec_.focus_on_show) focus();
}
void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void Window::focus() { gtk_window_present(window_); }
bool Window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

// The work area of the monitor the window is on (or the primary one).
std::optional<GdkRectangle> work_area(GtkWindow* window) {
    GdkDisplay* display = gdk_display_get_default();
    // Null until the window is realized, and that is the case when `create_window` first sets the
    // size; the primary monitor stands in then.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    // A display need not have a primary monitor, so the first one is tried before giving up.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return area;
}

namespace {

// Appends one icon in the layout of _NET_WM_ICON: width, height, then each
// pixel as 0xAARRGGBB, one long apiece.
void append_net_wm_icon(std::vector<unsigned long>& out, GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out.push_back(static_cast<unsigned long>(width));
    out.push_back(static_cast<unsigned long>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Steps by `stride` per row, since rows may be padded, and by the channel count, since
            // an image without alpha has three bytes per pixel and is taken as opaque.
            const guchar* p = pixels + y * stride + x * channels;
            unsigned long alpha = channels == 4 ? p[3] : 255;
            // An opaque red pixel, bytes ff 00 00 ff, becomes 0xffff0000.
            out.push_back(alpha << 24 | static_cast<unsigned long>(p[0]) << 16 | static_cast<unsigned long>(p[1]) << 8 |
                          p[2]);
        }
}

}  // namespace

void Window::set_icon(int width, int height, const std::vector<std::uint8_t>& rgba) {
    // The pixbuf below reads width * height * 4 bytes, so a buffer of any other length is ignored
    // and the old icon stays. The product is worked out in `size_t` to keep it from overflowing an
    // int.
    if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * height * 4) return;
    // `g_bytes_new` copies the pixels, so the caller's buffer may go once this returns.
    GBytes* pixels = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    g_bytes_unref(pixels);
    // GDK hands X no icon list above 262,144 longs and drops a 512 x 512
    // icon without a word: GTK gets smaller copies, and the property is
    // written here whole, the full size first.
    GList* copies = nullptr;
    net_wm_icon_.clear();
    // A 512 x 512 icon takes 2 + 262,144 longs here, two more than the limit named above.
    append_net_wm_icon(net_wm_icon_, pixbuf);
    for (int size : {256, 128, 64, 48, 32, 16}) {
        // Copies are made only downwards: a size that covers both sides already is skipped, so an
        // icon of 16 x 16 gets none and is handed to GTK itself.
        if (size >= width && size >= height) continue;
        // The longer side becomes `size` and the other keeps the proportion: 512 x 256 at size 128
        // gives 128 x 64.
        GdkPixbuf* copy = gdk_pixbuf_scale_simple(pixbuf, size * width / std::max(width, height),
                                                  size * height / std::max(width, height), GDK_INTERP_BILINEAR);
        if (!copy) continue;
        append_net_wm_icon(net_wm_icon_, copy);
        copies = g_list_append(copies, copy);
    }
    gtk_window_set_icon_list(window_, copies ? copies : g_list_append(nullptr, pixbuf));
    g_list_free_full(copies, g_object_unref);
    g_object_unref(pixbuf);
    write_icon_property();
}

// GTK writes its own list when the window is realized: ours goes after it.
void Window::write_icon_property() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // Before the window is realized there is nothing to write to. The list stays in
    // `net_wm_icon_`, and the realize handler calls this again.
    if (gdk == nullptr || net_wm_icon_.empty()) return;
    // Format 32 means an array of C longs to X, even where a long has 64 bits; that is why the
    // list is kept as unsigned long. The length counts elements, not bytes.
    gdk_property_change(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                        32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(net_wm_icon_.data()),
                        static_cast<gint>(net_wm_icon_.size()));
}

void Window::set_size(int width, int height) {
    // A size far beyond the screen makes X refuse the window and GDK end the
    // process: no window is larger than the work area it is shown in.
    if (auto area = work_area(window_)) {
        // The inner `max` keeps the upper bound from falling below 1, for which `clamp` is
        // undefined. On a work area of 1920 x 1040, 5000 x 800 becomes 1920 x 800. With no monitor
        // known the size is used as given.
        width = std::clamp(width, 1, std::max(area->width, 1));
        height = std::clamp(height, 1, std::max(area->height, 1));
    }
    // The size after clamping is stored, because `center` computes from it.
    spec_.width = width;
    spec_.height = height;
    // Not resizable: GTK keeps the window at its content's requested size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_resize(window_, width, height);
}

void Window::set_position(int x, int y) { gtk_window_move(window_, x, y); }

void Window::center() {
    auto area = work_area(window_);
    if (!area) return;
    // The area's own origin counts, as panels and other monitors shift it: for a work area at y 32
    // and 1040 high, a window 600 high goes to 32 + 220 = 252.
    gtk_window_move(window_, area->x + (area->width - spec_.width) / 2,
                    area->y + (area->height - spec_.height) / 2);
}

void Window::request_close() {
    if (shell_.close_requested(*this)) {
        // The application let it go: forget the window.
        post_to_main([shell = &shell_, label = label_] {
            // On the main thread this runs at once and destroys the window whose method posted it.
            // The shell and the label are therefore captured by value, and nothing may touch the
            // window after `request_close` has allowed it.
            std::erase_if(shell->windows_, [&](const auto& w) { return w->label() == label; });
        });
    }
}

void Window::emit(std::string_view event, const nlohmann::json& payload) {
    emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Window::emit_text(std::string_view event, const std::string& payload_text) {
    // Turns text into a quoted script literal. Escaping everything beyond ASCII also covers the
    // line separators U+2028 and U+2029, which older script engines do not accept inside a string.
    auto literal = [](const std::string& s) {
        return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    // The payload reaches the page's function as a string of JSON, not as an object: {"id":1} is
    // passed as "{\"id\":1}". The leading test makes the script do nothing on a page that lacks
    // the function.
    std::string script = "window.__KAVREL_DISPATCH__ && window.__KAVREL_DISPATCH__(" +
                         literal(std::string(event)) + ", " + literal(payload_text) + ");";
    if (page_loaded_) run_script(script);
    else held_events_.push_back(std::move(script));
}

void Window::run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Events sent while the page loads wait until its scripts have run and
// registered their listeners.
void Window::page_load_changed(bool finished) {
    page_loaded_ = finished;
    if (!finished) return;
    // The list is taken out before it is run, then emptied explicitly, since a moved-from vector
    // has no promised content. The scripts run in the order they were sent.
    auto held = std::move(held_events_);
    held_events_.clear();
    for (const auto& script : held) run_script(script);
}

// ---- the shell -------------------------------------------------------------

Shell::Shell(const config::ApplicationContext& context, ShellOptions options)
    : context_(context), options_(std::move(options)) {
    // The icon must hold kSize * kSize * 4 bytes, because the pixbuf is told that size without a
    // check here.
    const auto& icon = context_.default_window_icon;
    GBytes* pixels = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                  config::RgbaIcon::kSize, config::RgbaIcon::kSize,
                                                  config::RgbaIcon::kSize * 4);
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);

    // Set before any window can exist, so the first page request finds its assets.
    served_context = &context_;
    add_builtin_services();
    // Add-ons come after the built-in services; `register_service` lets a later command replace an
    // earlier one of the same name.
    for (const auto& addon : options_.addons) add_addon(addon);
    if (auto folder = test_channel_folder()) open_test_channel(*folder);
}

Shell::~Shell() {
    // Windows hold a reference to the shell, so they go first, while its other members still
    // exist.
    windows_.clear();
    // Cleared only if it is still ours; a shell built later may have put its own context there.
    if (served_context == &context_) served_context = nullptr;
}

void Shell::register_command(std::string name, CommandHandler handler) {
    // The catalog is what `dispatch` decides from and the map is what it calls, so both must be
    // filled together. The name is copied here before the next line moves it.
    catalog_.app_commands.insert(name);
    app_commands_[std::move(name)] = std::move(handler);
}

void Shell::register_service(std::string name, Service commands) {
    // Registering a service name again adds to its commands instead of replacing the set; a
    // command given twice keeps the later handler. `name` is used here before it is moved from
    // below.
    auto& known = catalog_.services[name];
    for (const auto& [command, _] : commands) known.insert(command);
    auto& service = services_[std::move(name)];
    for (auto& [command, handler] : commands) service[command] = std::move(handler);
}

Window& Shell::create_window(const config::WindowSpec& spec, std::string init_script) {
    // The signal handlers below receive the address of this object. It lives on the heap, so that
    // address holds when `windows_` grows and moves its pointers.
    std::unique_ptr<Window> owned(new Window(*this, spec));
    Window& w = *owned;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* our_pages[] = {"kavrel://localhost/*", nullptr};
    auto add_script = [&](const std::string& source) {
        // Injected at document start, so the script is in place before the page's own scripts run,
        // and only in the top frame of pages that match the pattern.
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, our_pages, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    add_script(bridge_script(spec.label));
    if (!init_script.empty()) add_script(init_script);
    if (test_channel_) add_script(test_channel_script());
    // Connected before the handler is registered, so that no message can arrive without a
    // listener.
    g_signal_connect(content, "script-message-with-reply-received::kavrel",
                     G_CALLBACK(on_script_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kavrel",
                                                                           nullptr);

    w.view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                           web_context(context_.settings.identifier),
                                           "user-content-manager",
                                           content, nullptr));
    g_object_unref(content);
    g_signal_connect(w.view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w.view_, "load-changed", G_CALLBACK(on_load_changed), &w);

    w.window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w.window_, spec.title.c_str());
    gtk_window_set_resizable(w.window_, spec.resizable);
    gtk_window_set_decorated(w.window_, spec.decorated);
    gtk_window_set_deletable(w.window_, spec.closable);
    gtk_window_set_keep_above(w.window_, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(w.window_, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(w.window_, spec.skip_taskbar);
    gtk_window_set_focus_on_map(w.window_, spec.focus_on_show);
    gtk_window_set_role(w.window_, spec.label.c_str());
    if (spec.centred) gtk_window_set_position(w.window_, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w.window_), GTK_WIDGET(w.view_));
    // Comes after the view exists and is in the window, because `set_size` sets the view's
    // requested size as well.
    w.set_size(spec.width, spec.height);
    g_signal_connect(w.window_, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect_after(w.window_, "realize",
                           G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Window*>(self)->write_icon_property(); }),
                           &w);
    // Either flag being off is enough. The functions can be set only on a realized window, so this
    // must be connected before the call to realize below.
    if (!spec.minimizable || !spec.maximizable) {
        // Ask the window manager for a window that is moved and closed only.
        g_signal_connect(w.window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             gdk_window_set_functions(gtk_widget_get_window(widget),
                                                      GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                         }),
                         nullptr);
    }
    // Realizing early creates the native window even when it stays hidden, so the icon property
    // and the monitor lookup work before the first show.
    gtk_widget_realize(GTK_WIDGET(w.window_));
    // The view is marked visible on its own; a window that starts hidden then needs nothing but
    // its own show.
    gtk_widget_show(GTK_WIDGET(w.view_));

    std::string uri = kOrigin + "/" + spec.page;
    webkit_web_view_load_uri(w.view_, uri.c_str());
    if (spec.visible) w.show();

    // Until this line `window` does not find the new window by label. From here the shell owns it,
    // and the reference returned holds until the window is closed.
    windows_.push_back(std::move(owned));
    return w;
}

void Shell::create_configured_windows() {
    for (const auto& spec : context_.settings.windows) create_window(spec);
}

Window* Shell::window(std::string_view label) {
    // The first match wins; labels are not checked for duplicates when windows are created. The
    // pointer stays with the shell and is null for an unknown label.
    for (auto& w : windows_)
        if (w->label() == label) return w.get();
    return nullptr;
}

std::vector<Window*> Shell::windows() {
    std::vector<Window*> out;
    for (auto& w : windows_) out.push_back(w.get());
    return out;
}

void Shell::emit(std::string event, nlohmann::json payload) {
    // Event and payload are moved into the posted function, so other threads may emit; the list of
    // windows is read on the main thread alone.
    post_to_main([this, event = std::move(event), payload = std::move(payload)] {
        for (auto& w : windows_) w->emit(event, payload);
    });
}

void Shell::emit_text(std::string event, std::string payload_text) {
    post_to_main([this, event = std::move(event), payload_text = std::move(payload_text)] {
        for (auto& w : windows_) w->emit_text(event, payload_text);
    });
}

void Shell::emit_to(std::string label, std::string event, nlohmann::json payload) {
    post_to_main([this, label = std::move(label), event = std::move(event),
                  payload = std::move(payload)] {
        // The label is looked up when the function runs, not when it is posted, so a window closed
        // in between is passed over.
        if (auto* w = window(label)) w->emit(event, payload);
    });
}

void Shell::on_close_requested(std::function<bool(Window&)> handler) {
    close_handler_ = std::move(handler);
}

bool Shell::close_requested(Window& window) {
    // True lets the window be destroyed. Without a handler it is hidden and kept, so it can be
    // shown again with its page intact.
    if (close_handler_) return close_handler_(window);
    window.hide();
    return false;
}

int Shell::run() {
    // Blocks until `quit` ends the loop, then returns the code given there.
    gtk_main();
    return exit_code_;
}

void Shell::quit(int code) {
    post_to_main([this, code] {
        // The code is stored before the loop is told to end, since `run` reads it as soon as the
        // loop returns.
        exit_code_ = code;
        gtk_main_quit();
    });
}

void Shell::dispatch(Window& from, std::string command, nlohmann::json args, bool local_page,
                     Reply reply) {
    config::PageCall call{command, from.label(), from.label(), local_page, ""};
    std::string page_url;
    // The view has no address before its first load, and a string must not be built from null; the
    // text stays empty then.
    if (const char* uri = webkit_web_view_get_uri(from.webview())) page_url = uri;
    call.page_url = page_url;
    auto route = config::decide(context_.access, call, catalog_);
    // A refused call ends here with the reason as its answer, before any handler is looked up.
    if (!route) return reply.error(route.error());

    Invocation invocation{route->name, std::move(args), from.label(), route->global_scope};
    // The lookups are not checked: the route has to name something in `catalog_`, which the two
    // register functions fill alongside these maps. A catalog entry without a handler would
    // dereference the end of a map.
    const CommandHandler& handler = route->is_service
                                        ? services_.find(route->service)->second.find(route->name)->second
                                        : app_commands_.find(route->name)->second;
    // The handler may answer now or keep the reply for later; if it lets go of it unanswered, the
    // reply's state sends an error.
    handler(invocation, std::move(reply));
}

util::Status open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        // The message is copied before the error is freed; the fallback text covers a failure
        // reported without one.
        std::string text = error ? error->message : "cannot open " + uri;
        if (error) g_error_free(error);
        return util::fail(text);
    }
    return {};
}

}  // namespace shell
