// The announcement service against a loopback HTTPS feed: cycles, restarts,
// failing feeds, the unread count and the two commands.
#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "announce/service.hpp"
#include "announce/store.hpp"
#include "peers.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using announce::Service;

// Blocking jobs on a thread pool, the way the runtime's worker pool runs them.
announce::RunBlocking on_pool(asio::thread_pool& pool) {
    // job stays in this coroutine's frame while it is suspended, so the inner coroutine may refer
    // to it. An exception thrown by the job comes back through the co_await. The pool is held by
    // reference and must outlive every service that uses the runner.
    return [&pool](std::move_only_function<void()> job) -> asio::awaitable<util::Status> {
        co_await asio::co_spawn(pool, [&job]() -> asio::awaitable<void> {
            job();
            co_return;
        }, asio::use_awaitable);
        co_return util::Status{};
    };
}

// One cycle on a private io_context; returns once the cycle has ended.
void run_cycle(Service& service) {
    // The completion handler only stores the exception, and it is thrown again after run() has
    // returned, so that a failing cycle fails the test that called it.
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, service.run_cycle(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// The store is replaced by rename, so a changed inode reveals a rewrite even when the bytes are
// the same. A missing file gives 0.
ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const std::string kOne = R"({"id":"a","title":"Шинэ хувилбар"})";
// What the service emits for kOne: the single object becomes a list of one, with its absent fields
// written as null.
const std::string kOnePayload =
    R"([{"id":"a","title":"Шинэ хувилбар","url":null,"min_version":null,"max_version":null}])";

class AnnounceService : public testing::Test {
protected:
    kktest::TempDir dir;
    // Needs dir built first, as the certificate, the key and the served files are put there.
    kktest::FeedServer feed{dir.path()};
    asio::thread_pool pool{2};

    std::mutex mutex;  // the hooks run on the loop's and the pool's threads
    std::vector<std::string> events;
    std::vector<std::string> answered_on_event;  // get_announcements at each event
    std::vector<std::uint64_t> shown;
    std::vector<announce::NotificationText> notes;

    announce::Settings settings() const {
        announce::Settings s;
        s.feed_url = feed.url();
        s.data_dir = dir / "data";
        s.http.ca_file = feed.cert();
        // Short, so that the case with a stalled server ends soon.
        s.http.total_timeout = 3s;
        return s;
    }
    fs::path store() const { return announce::notified_path(dir / "data"); }

    // Hooks that record everything; `after_event` runs after each recorded event.
    announce::Hooks recording(std::weak_ptr<Service>* self, std::function<void()> after_event = {}) {
        return {
            .emit = [this, self, after_event](const std::string& payload) {
                std::lock_guard lock(mutex);
                events.push_back(payload);
                // Asking from inside the event shows whether the list was replaced before the
                // event went out: a page that reacts by fetching must not get the old one.
                if (auto s = self->lock()) answered_on_event.push_back(announce::get_announcements(*s)->dump());
                // Runs with the mutex held, so it may read the vectors directly, but it must not
                // trigger another hook: std::mutex is not recursive and the second lock would
                // deadlock.
                if (after_event) after_event();
            },
            .show_unread = [this](std::uint64_t n) {
                std::lock_guard lock(mutex);
                shown.push_back(n);
            },
            .notify = [this](const std::string& title, const std::string& body) {
                std::lock_guard lock(mutex);
                notes.push_back({title, body});
            },
        };
    }
    std::shared_ptr<Service> make_recording(announce::Settings s, asio::thread_pool& jobs,
                                            std::function<void()> after_event = {}) {
        // The hooks keep a raw pointer to this holder, so holders_ keeps it alive as long as the
        // fixture. Until the assignment below, lock() gives null and emit skips its query.
        auto holder = std::make_shared<std::weak_ptr<Service>>();
        holders_.push_back(holder);
        auto service = std::make_shared<Service>(std::move(s), recording(holder.get(), std::move(after_event)),
                                                 on_pool(jobs));
        *holder = service;
        return service;
    }
    std::shared_ptr<Service> make_recording(announce::Settings s) { return make_recording(std::move(s), pool); }

    // Takes no lock, as the tests call it between cycles, when no hook is running.
    void clear() {
        events.clear();
        answered_on_event.clear();
        shown.clear();
        notes.clear();
    }

private:
    std::vector<std::shared_ptr<std::weak_ptr<Service>>> holders_;
};

TEST_F(AnnounceService, LoopNotifiesOnceAndRestartsDoNotNotifyAgain) {
    // The second record ends at version 2.9 and must show up neither in the events nor in the
    // store.
    feed.publish("[" + kOne + R"(,{"id":"old","title":"Хуучин","max_version":"2.9"}])");
    auto s = settings();
    s.interval = 10ms;
    {
        asio::io_context io;
        asio::thread_pool jobs(2);  // ends before io: no job answers into a destroyed context
        auto service = make_recording(s, jobs, [&] {
            // Stopping inside the third event cuts that cycle short, so the single notification
            // below rests on two whole cycles: the first notifies, the second finds the id stored.
            if (events.size() == 3) io.stop();  // the first two cycles have ended whole
        });
        EXPECT_EQ(announce::get_announcements(*service)->dump(), "[]");
        EXPECT_EQ(service->unread(), 0u);
        announce::spawn(io.get_executor(), service);
        io.run();
    }
    // The event goes out in each cycle, even when the list has not changed; only the notification
    // depends on new ids.
    EXPECT_EQ(events, std::vector<std::string>(3, kOnePayload));
    EXPECT_EQ(answered_on_event, std::vector<std::string>(3, kOnePayload));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Шинэ мэдэгдэл");
    EXPECT_EQ(notes[0].body, "Шинэ хувилбар");
    EXPECT_EQ(kktest::read_file(store()), R"(["a"])");

    // A new process with the same data folder: the event again, no notification.
    clear();
    const ino_t before = inode(store());
    // This service starts with nothing in memory, so the file alone can tell it that "a" was
    // notified.
    auto restarted = make_recording(s);
    run_cycle(*restarted);
    EXPECT_EQ(events, std::vector<std::string>{kOnePayload});
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(inode(store()), before);  // not rewritten
}

TEST_F(AnnounceService, NewIdsAreThoseNotInTheStore) {
    auto service = make_recording(settings());
    feed.publish(kOne);
    run_cycle(*service);
    ASSERT_EQ(notes.size(), 1u);

    // Three new ones; "a" with a new title stays notified.
    clear();
    // Against the stored "a", the ids b, c and d are new. The title gives their count, the body
    // joins their titles with newlines in feed order, and the ids are appended to the store.
    feed.publish(R"([{"id":"a","title":"Changed"},["b","Нэг"],["c","Хоёр"],["d","Гурав"]])");
    run_cycle(*service);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "3 шинэ мэдэгдэл");
    EXPECT_EQ(notes[0].body, "Нэг\nХоёр\nГурав");
    EXPECT_EQ(kktest::read_file(store()), R"(["a","b","c","d"])");

    // Two records sharing a new id are both new.
    clear();
    // New ids are checked against the store and not against each other, so both records with "e"
    // count and the store receives "e" twice.
    feed.publish(R"([["e","One"],["a","Changed"],["e","Two"]])");
    run_cycle(*service);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "2 шинэ мэдэгдэл");
    EXPECT_EQ(notes[0].body, "One\nTwo");
    EXPECT_EQ(kktest::read_file(store()), R"(["a","b","c","d","e","e"])");

    // Without the store everything that applies is new again, and the store
    // starts over with just those ids.
    clear();
    // The same service object goes on, so the three new records below show that newness is read
    // from the file and not remembered in memory.
    fs::remove(store());
    run_cycle(*service);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "3 шинэ мэдэгдэл");
    EXPECT_EQ(kktest::read_file(store()), R"(["e","a","e"])");
}

