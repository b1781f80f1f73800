// The menu service: menus and their items held for pages by rid, popped up
// with GTK over a window, or shown as a window's menu bar. The items are kept
// as values; GTK widgets are made from them each time a menu is shown, so a
// change is seen at the next showing (a menu bar is made anew at once).
// Choosing an item sends "menu-event" {"id"} to every page; a check item
// turns over first. The predefined items edit in the web view of the window
// the menu was shown in.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <set>

#include "shell/services.hpp"

namespace shell {
namespace {

using nlohmann::json;

// Limits how deep nested menus are followed, counting the first menu as depth 0, so depth 16 is
// still handled and 17 is not. Without it a ring of menus would recurse without end.
constexpr int kMaxDepth = 16;

// One menu or item as plain values, held in the resource table under its rid. The kind decides
// which fields count: checked is read when drawing a "Check", predefined for a "Predefined", and
// items for the two kinds that hold items. An icon is drawn on whatever kind carries one, except a
// separator.
struct MenuNode : Resources::Entry {
    std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;   // GTK's form, "<Control>s"
    std::string predefined;    // for "Predefined": "separator", "copy", ...
    // Shared, so the image outlives the closing of its own resource for as long as an item uses
    // it.
    std::shared_ptr<Image> icon;
    // Rids rather than pointers: a child that has been closed is no longer found at lookup and is
    // passed over, so nothing has to clean up its parents. The same rid may stand here more than
    // once.
    std::vector<Rid> items;    // for "Menu" and "Submenu"
    bool holds_items() const { return kind == "Menu" || kind == "Submenu"; }
};

struct Predefined {
    const char* name;
    const char* text;     // shown unless the page gives its own
    const char* command;  // WebKit's editing command; none for a separator
};
// The names here are the ones make_node accepts, and create_default makes one item for each row in
// this order, so a new row shows up in both.
constexpr Predefined kPredefined[] = {
    {"separator", "", nullptr},
    {"undo", "Буцаах", WEBKIT_EDITING_COMMAND_UNDO},
    {"redo", "Дахих", WEBKIT_EDITING_COMMAND_REDO},
    {"cut", "Тасдах", WEBKIT_EDITING_COMMAND_CUT},
    {"copy", "Хуулах", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", "Буулгах", WEBKIT_EDITING_COMMAND_PASTE},
    {"select_all", "Бүгдийг сонгох", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

// Gives null for an unknown name. make_node refuses such names, and item_widget relies on that
// when it uses the result unchecked.
const Predefined* predefined(std::string_view name) {
    for (const auto& p : kPredefined)
        if (name == p.name) return &p;
    return nullptr;
}

// "CmdOrCtrl+Shift+S" in GTK's form, "<Control><Shift>s"; none when GTK cannot read it.
std::optional<std::string> gtk_accelerator(std::string_view text) {
    // Looked up with the part in lower case, so the keys of this table and the next must be
    // written in lower case.
    static const std::map<std::string, std::string, std::less<>> modifiers = {
        {"ctrl", "<Control>"}, {"control", "<Control>"}, {"cmdorctrl", "<Control>"},
        {"commandorcontrol", "<Control>"}, {"cmd", "<Control>"}, {"command", "<Control>"},
        {"shift", "<Shift>"}, {"alt", "<Alt>"}, {"option", "<Alt>"}, {"super", "<Super>"}, {"meta", "<Super>"}};
    static const std::map<std::string, std::string, std::less<>> keys = {
        {"enter", "Return"}, {"return", "Return"}, {"esc", "Escape"}, {"escape", "Escape"}, {"space", "space"},
        {"tab", "Tab"}, {"backspace", "BackSpace"}, {"delete", "Delete"}, {"plus", "plus"}, {"up", "Up"},
        {"down", "Down"}, {"left", "Left"}, {"right", "Right"}, {"home", "Home"}, {"end", "End"},
        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}};
    std::string out;
    while (!text.empty()) {
        // Searching from 1 keeps each part at least one character long, so every turn shortens the
        // text and the loop ends.
        auto plus = text.find('+', 1);
        std::string part(text.substr(0, plus));
        text.remove_prefix(plus == std::string_view::npos ? text.size() : plus + 1);
        std::string lower = part;
        // Only the ASCII letters change; the bytes of other UTF-8 characters pass through
        // untouched.
        for (auto& c : lower) c = char(g_ascii_tolower(c));
        // Text left over means this part was not the last, so it must be a modifier. For
        // "CmdOrCtrl+Shift+S" the parts give "<Control>", "<Shift>" and then, with nothing left,
        // the key "s".
        if (!text.empty()) {
            auto m = modifiers.find(lower);
            if (m == modifiers.end()) return std::nullopt;
            out += m->second;
        } else if (auto k = keys.find(lower); k != keys.end()) {
            out += k->second;
        } else {
            // A single letter is put in lower case, so "S" does not read as a key with Shift.
            // Longer names stay as written because GTK's key names are case-sensitive: "F5" must
            // stay "F5".
            out += part.size() == 1 ? lower : part;
        }
    }
    // GTK has the last word: it leaves the key at 0 for text it cannot read, which also covers an
    // empty string. What is returned can therefore be parsed again later without a check.
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(out.c_str(), &key, &mods);
    if (key == 0) return std::nullopt;
    return out;
}

// Shared by the command handlers, which keep it alive; the GTK callbacks hold it weakly. The shell
// is held by reference and must outlive it.
struct MenuState {
    Shell& shell;
    SharedResources resources;
    // The bar pointer is not owned: the bar's "destroy" handler removes the entry, so a pointer
    // found here belongs to a bar that still exists.
    std::map<std::string, std::pair<Rid, GtkWidget*>> bars;  // window label: menu, its bar
    // Numbers the ids given to items whose page names none.
    Rid next_id = 1;
};
using State = std::shared_ptr<MenuState>;

util::Result<std::shared_ptr<MenuNode>> node_arg(const State& s, const json& args, std::string_view key = "rid") {
    return s->resources->get<MenuNode>(args, key, "menu item");
}

// ---- making GTK widgets from the values --------------------------------------------

struct Activation {
    // Weak, so a widget still on screen does not keep the service's state alive.
    std::weak_ptr<MenuState> state;
    // Looked up again on activation, so an item closed while its menu was showing does nothing
    // when chosen.
    Rid rid;
    std::string window;  // where the menu is shown
};

// Runs when an item is chosen in a popup or a bar. State, item and window are each looked up
// afresh, since any of them may have gone since the widget was made.
void on_activate(GtkMenuItem* item, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    auto state = a->state.lock();
    if (!state) return;
    auto node = state->resources->get<MenuNode>(a->rid, "menu item");
    if (!node) return;
    auto& n = **node;
    // GTK has already turned the check mark over before this handler runs, so the new state is
    // copied from the widget, not inverted here.
    if (n.kind == "Check") n.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    if (n.kind == "Predefined") {
        const auto* p = predefined(n.predefined);
        // The window is found by label, so an edit for a window that has closed is dropped. The
        // return below keeps predefined items from sending a "menu-event".
        if (Window* w = state->shell.window(a->window); w && p && p->command)
            webkit_web_view_execute_editing_command(w->webview(), p->command);
        return;
    }
    state->shell.emit(std::string(kMenuEvent), {{"id", n.id}});
}

// Declared ahead because item_widget and fill call each other for submenus.
void fill(const State& s, GtkMenuShell* shell, const MenuNode& menu, const std::string& window, int depth);

// Makes the widget for one item and, through fill, everything below it. The caller adds the result
// to a menu, which takes it over.
GtkWidget* item_widget(const State& s, Rid rid, const MenuNode& n, const std::string& window, int depth) {
    GtkWidget* item = nullptr;
    // A separator needs neither label nor handler, so it leaves before any of that is made.
    if (n.kind == "Predefined" && n.predefined == "separator") return gtk_separator_menu_item_new();
    // An empty text on a predefined item means the built-in one: "copy" shows "Хуулах" until the
    // page sets a text, and again if the page sets it back to empty.
    const std::string text = n.kind == "Predefined" && n.text.empty() ? predefined(n.predefined)->text : n.text;
    // An accel label can draw the shortcut beside the text, and it can also sit in a box next to
    // an icon.
    GtkWidget* label = gtk_accel_label_new(text.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    // Text to the left over the full width leaves the shortcut to line up at the right edge.
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    if (n.kind == "Check") {
        item = gtk_check_menu_item_new();
        // Must come before the handler is connected below: setting the mark to a different state
        // makes GTK emit "activate", which would otherwise reach the pages as a choice by the
        // user.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
    } else {
        item = gtk_menu_item_new();
    }
    if (n.icon) {
        // A menu item takes a single child, so the image and label share a box.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // Scaling gives a new pixbuf and leaves the item's own image as it was. The image widget
        // takes its own reference, so ours is given back right after.
        GdkPixbuf* small = gdk_pixbuf_scale_simple(n.icon->pixbuf, 16, 16, GDK_INTERP_BILINEAR);
        gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
        g_object_unref(small);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        gtk_container_add(GTK_CONTAINER(item), label);
    }
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    if (!n.accelerator.empty()) {
        // The stored text has already passed gtk_accelerator, so this parse gives a real key. It
        // sets what the label draws; no accelerator group is involved here.
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(n.accelerator.c_str(), &key, &mods);
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
    gtk_widget_set_sensitive(item, n.enabled);
    // A submenu gets a nested menu in place of a handler, so no "menu-event" carries its id. One
    // level is added to the depth that fill checks.
    if (n.kind == "Submenu") {
        GtkWidget* sub = gtk_menu_new();
        fill(s, GTK_MENU_SHELL(sub), n, window, depth + 1);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else {
        // The Activation belongs to the signal connection: GTK calls the deleter when the handler
        // goes, at the latest with the widget, so it must not be freed anywhere else.
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{s, rid, window},
                              [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                              GConnectFlags(0));
    }
    return item;
}

// Appends a widget for each item that still exists, going down through item_widget. A menu past
// the depth limit is left empty.
void fill(const State& s, GtkMenuShell* shell, const MenuNode& menu, const std::string& window, int depth) {
    if (depth > kMaxDepth) return;
    for (Rid rid : menu.items) {
        auto child = s->resources->get<MenuNode>(rid, "menu item");
        if (!child) continue;  // closed since
        gtk_menu_shell_append(shell, item_widget(s, rid, **child, window, depth));
    }
    // GTK 3 widgets start hidden, so without this the new items would not appear.
    gtk_widget_show_all(GTK_WIDGET(shell));
}

// Makes every menu bar anew from its menu's values.
void refresh_bars(const State& s) {
    // Every bar is redone because items do not know which menus hold them, so a change to one
    // cannot be traced to particular bars.
    for (auto& [label, bar] : s->bars) {
        // Destroys the items but keeps the bar itself, so its place in the window and its
        // "destroy" handler remain. It also leaves the map being looped over unchanged.
        gtk_container_foreach(GTK_CONTAINER(bar.second), [](GtkWidget* w, gpointer) { gtk_widget_destroy(w); },
                              nullptr);
        // If the menu has been closed, the bar stays in the window with nothing in it.
        if (auto menu = s->resources->get<MenuNode>(bar.first, "menu")) fill(s, GTK_MENU_SHELL(bar.second), **menu, label, 0);
    }
}

// The window's menu bar above its web view, made the first time.
void show_as_bar(const State& s, Window& w, Rid menu) {
    // A window without a bar gets a new entry whose widget is null, which is what the next test
    // looks for. Later calls keep the bar and change only its menu.
    auto& bar = s->bars[w.label()];
    if (!bar.second) {
        GtkWidget* view = GTK_WIDGET(w.webview());
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        bar.second = gtk_menu_bar_new();
        // Removing the view from the window drops the window's reference; this extra one keeps the
        // web view and its page alive until the box holds it.
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(w.gtk()), view);
        gtk_box_pack_start(GTK_BOX(box), bar.second, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        g_object_unref(view);
        gtk_container_add(GTK_CONTAINER(w.gtk()), box);
        gtk_widget_show_all(box);
        // Forgotten with its window.
        struct Owner {
            // Weak state and a copy of the label, so the handler can still run when the service or
            // the window object has gone.
            std::weak_ptr<MenuState> state;
            std::string label;
        };
        // Erasing the entry lets a later window with the same label start afresh instead of
        // finding a dead widget. The plus sign turns the lambda into the plain function pointer
        // that G_CALLBACK needs.
        g_signal_connect_data(bar.second, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                  auto* owner = static_cast<Owner*>(data);
                                  if (auto state = owner->state.lock()) state->bars.erase(owner->label);
                              }),
                              new Owner{s, w.label()}, [](gpointer data, GClosure*) { delete static_cast<Owner*>(data); },
                              GConnectFlags(0));
    }
    bar.first = menu;
    refresh_bars(s);
}

// Opens the menu and returns without waiting for a choice; the choice arrives later through
// on_activate.
util::Status popup(const State& s, const MenuNode& menu, Window& w, const json& args) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk()));
    // A window that was never realized has no GdkWindow, and the menu needs one to be placed
    // against.
    if (!gdk || !w.visible()) return util::fail("window " + w.label() + " is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkRectangle at{0, 0, 1, 1};
    const json position = args.value("at", json());
    // Both numbers are needed: with only one of them the menu opens at the pointer, and without a
    // pointer at 0, 0. Fractions are cut off, so 10.7 becomes 10.
    if (auto x = number_arg(position, "x"), y = number_arg(position, "y"); x && y) {
        at.x = int(*x);
        at.y = int(*y);
    } else if (pointer) {
        // The position is asked relative to this window, the same coordinates the page's own x and
        // y are taken in.
        gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
    }
    GtkWidget* gtk_menu = gtk_menu_new();
    gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), GTK_WIDGET(w.gtk()), nullptr);
    fill(s, GTK_MENU_SHELL(gtk_menu), menu, w.label(), 0);
    // Gone once closed; the chosen item's activation has run by the time the idle comes.
    g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                         // GTK closes the menu before it activates the chosen item, so destroying
                         // the menu right here would take the item away before on_activate could
                         // run.
                         g_idle_add([](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             return G_SOURCE_REMOVE;
                         }, m);
                     }), nullptr);
    // A page's call comes with no click of its own: the menu takes the pointer as a click would.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event owns a reference to its window and gives it back in gdk_event_free, so one is
    // taken for it here.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = GDK_CURRENT_TIME;
    // Button 3 is the right button, the usual one for a context menu.
    trigger->button.button = 3;
    if (pointer) gdk_event_set_device(trigger, pointer);
    // Both anchors are the north-west corner, so the menu's top left corner goes to the given
    // point: at 40, 60 it opens down and to the right from there.
    gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    return {};
}

