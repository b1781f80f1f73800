// Desktop notifications as a notification server on the session bus sees
// them. Every case runs on a private bus of its own (dbus-run-session), with
// a fake org.freedesktop.Notifications that reports what it is sent.
#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "announce/desktop_notification.hpp"
#include "announce/service.hpp"
#include "peers.hpp"
#include "util/json.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Received {
    std::string app_name, summary, body;
};

// Members are built in declared order, so caps_ must stay above peer_, whose argument list reads
// it. The constructor then blocks on the first line the program prints. A peer that ends, stays
// silent for 60 s or prints something else leaves ready_ false instead of throwing, so tests check
// ready() before going on.
class FakeServer {
public:
    explicit FakeServer(const std::filesystem::path& dir) : caps_(dir / "capabilities") {
        ready_ = peer_.line() == "ready";
    }
    bool ready() const { return ready_; }
    void capabilities(const std::string& list) const { kktest::write_file(caps_, list); }
    // The next notification the server receives.
    std::optional<Received> next() {
        // None stands for three cases alike: the peer ended, 60 s passed without a line, or the
        // line was not JSON.
        auto line = peer_.line();
        if (!line) return std::nullopt;
        auto value = util::json::parse(*line);
        if (!value) return std::nullopt;
        return Received{(*value)["app_name"], (*value)["summary"], (*value)["body"]};
    }

private:
    std::filesystem::path caps_;
    kktest::PipedPeer peer_{{"/usr/bin/python3", std::string(KK_SOURCE_DIR) + "/tests/announce/fake_notifications.py",
                             caps_.string()}};
    bool ready_ = false;
};

// The text a markup-reading server shows for `markup`, as GLib's parser reads it.
std::optional<std::string> shown_text(const std::string& markup) {
    std::string text;
    // GLib skips callbacks left null, so tags vanish and character data alone is kept: an
    // unescaped bold tag around x would leave just x. The text callback may run several times for
    // one document, hence the append.
    GMarkupParser parser{};
    parser.text = [](GMarkupParseContext*, const gchar* t, gsize n, gpointer out, GError**) {
        static_cast<std::string*>(out)->append(t, n);
    };
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags{}, &text, nullptr);
    // GLib rejects text outside a root element, so the fragment is wrapped in one. end_parse runs
    // only after a good parse and catches elements still open.
    const std::string doc = "<m>" + markup + "</m>";
    const bool ok = g_markup_parse_context_parse(context, doc.data(), static_cast<gssize>(doc.size()), nullptr) &&
                    g_markup_parse_context_end_parse(context, nullptr);
    g_markup_parse_context_free(context);
    if (!ok) return std::nullopt;
    return text;
}

class AnnounceNotification : public testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a run by hand sends nothing to the
    // user's own desktop.
    void SetUp() override {
        if (std::getenv("KK_PRIVATE_SESSION_BUS") == nullptr) GTEST_SKIP() << "runs only on a private bus (ctest)";
    }
    kktest::TempDir dir;
};

TEST_F(AnnounceNotification, BodyIsEscapedOnlyForServersThatReadMarkup) {
    FakeServer server(dir.path());
    ASSERT_TRUE(server.ready());
    // The text mixes tags, an entity, quotes and Cyrillic letters. When escaping applies, the
    // ampersand of the entity is escaped as well, so that unescaping once gives the entity back
    // and not a bare ampersand.
    const std::string body = "<b>&amp;</b> \"x\" <a href=\"https://example.org\">link</a>\nСар";
    struct Case {
        const char* capabilities;
        std::string expected_body;
    };
    const Case cases[] = {
        {"", body},
        {"body,actions", body},
        {"body,body-markup,body-hyperlinks",
         "&lt;b&gt;&amp;amp;&lt;/b&gt; &quot;x&quot; &lt;a href=&quot;https://example.org&quot;&gt;link&lt;/a&gt;\nСар"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        server.capabilities(c.capabilities);
        auto shown = announce::show_notification("KavrelKey", "<i>Шинэ</i> мэдэгдэл", body);
        ASSERT_TRUE(shown) << shown.error();
        auto got = server.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->app_name, "KavrelKey");
        EXPECT_EQ(got->summary, "<i>Шинэ</i> мэдэгдэл");  // a summary is never markup
        EXPECT_EQ(got->body, c.expected_body);
        if (std::string_view(c.capabilities).find("body-markup") != std::string_view::npos) {
            EXPECT_EQ(shown_text(got->body), body);  // rendered, it is the text again
        }
    }
}

TEST_F(AnnounceNotification, WithoutAServerItFailsAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    // No FakeServer is started, so nothing on the private bus answers to the notification name.
    // The call is given 20 s, and the 15 s bound below shows that the error did not come from
    // waiting that time out.
    auto shown = announce::show_notification("KavrelKey", "title", "body", 20s);
    ASSERT_FALSE(shown);
    EXPECT_TRUE(shown.error().starts_with("notification: ")) << shown.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(AnnounceNotification, FeedTitleArrivesAsText) {
    FakeServer server(dir.path());
    ASSERT_TRUE(server.ready());
    kktest::FeedServer feed(dir.path());
    feed.publish(R"({"id":"m","title":"<b>&amp;</b>"})");

    asio::thread_pool pool(2);
    announce::Settings settings;
    settings.feed_url = feed.url();
    settings.data_dir = dir / "data";
    settings.http.ca_file = feed.cert();
    announce::Hooks hooks{.notify = [](const std::string& title, const std::string& body) {
        (void)announce::show_notification("KavrelKey", title, body);
    }};
    announce::RunBlocking run_blocking = [&pool](std::move_only_function<void()> job) -> asio::awaitable<util::Status> {
        // job is captured by reference: it lives in the outer coroutine's frame, which stays
        // suspended until the pool has run it.
        co_await asio::co_spawn(pool, [&job]() -> asio::awaitable<void> {
            job();
            co_return;
        }, asio::use_awaitable);
        co_return util::Status{};
    };
    // Declared after pool and so destroyed before it, because the runner handed over here refers
    // to the pool.
    announce::Service service(settings, hooks, run_blocking);
    auto cycle = [&] {
        // A fresh io_context for each cycle: run() returns when no work is left, so the cycle is
        // over before the server's next line is read. detached drops an exception, which would
        // then show as a missing notification.
        asio::io_context io;
        asio::co_spawn(io, service.run_cycle(), asio::detached);
        io.run();
    };

    for (const char* caps : {"body,body-markup", "body"}) {
        SCOPED_TRACE(caps);
        server.capabilities(caps);
        std::filesystem::remove(service.store_path());  // so that the record is new again
        cycle();
        auto got = server.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->summary, "Шинэ мэдэгдэл");
        if (std::string_view(caps).find("body-markup") != std::string_view::npos) {
            EXPECT_EQ(got->body, "&lt;b&gt;&amp;amp;&lt;/b&gt;");
            EXPECT_EQ(shown_text(got->body), "<b>&amp;</b>");
        } else {
            EXPECT_EQ(got->body, "<b>&amp;</b>");
        }
    }

    // Once notified, the next cycle sends nothing: the next thing the server
    // receives is a marker sent after that cycle.
    cycle();
    // Waiting for silence would cost next() its full 60 s. An extra notification would be read
    // before the marker, so the check below fails on it at once.
    ASSERT_TRUE(announce::show_notification("KavrelKey", "marker", "after the cycle"));
    auto got = server.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->summary, "marker");
}

}  // namespace
