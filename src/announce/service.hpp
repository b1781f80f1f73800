#pragma once
// The announcement service: one task on the application's runtime fetches the
// feed at start and then every six hours, keeps what applies to the running
// version, hands it to the windows, notifies what has not been notified
// before, and shows the unread count that the front-end reports.
//
// The service owns no threads. Its loop is a coroutine on the executor it is
// spawned on; the fetch and the store's file work go through the caller's
// "run blocking job" function (the runtime's worker pool), so the I/O threads
// never wait on the network or the disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "announce/records.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/version.hpp"

namespace announce {

inline constexpr const char* kEventName = "announcement";
inline constexpr const char* kOneNewTitle = "Шинэ мэдэгдэл";
inline constexpr const char* kManyNewTitle = "{} шинэ мэдэгдэл";

// The feed request's limits: HTTPS only (redirects too), 15 s for the whole
// exchange, and a body cap far above any real feed.
util::http::Options feed_http_options();

struct Settings {
    std::string feed_url;                            // the installation's announcement_feed_url
    std::optional<std::filesystem::path> data_dir;   // where the notified store lives; none: "."
    std::string version{util::kVersion};             // the running version the bounds are read against
    std::chrono::milliseconds interval = std::chrono::hours(6);  // from the end of one cycle to the next
    util::http::Options http = feed_http_options();
};

// How the service reaches the rest of the application. Each may be empty; a
// hook that throws is ignored like any other failure to show something.
struct Hooks {
    // The event "announcement" to every window; the payload is the JSON text
    // of the applicable list (an empty array when none applies).
    std::function<void(const std::string& payload)> emit;
    // The unread count to show on the tray badge. Called from the loop's
    // thread or a command's; the receiver moves it to the GTK thread.
    std::function<void(std::uint64_t count)> show_unread;
    // One desktop notification, called from a blocking job.
    std::function<void(const std::string& title, const std::string& body)> notify;
};

// Runs `job` off the I/O threads and resumes the caller once it has run; the
// runtime's blocking pool fits: [&rt](auto job) { return rt.blocking(std::move(job)); }.
// An error means the job did not run to its end.
using RunBlocking = std::function<boost::asio::awaitable<util::Status>(std::move_only_function<void()>)>;

struct NotificationText {
    std::string title, body;
};

// The notification for `fresh` (at least one record): "Шинэ мэдэгдэл" and the
// record's title, or "{n} шинэ мэдэгдэл" and the titles one per line.
NotificationText notification_text(const std::vector<Announcement>& fresh);

class Service {
public:
    Service(Settings settings, Hooks hooks, RunBlocking run_blocking);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // One cycle: fetch, filter, publish, notify what is new.
    boost::asio::awaitable<void> run_cycle();
    // Cycles for ever, `interval` apart; ends only when its executor stops.
    boost::asio::awaitable<void> poll_loop();

    // The applicable list of the latest cycle (empty before the first).
    std::vector<Announcement> current() const;
    std::uint64_t unread() const { return unread_.load(std::memory_order_relaxed); }
    // Stores the front-end's count and shows it.
    void set_unread(std::uint64_t count);
    // Shows the count as it is now.
    void refresh_tray() const;

    std::filesystem::path store_path() const;

private:
    std::vector<Announcement> fetch() const;
    void notify_new(const std::vector<Announcement>& list) const;

    const Settings settings_;
    const Hooks hooks_;
    const RunBlocking run_blocking_;
    mutable std::mutex mutex_;  // guards current_ only, never held across a wait
    std::vector<Announcement> current_;
    std::atomic<std::uint64_t> unread_{0};
};

// Starts the service's loop as a detached task on `executor`; the task keeps
// the service alive.
void spawn(const boost::asio::any_io_executor& executor, std::shared_ptr<Service> service);

// Command get_announcements: the current list as a JSON array. Arguments are ignored.
util::Result<nlohmann::ordered_json> get_announcements(const Service& service);

// Command set_announcement_unread: `count` (its "count", read by the command
// table's argument reader) becomes the unread count and is shown.
util::Result<nlohmann::json> set_announcement_unread(Service& service, std::uint64_t count);

}  // namespace announce
