// The notification add-on: desktop notifications through libnotify. Pages
// need no permission on this desktop, so every permission query answers
// "granted". Notifications are shown at once (none wait for a time), so none
// is ever pending; those shown through the add-on stay listed as active until
// the notification server closes them or a page removes them. Channels
// (Android's) are kept as the pages describe them and change nothing here.
#include <libnotify/notify.h>

#include "shell/services.hpp"

namespace shell {
namespace {

using nlohmann::json;

// Shows a notification and hands the caller a reference it must release. On failure the reference
// is released here and only the error text goes back.
util::Result<NotifyNotification*> show(const std::string& app_name, const std::string& title,
                                       const std::string& body) {
    // libnotify is set up once per process, at the first notification, with the name given then.
    // If that fails, the next call tries again.
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return util::fail("notifications are not available");
    // Notification servers read the body as markup: escape it.
    char* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    // Must start as null, as GLib expects of an error that is to be filled in.
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        std::string text = error ? error->message : "notification failed";
        if (error) g_error_free(error);
        g_object_unref(n);
        return util::fail(text);
    }
    return n;
}

struct Shown {
    std::string title, body;
    NotifyNotification* notification;  // owned
};

// The "closed" handlers hold a plain pointer to this state, so each must be disconnected before
// the state goes. The destructor sees to that through drop.
struct NotificationState {
    std::string app_name;
    std::map<std::int64_t, Shown> active;
    std::int64_t next_id = 1;
    std::vector<json> channels;

    // Forgets one: its "closed" no longer reaches this state.
    void drop(NotifyNotification* n) {
        // Comes before the release, while the notification surely exists. It finds the handler by
        // the data pointer show_one connected it with. The entry in `active` is left for the
        // caller to erase.
        g_signal_handlers_disconnect_by_data(n, this);
        g_object_unref(n);
    }
    ~NotificationState() {
        for (auto& [_, shown] : active) drop(shown.notification);
    }
};
using State = std::shared_ptr<NotificationState>;

// The signal brings the notification but not its id, so the entry is found by comparing pointers.
// Releasing our reference here is possible because GObject holds its own while a signal is being
// emitted.
void on_closed(NotifyNotification* n, gpointer data) {
    auto* state = static_cast<NotificationState*>(data);
    std::erase_if(state->active, [&](auto& entry) {
        if (entry.second.notification != n) return false;
        state->drop(n);
        return true;
    });
}

util::Status show_one(const State& s, const json& args) {
    const std::string title = text_arg(args, "title").value_or(""), body = text_arg(args, "body").value_or("");
    // Shown before the list is touched, so a failure leaves the active entries as they were.
    auto n = show(s->app_name, title, body);
    if (!n) return util::fail(n.error());
    // The counter moves only when the page gives no id: two such calls on a new state get 1 and 2.
    std::int64_t id = number_arg(args, "id") ? std::int64_t(*number_arg(args, "id")) : s->next_id++;
    if (auto old = s->active.find(id); old != s->active.end()) {
        // An id used again replaces its entry. The old one is dropped first, as overwriting it
        // would leave its handler connected and its reference held.
        s->drop(old->second.notification);
        s->active.erase(old);
    }
    g_signal_connect(*n, "closed", G_CALLBACK(on_closed), s.get());
    s->active[id] = {title, body, *n};
    return {};
}

// The ids a page names: numbers, or objects with an "id".
std::vector<std::int64_t> ids_of(const json& list) {
    std::vector<std::int64_t> ids;
    if (!list.is_array()) return ids;
    for (const auto& v : list) {
        if (v.is_number()) ids.push_back(std::int64_t(v.get<double>()));
        else if (auto id = number_arg(v, "id")) ids.push_back(std::int64_t(*id));
    }
    return ids;
}

// Makes a handler that gives the same answer whatever the arguments, for the commands that have
// nothing to do here.
CommandHandler answer(json value) {
    return [value](const Invocation&, Reply reply) { reply.ok(value); };
}

}  // namespace

// For notifications from outside the add-on: the reference is given up at once, so they are not
// listed by get_active and cannot be removed by id.
util::Status show_notification(const std::string& app_name, const std::string& title, const std::string& body) {
    auto n = show(app_name, title, body);
    if (!n) return util::fail(n.error());
    g_object_unref(*n);
    return {};
}

Service notification_service(Shell& shell) {
    auto s = std::make_shared<NotificationState>();
    s->app_name = shell.context().package.name;
    auto notify = [s](const Invocation& call, Reply reply) {
        auto shown = show_one(s, call.args);
        shown ? reply.ok() : reply.error(shown.error());
    };
    return {
        {"notify", notify},
        {"show", notify},
        {"batch", [s](const Invocation& call, Reply reply) {
             const json list = call.args.value("notifications", json());
             if (!list.is_array()) return reply.error("missing argument notifications");
             for (const auto& one : list)
                 if (auto shown = show_one(s, one); !shown) return reply.error(shown.error());
             reply.ok();
         }},
        {"get_active", [s](const Invocation&, Reply reply) {
             json list = json::array();
             for (const auto& [id, shown] : s->active)
                 list.push_back({{"id", id}, {"title", shown.title}, {"body", shown.body}});
             reply.ok(list);
         }},
        {"remove_active", [s](const Invocation& call, Reply reply) {
             for (auto id : ids_of(call.args.value("notifications", json()))) {
                 auto it = s->active.find(id);
                 if (it == s->active.end()) continue;
                 // Closed while the reference is still held. The drop that follows disconnects the
                 // handler, so on_closed does not go looking for an entry this loop erases itself.
                 // A failure to close is ignored, and the entry goes all the same.
                 notify_notification_close(it->second.notification, nullptr);
                 s->drop(it->second.notification);
                 s->active.erase(it);
             }
             reply.ok();
         }},
        {"get_pending", answer(json::array())},
        {"cancel", answer(nullptr)},
        {"register_action_types", answer(nullptr)},
        {"register_listener", answer(nullptr)},
        {"is_permission_granted", answer(true)},
        {"request_permission", answer("granted")},
        {"permission_state", answer("granted")},
        {"check_permissions", answer("granted")},
        {"list_channels", [s](const Invocation&, Reply reply) { reply.ok(json(s->channels)); }},
        {"create_channel", [s](const Invocation& call, Reply reply) {
             auto id = need_text(call.args, "id");
             if (!id) return reply.error(id.error());
             // A channel with the same id is replaced and moves to the end. Reading c["id"] relies
             // on need_text having accepted the id of every channel stored here.
             std::erase_if(s->channels, [&](const json& c) { return c["id"] == *id; });
             // The whole argument object is kept, so list_channels gives back whatever fields the
             // page sent.
             s->channels.push_back(call.args);
             reply.ok();
         }},
        {"delete_channel", [s](const Invocation& call, Reply reply) {
             auto id = need_text(call.args, "id");
             if (!id) return reply.error(id.error());
             std::erase_if(s->channels, [&](const json& c) { return c["id"] == *id; });
             reply.ok();
         }},
    };
}

}  // namespace shell