// ---- building and changing the values ------------------------------------------

bool contains(const State& s, const MenuNode& menu, Rid wanted, int depth = 0) {
    if (depth > kMaxDepth) return true;
    for (Rid rid : menu.items) {
        if (rid == wanted) return true;
        auto child = s->resources->get<MenuNode>(rid, "menu item");
        if (child && contains(s, **child, wanted, depth + 1)) return true;
    }
    return false;
}

// The rids of "items" (or a single "item") that may go into `menu`.
util::Result<std::vector<Rid>> items_for(const State& s, Rid menu_rid, const json& args) {
    // "items" wins when both are given. A single {"item": 7} is treated as the list [7], and with
    // neither the null value fails the next test.
    json list = args.contains("items") ? args["items"] : args.contains("item") ? json::array({args["item"]}) : json();
    if (!list.is_array()) return util::fail("missing argument items");
    std::vector<Rid> out;
    for (const auto& v : list) {
        if (!v.is_number()) return util::fail("argument items holds a value that is not a rid");
        Rid rid = Rid(v.get<double>());
        auto child = s->resources->get<MenuNode>(rid, "menu item");
        if (!child) return util::fail(child.error());
        if ((*child)->kind == "Menu") return util::fail("a menu goes into another only as a submenu");
        // Catches both a menu put straight into itself and a longer ring: if 5 holds 6, putting 5
        // into 6 finds 6 below 5 and is refused.
        if (rid == menu_rid || contains(s, **child, menu_rid)) return util::fail("a menu cannot hold itself");
        out.push_back(rid);
    }
    return out;
}

