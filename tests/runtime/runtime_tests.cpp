// The runtime: futures hand blocking work to the worker pool and get its
// result (or a join-failure text) back on their own thread, and a job that
// blocks holds neither the I/O thread nor the other jobs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"

namespace {

using boost::asio::awaitable;

// Runs `body` as a future on the runtime and waits for its end.
template <class Body>
void run_future(runtime::Runtime& rt, Body body) {
    std::promise<void> done;
    boost::asio::co_spawn(rt.io(), [&]() -> awaitable<void> {
        co_await body();
        done.set_value();
    }, boost::asio::detached);
    done.get_future().wait();
}

TEST(Runtime, JobsAnswerTheirValueTheirErrorOrTheJoinFailure) {
    runtime::Runtime rt(runtime::RuntimeOptions{.io_threads = 1});
    run_future(rt, [&]() -> awaitable<void> {
        const auto io_thread = std::this_thread::get_id();
        std::thread::id job_thread;
        util::Result<int> value = co_await rt.blocking([&] {
            job_thread = std::this_thread::get_id();
            return 42;
        });
        EXPECT_EQ(value, 42);
        EXPECT_NE(job_thread, io_thread) << "the job ran on a worker";
        EXPECT_EQ(std::this_thread::get_id(), io_thread) << "the future resumed on its own thread";

        util::Status refused = co_await rt.blocking([]() -> util::Status { return util::fail("wrong_pin"); });
        EXPECT_EQ(refused.error(), "wrong_pin") << "an operation's text passes unchanged";

        util::Result<int> thrown = co_await rt.blocking([]() -> int { throw std::runtime_error("boom"); });
        const std::string failure = thrown ? "" : thrown.error();
        EXPECT_TRUE(failure.starts_with("task ")) << failure;
        EXPECT_TRUE(failure.ends_with(" failed: boom")) << failure;
    });
}

// One I/O thread: if the job held it, the timer's post that releases the job
// could never run.
TEST(Runtime, AWaitingJobLeavesTheIoThreadFree) {
    runtime::Runtime rt(runtime::RuntimeOptions{.io_threads = 1});
    std::promise<void> gate;
    run_future(rt, [&]() -> awaitable<void> {
        boost::asio::post(rt.io(), [&] { gate.set_value(); });
        util::Status waited = co_await rt.blocking([f = gate.get_future()]() mutable { f.wait(); });
        EXPECT_TRUE(waited);
    });
}

TEST(Runtime, AJobThatHangsDoesNotHoldUpTheNextOne) {
    runtime::Workers workers;
    std::promise<void> gate;
    ASSERT_TRUE(workers.post([f = gate.get_future()] { f.wait(); }));
    EXPECT_EQ(workers.run_and_wait([] { return 7; }), 7);
    EXPECT_EQ(workers.thread_count(), 2u);
    gate.set_value();
}

TEST(Runtime, ANumberOfWorkersThatIsReachedQueuesTheJob) {
    runtime::Workers workers(1);
    std::promise<void> gate;
    std::promise<void> started;
    ASSERT_TRUE(workers.post([f = gate.get_future(), &started] {
        started.set_value();
        f.wait();
    }));
    started.get_future().wait();
    std::future<util::Result<int>> queued = std::async(std::launch::async, [&] { return workers.run_and_wait([] { return 1; }); });
    EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate.set_value();
    EXPECT_EQ(queued.get(), 1);
    EXPECT_EQ(workers.thread_count(), 1u);
}

}  // namespace
