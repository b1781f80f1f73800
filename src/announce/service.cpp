#include "announce/service.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "announce/store.hpp"

namespace announce {

namespace {

namespace asio = boost::asio;

// Hooks report nothing back; a failure inside one must not end the loop.
template <class F, class... Args>
void call_quietly(const F& hook, Args&&... args) noexcept {
    if (!hook) return;
    try {
        hook(std::forward<Args>(args)...);
    } catch (...) {
    }
}

asio::awaitable<void> poll_forever(std::shared_ptr<Service> service) { co_await service->poll_loop(); }

}  // namespace

util::http::Options feed_http_options() {
    util::http::Options o;
    o.protocols = util::http::Protocols::kHttpsOnly;
    o.total_timeout = std::chrono::seconds(15);
    o.max_body = 1 << 20;
    return o;
}

NotificationText notification_text(const std::vector<Announcement>& fresh) {
    if (fresh.size() == 1) return {kOneNewTitle, fresh.front().title};
    std::string title = kManyNewTitle;
    title.replace(title.find("{}"), 2, std::to_string(fresh.size()));
    std::string body;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i > 0) body += '\n';
        body += fresh[i].title;
    }
    return {std::move(title), std::move(body)};
}

Service::Service(Settings settings, Hooks hooks, RunBlocking run_blocking)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), run_blocking_(std::move(run_blocking)) {}

std::filesystem::path Service::store_path() const { return notified_path(settings_.data_dir); }

// The feed's records, or none when anything about the exchange or the
// document is wrong; the next chance is the next cycle.
std::vector<Announcement> Service::fetch() const {
    auto response = util::http::fetch({.url = settings_.feed_url}, settings_.http);
    if (!response || response->status < 200 || response->status > 299) return {};
    const auto& body = response->body;
    auto records = read_payload(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    return records ? std::move(*records) : std::vector<Announcement>{};
}

// Notifies the records whose id the store does not hold yet, then appends
// their ids. Each record is checked against the store only, so two fresh
// records sharing an id are both notified and both stored.
void Service::notify_new(const std::vector<Announcement>& list) const {
    const auto path = store_path();
    auto ids = notified_ids(path);
    std::vector<Announcement> fresh;
    for (const auto& a : list)
        if (std::find(ids.begin(), ids.end(), a.id) == ids.end()) fresh.push_back(a);
    if (fresh.empty()) return;
    const auto text = notification_text(fresh);
    call_quietly(hooks_.notify, text.title, text.body);
    for (const auto& a : fresh) ids.push_back(a.id);
    remember_notified(path, ids);
}

asio::awaitable<void> Service::run_cycle() {
    std::vector<Announcement> fetched;
    if (!co_await run_blocking_([&] { fetched = fetch(); })) fetched.clear();
    auto list = applicable(std::move(fetched), settings_.version);
    {
        std::lock_guard lock(mutex_);
        current_ = list;
    }
    if (list.empty()) unread_.store(0, std::memory_order_relaxed);
    // After the list is in place, so that a get_announcements sent on this event sees it.
    call_quietly(hooks_.emit, Announcement::serialize(list));
    refresh_tray();
    co_await run_blocking_([&] { notify_new(list); });
}

asio::awaitable<void> Service::poll_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await run_cycle();
        timer.expires_after(settings_.interval);
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;  // the runtime is shutting down
    }
}

std::vector<Announcement> Service::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void Service::set_unread(std::uint64_t count) {
    unread_.store(count, std::memory_order_relaxed);
    refresh_tray();
}

void Service::refresh_tray() const { call_quietly(hooks_.show_unread, unread()); }

void spawn(const asio::any_io_executor& executor, std::shared_ptr<Service> service) {
    asio::co_spawn(executor, poll_forever(std::move(service)), asio::detached);
}

util::Result<nlohmann::ordered_json> get_announcements(const Service& service) { return to_json(service.current()); }

util::Result<nlohmann::json> set_announcement_unread(Service& service, std::uint64_t count) {
    service.set_unread(count);
    return nullptr;
}

}  // namespace announce