// Builds the node without adding it to the resources, so a failure at any step leaves nothing
// behind.
util::Result<std::shared_ptr<MenuNode>> make_node(const State& s, const json& args) {
    auto node = std::make_shared<MenuNode>();
    node->kind = text_arg(args, "kind").value_or("MenuItem");
    static const std::set<std::string, std::less<>> kinds = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
    if (!kinds.contains(node->kind)) return util::fail("unknown menu item kind " + node->kind);
    const json options = args.value("options", json::object());
    // The counter moves on even when the page gives an id, because the fallback is worked out
    // first. If the first item is called "open", the second without an id becomes "kk-menu-2".
    node->id = text_arg(options, "id").value_or("kk-menu-" + std::to_string(s->next_id++));
    node->text = text_arg(options, "text").value_or("");
    node->enabled = bool_arg(options, "enabled").value_or(true);
    node->checked = bool_arg(options, "checked").value_or(false);
    if (auto accel = text_arg(options, "accelerator")) {
        auto gtk = gtk_accelerator(*accel);
        if (!gtk) return util::fail("cannot read the accelerator " + *accel);
        node->accelerator = *gtk;
    }
    if (node->kind == "Predefined") {
        node->predefined = text_arg(options, "item").value_or("");
        // item_widget uses the table row without a null test, so an unknown name must be stopped
        // here.
        if (!predefined(node->predefined)) return util::fail("unknown predefined menu item " + node->predefined);
    }
    auto icon = optional_image(*s->resources, options, "icon");
    if (!icon) return util::fail(icon.error());
    node->icon = *icon;
    if (node->holds_items() && options.contains("items")) {
        // The new node has no rid until it is added, so nothing can hold it yet and 0 is passed in
        // its place.
        auto items = items_for(s, 0, options);
        if (!items) return util::fail(items.error());
        node->items = *items;
    }
    return node;
}