TEST_F(AnnounceService, FailedFeedsEmptyTheListAndKeepTheStore) {
    auto s = settings();
    // The cap is 65536 bytes, and the list built below has at least 102400. That list is valid
    // JSON, so its size is the only reason to refuse it.
    s.http.max_body = 64 << 10;
    auto service = make_recording(s);

    std::string big = "[";
    for (int i = 0; big.size() < (100 << 10); ++i) big += std::string(i ? "," : "") + R"(["id)" + std::to_string(i) + R"(","T"])";
    big += "]";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The cases cover failed transfers, unreadable documents and a good feed with nothing that
    // applies. All must end alike: an empty list is announced, the unread count drops to 0 and the
    // store stays untouched.
    const Case cases[] = {
        {"status 404", [&] { feed.behave("status 404"); }},
        {"status 500", [&] { feed.behave("status 500"); }},
        {"status 302 without a target", [&] { feed.behave("status 302"); }},
        {"no content", [&] { feed.behave("status 204"); }},
        {"server slower than the time-out", [&] { feed.behave("stall"); }},
        {"larger than the body cap", [&] { feed.publish(big); }},
        {"not JSON", [&] { feed.publish("<html>maintenance</html>"); }},
        {"a repeated key", [&] { feed.publish(R"({"id":"b","title":"T","title":"U"})"); }},
        {"one bad record", [&] { feed.publish(R"([["b","T"],{"id":"c"}])"); }},
        {"nothing for this version", [&] { feed.publish(R"({"id":"b","title":"T","min_version":"99"})"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // publish also sets the behaviour back to serving, which undoes what the previous case
        // arranged. The good cycle then gives the failing one a list and a count to clear.
        feed.publish(kOne);
        run_cycle(*service);
        service->set_unread(2);
        ASSERT_EQ(service->current().size(), 1u);
        const std::string stored = kktest::read_file(store());
        const ino_t before = inode(store());
        // Must come after set_unread, so that what the preparation recorded does not mix with the
        // failing cycle's events.
        clear();

        c.arrange();
        const auto started = std::chrono::steady_clock::now();
        run_cycle(*service);
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(events, std::vector<std::string>{"[]"});
        EXPECT_EQ(answered_on_event, std::vector<std::string>{"[]"});
        EXPECT_TRUE(service->current().empty());
        EXPECT_EQ(service->unread(), 0u);
        EXPECT_EQ(shown, std::vector<std::uint64_t>{0});
        EXPECT_TRUE(notes.empty());
        EXPECT_EQ(kktest::read_file(store()), stored);
        // Equal bytes would not rule out a rewrite with the same ids; the inode does.
        EXPECT_EQ(inode(store()), before);
        EXPECT_LT(took, 30s);  // the time-out ends a silent server
        if (std::string_view(c.name).starts_with("server slower"))
            std::printf("[ figure ] a silent feed ends its cycle after %lld ms (time-out 3000 ms)\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

TEST_F(AnnounceService, RefusedPeersCountAsEmptyFeeds) {
    feed.publish(kOne);
    kktest::TempDir other;
    // A working server with a certificate of its own. The settings trust the certificate of feed,
    // so the connection has to fail on trust, not on reachability.
    kktest::FeedServer stranger(other.path());  // its certificate is not the one trusted below
    struct Case {
        const char* name;
        std::string url;
    };
    // Dropping the five letters of "https" and putting "http" in front keeps the host, port and
    // path, so the second case differs from the good address in its scheme alone.
    const Case cases[] = {
        {"untrusted certificate", stranger.url()},
        {"plain http", "http" + feed.url().substr(5)},
        {"nobody listening", "https://127.0.0.1:1/feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        auto s = settings();
        s.feed_url = c.url;
        auto service = make_recording(s);
        // A count above 0 makes the reset visible, since a new service starts at 0.
        service->set_unread(5);
        run_cycle(*service);
        EXPECT_EQ(events, std::vector<std::string>{"[]"});
        EXPECT_EQ(service->unread(), 0u);
        EXPECT_TRUE(notes.empty());
        // No cycle here has succeeded, so the store must not even have been created.
        EXPECT_FALSE(fs::exists(store()));
    }
}

TEST_F(AnnounceService, UnreadCountIsTheFrontEndsUntilNothingApplies) {
    auto service = make_recording(settings());
    feed.publish(kOne);
    run_cycle(*service);

    // The count read from the page (the command table's reader refuses
    // anything else) becomes the unread count and is shown.
    for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{4}, UINT64_MAX}) {
        SCOPED_TRACE(count);
        // Starting from 7 makes the case with 0 a real change. The 7 is then cleared from shown,
        // leaving the command's own call to be checked.
        service->set_unread(7);
        shown.clear();
        auto answer = announce::set_announcement_unread(*service, count);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        EXPECT_EQ(service->unread(), count);
        EXPECT_EQ(shown, std::vector<std::uint64_t>{count});
    }

    // A cycle with announcements keeps the reported count and shows it again.
    ASSERT_TRUE(announce::set_announcement_unread(*service, 2));
    clear();
    // The feed still has a record that applies, so the 2 survives the cycle, where an empty list
    // would have set it to 0.
    run_cycle(*service);
    EXPECT_EQ(service->unread(), 2u);
    EXPECT_EQ(shown, std::vector<std::uint64_t>{2});
    EXPECT_EQ(announce::get_announcements(*service)->dump(), kOnePayload);  // keys in declared order
}

}  // namespace