json describe(Rid rid, const MenuNode& n) { return {{"rid", rid}, {"kind", n.kind}, {"id", n.id}}; }

// Searches depth first, each item before what it holds, and the first match wins if ids repeat.
// The starting menu itself is not compared.
std::optional<std::pair<Rid, std::shared_ptr<MenuNode>>> find_by_id(const State& s, const MenuNode& menu,
                                                                    const std::string& id, int depth = 0) {
    if (depth > kMaxDepth) return std::nullopt;
    for (Rid rid : menu.items) {
        auto child = s->resources->get<MenuNode>(rid, "menu item");
        if (!child) continue;
        if ((*child)->id == id) return std::pair(rid, *child);
        if (auto deeper = find_by_id(s, **child, id, depth + 1)) return deeper;
    }
    return std::nullopt;
}

// A handler on the menu or item "rid" names; `fn` answers, and a change
// reaches the menu bars.
using NodeFn = std::function<util::Result<json>(const State&, Rid, MenuNode&, const Invocation&)>;
// Wraps the common steps of a command: find the node, run `fn`, refresh the bars, reply. The
// shared pointer keeps the node alive while `fn` works on it. A failure replies at once and skips
// the refresh.
CommandHandler on_node(const State& s, NodeFn fn, bool changes = true) {
    return [s, fn = std::move(fn), changes](const Invocation& call, Reply reply) {
        auto node = node_arg(s, call.args);
        if (!node) return reply.error(node.error());
        // The rid can be read without a check because node_arg has just found a node with it.
        auto answer = fn(s, Rid(call.args["rid"].get<double>()), **node, call);
        if (!answer) return reply.error(answer.error());
        if (changes) refresh_bars(s);
        reply.ok(*answer);
    };
}

// Success is a null answer, so a command with nothing else to do can return this result as its
// own.
util::Result<json> need_items(const MenuNode& n) {
    if (!n.holds_items()) return util::fail("a " + n.kind + " holds no items");
    return json();
}

// Shared by append, prepend and insert, which differ only in the position `where` gives. The new
// items keep their order: 7 and 8 put at 1 into 1, 2 give 1, 7, 8, 2.
NodeFn put_items(std::function<std::size_t(const MenuNode&, const json&)> where) {
    return [where = std::move(where)](const State& s, Rid rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
        if (auto ok = need_items(n); !ok) return ok;
        auto items = items_for(s, rid, call.args);
        if (!items) return util::fail(items.error());
        // A position past the end means the end: 10 in a menu of three items becomes 3. Inserting
        // beyond the end would be undefined.
        std::size_t at = std::min(where(n, call.args), n.items.size());
        n.items.insert(n.items.begin() + std::ptrdiff_t(at), items->begin(), items->end());
        return json();
    };
}

// A property of an item: its getter and its setter.
template <class T>
std::pair<CommandHandler, CommandHandler> property(const State& s, const char* key, T MenuNode::*field) {
    auto get = on_node(s, [field](const State&, Rid, MenuNode& n, const Invocation&) -> util::Result<json> {
        return json(n.*field);
    }, false);
    auto set = on_node(s, [key, field](const State&, Rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
        util::Result<T> value = [&] {
            // Chosen at compile time, because need_bool and need_text give different result types
            // and only one of them fits T.
            if constexpr (std::is_same_v<T, bool>) return need_bool(call.args, key);
            else return need_text(call.args, key);
        }();
        if (!value) return util::fail(value.error());
        n.*field = std::move(*value);
        return json();
    });
    return {get, set};
}

}  // namespace

// Flattens a menu for the tray: items of submenus are listed in place, while submenu titles and
// predefined items are left out. Open, a submenu of A and B, a separator and Quit give Open, A, B,
// Quit.
util::Result<std::vector<TrayMenuItem>> tray_menu_items(const Resources& resources, Rid menu) {
    if (auto root = resources.get<MenuNode>(menu, "menu"); !root || !(*root)->holds_items())
        return util::fail("no menu with rid " + std::to_string(menu));
    std::vector<TrayMenuItem> out;
    // A std::function, so that the lambda can call itself by name.
    std::function<void(Rid, int)> walk = [&](Rid rid, int depth) {
        auto node = resources.get<MenuNode>(rid, "menu");
        if (!node || depth > kMaxDepth) return;
        for (Rid child : (*node)->items) {
            auto c = resources.get<MenuNode>(child, "menu item");
            if (!c) continue;
            if ((*c)->holds_items()) walk(child, depth + 1);
            else if ((*c)->kind != "Predefined") out.push_back({(*c)->id, (*c)->text, (*c)->enabled});
        }
    };
    walk(menu, 0);
    return out;
}

Service menu_service(Shell& shell, SharedResources resources) {
    auto s = std::make_shared<MenuState>(MenuState{shell, std::move(resources), {}, 1});
    auto [text, set_text] = property(s, "text", &MenuNode::text);
    auto [is_enabled, set_enabled] = property(s, "enabled", &MenuNode::enabled);
    auto [is_checked, set_checked] = property(s, "checked", &MenuNode::checked);
    auto add = [s](std::shared_ptr<MenuNode> node) { return describe(s->resources->add(node), *node); };
    // Every window's own menu bar: there is no menu of the whole application on this desktop.
    auto as_app_menu = [s](const Invocation& call, Reply reply) {
        auto node = node_arg(s, call.args);
        if (!node) return reply.error(node.error());
        if ((*node)->kind != "Menu") return reply.error("only a menu can be a menu bar");
        // Every window shows the same menu by its rid, each with widgets of its own.
        for (Window* w : s->shell.windows()) show_as_bar(s, *w, Rid(call.args["rid"].get<double>()));
        reply.ok();
    };
    // Menus that only macOS has (its Windows and Help menus): nothing to do here.
    auto macos_only = on_node(s, [](const State&, Rid, MenuNode& n, const Invocation&) { return need_items(n); }, false);
    return {
        {"new", [s, add](const Invocation& call, Reply reply) {
             auto node = make_node(s, call.args);
             node ? reply.ok(add(*node)) : reply.error(node.error());
         }},
        // An "Edit" submenu of the predefined editing items.
        {"create_default", [s, add](const Invocation&, Reply reply) {
             auto submenu = std::make_shared<MenuNode>();
             submenu->kind = "Submenu";
             submenu->id = "kk-menu-edit";
             submenu->text = "Засах";
             // The text is left empty, so item_widget takes it from the table. Children are added
             // before their parents because a parent lists them by rid.
             for (const auto& p : kPredefined) {
                 auto item = std::make_shared<MenuNode>();
                 item->kind = "Predefined";
                 item->predefined = p.name;
                 item->id = std::string("kk-menu-") + p.name;
                 submenu->items.push_back(s->resources->add(item));
             }
             auto menu = std::make_shared<MenuNode>();
             menu->kind = "Menu";
             menu->id = "kk-menu-default";
             menu->items.push_back(s->resources->add(submenu));
             reply.ok(add(menu));
         }},
        {"append", on_node(s, put_items([](const MenuNode& n, const json&) { return n.items.size(); }))},
        {"prepend", on_node(s, put_items([](const MenuNode&, const json&) { return std::size_t(0); }))},
        {"insert", on_node(s, put_items([](const MenuNode&, const json& args) {
             // Raised to 0 before the conversion, since a negative number has no valid unsigned
             // form: -2 or a missing position gives 0, and 1.9 gives 1.
             return std::size_t(std::max(0.0, number_arg(args, "position").value_or(0)));
         }))},
        {"remove", on_node(s, [](const State&, Rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
             if (auto ok = need_items(n); !ok) return ok;
             auto item = need_number(call.args, "item");
             if (!item) return util::fail(item.error());
             // Takes out every place where the rid stands, and does nothing if there is none. The
             // item itself stays in the resources and can be put in again.
             std::erase(n.items, Rid(*item));
             return json();
         })},
        {"remove_at", on_node(s, [](const State&, Rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
             if (auto ok = need_items(n); !ok) return ok;
             auto at = need_number(call.args, "position");
             if (!at) return util::fail(at.error());
             // Compared as doubles before the conversion to an index, so a negative or huge number
             // never becomes one. With three items, 0 to 2 are taken; anything else answers null
             // and changes nothing.
             if (*at < 0 || *at >= double(n.items.size())) return json();
             Rid removed = n.items[std::size_t(*at)];
             n.items.erase(n.items.begin() + std::ptrdiff_t(*at));
             return json(removed);
         })},
        {"items", on_node(s, [](const State& s, Rid, MenuNode& n, const Invocation&) -> util::Result<json> {
             if (auto ok = need_items(n); !ok) return ok;
             json out = json::array();
             for (Rid rid : n.items)
                 if (auto child = s->resources->get<MenuNode>(rid, "menu item")) out.push_back(describe(rid, **child));
             return out;
         }, false)},
        {"get", on_node(s, [](const State& s, Rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
             auto id = need_text(call.args, "id");
             if (!id) return util::fail(id.error());
             // An id that is not found answers null and is not an error.
             auto found = find_by_id(s, n, *id);
             return found ? describe(found->first, *found->second) : json();
         }, false)},
        {"popup", on_node(s, [](const State& s, Rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
             if (n.kind != "Menu" && n.kind != "Submenu") return util::fail("only a menu can pop up");
             auto w = target_window(s->shell, call, "window");
             if (!w) return util::fail(w.error());
             if (auto shown = popup(s, n, **w, call.args); !shown) return util::fail(shown.error());
             return json();
         }, false)},
        {"set_as_app_menu", as_app_menu},
        {"set_as_window_menu", [s](const Invocation& call, Reply reply) {
             auto node = node_arg(s, call.args);
             if (!node) return reply.error(node.error());
             if ((*node)->kind != "Menu") return reply.error("only a menu can be a menu bar");
             auto w = target_window(s->shell, call, "window");
             if (!w) return reply.error(w.error());
             show_as_bar(s, **w, Rid(call.args["rid"].get<double>()));
             reply.ok();
         }},
        {"set_as_windows_menu_for_nsapp", macos_only},
        {"set_as_help_menu_for_nsapp", macos_only},
        {"text", text},
        {"set_text", set_text},
        {"is_enabled", is_enabled},
        {"set_enabled", set_enabled},
        {"is_checked", is_checked},
        {"set_checked", set_checked},
        {"set_accelerator", on_node(s, [](const State&, Rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
             auto text = text_arg(call.args, "accelerator");
             if (!text) {  // null takes it away
                 n.accelerator.clear();
                 return json();
             }
             auto gtk = gtk_accelerator(*text);
             // Returning before the assignment leaves the old accelerator in place when the new
             // one cannot be read.
             if (!gtk) return util::fail("cannot read the accelerator " + *text);
             n.accelerator = *gtk;
             return json();
         })},
        {"set_icon", on_node(s, [](const State& s, Rid, MenuNode& n, const Invocation& call) -> util::Result<json> {
             auto icon = optional_image(*s->resources, call.args, "icon");
             if (!icon) return util::fail(icon.error());
             n.icon = *icon;
             return json();
         })},
    };
}

}  // namespace shell
