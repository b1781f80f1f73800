#pragma once
// The application's asynchronous runtime, owned by the application and handed
// to whoever needs it:
// - a few threads running one io_context for futures (the WebSocket bridge,
//   the announcement loop, asynchronous commands);
// - one pool of worker threads for blocking jobs (token, signing, file and
//   network work), so that no such work holds an I/O thread or the GTK thread.
//
// A future hands its blocking work over as one job and awaits its result:
//
//     util::Result<Certs> certs = co_await rt.blocking([token] { return pkcs11::get_certificates(token); });
//
// A job that throws, or that never runs (the pool is shut down first, or no
// thread can be started for it), ends without a result; its awaiter then gets
// the join-failure text instead ("task 7 failed: ...", "task 7 was cancelled").
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/result.hpp"

namespace runtime {

namespace detail {
template <class T>
struct JobValue {
    using type = T;
};
template <class T>
struct JobValue<util::Result<T>> {
    using type = T;
};
}  // namespace detail

// What awaiting a job gives: the job's own Result, or its plain value in one.
template <class F>
using JobResult = util::Result<typename detail::JobValue<std::invoke_result_t<F&>>::type>;

// The join-failure texts of a job, of kind Join.
util::Error failed_text(std::uint64_t task, const std::string& message);
util::Error cancelled_text(std::uint64_t task);

// The blocking worker pool. Threads are started on demand, one more whenever
// a job arrives and every thread is busy, up to `max_threads`; they then stay
// for the pool's lifetime. A job that hangs (a stuck driver, a silent
// server) therefore holds one thread, never the others' work.
class Workers {
public:
    static constexpr std::size_t kDefaultMaxThreads = 64;

    explicit Workers(std::size_t max_threads = kDefaultMaxThreads);
    // Jobs that have not started are dropped (their awaiters never resume;
    // run_and_wait callers get the cancelled text); running ones are waited for.
    ~Workers() { shutdown(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    using Job = std::move_only_function<void()>;

    // Queues `job` (which must not throw) to run once on a worker thread.
    // Fails when no thread exists and none can be started.
    util::Status post(Job job);

    // Runs `job` on a worker, then hands its result (or the join-failure
    // text) to `done` on that worker thread.
    template <class F, class Done>
    void run_then(F job, Done done) {
        const std::uint64_t task = next_task();
        auto shared = std::make_shared<Done>(std::move(done));
        auto started = post([task, job = std::move(job), shared]() mutable { (*shared)(invoke<F>(task, job)); });
        if (!started) (*shared)(JobResult<F>(util::fail(failed_text(task, started.error()))));
    }

    // Runs `job` on a worker and resumes the awaiting coroutine on its own
    // executor with the result.
    template <class F>
    boost::asio::awaitable<JobResult<F>> run(F job) {
        using Result = JobResult<F>;
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
            [this, job = std::move(job)](auto handler) mutable {
                // Keeps the awaiter's executor running while the job runs elsewhere.
                auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                run_then(std::move(job), [shared, work = std::move(work)](Result result) mutable {
                    boost::asio::dispatch(work.get_executor(), [shared, result = std::move(result)]() mutable {
                        std::move(*shared)(std::move(result));
                    });
                    work.reset();
                });
            },
            boost::asio::use_awaitable);
    }

    // Runs `job` on a worker and waits on the calling thread for its result.
    // For callers that are not coroutines; never call it from a worker job
    // (it would hold one thread waiting for another).
    template <class F>
    JobResult<F> run_and_wait(F job) {
        using Result = JobResult<F>;
        const std::uint64_t task = next_task();
        std::promise<Result> promise;
        auto future = promise.get_future();
        auto started = post([task, job = std::move(job), promise = std::move(promise)]() mutable {
            promise.set_value(invoke<F>(task, job));
        });
        if (!started) return util::fail(failed_text(task, started.error()));
        try {
            return future.get();
        } catch (const std::future_error&) {
            return util::fail(cancelled_text(task));  // dropped before it ran
        }
    }

    // Stops taking jobs, drops the queued ones and waits for the running ones.
    void shutdown();

    std::size_t thread_count() const;

private:
    template <class F>
    static JobResult<F> invoke(std::uint64_t task, F& job) noexcept {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                job();
                return {};
            } else {
                return job();
            }
        } catch (const std::exception& e) {
            return util::fail(failed_text(task, e.what()));
        } catch (...) {
            return util::fail(failed_text(task, {}));
        }
    }

    std::uint64_t next_task();
    void work();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::uint64_t last_task_ = 0;
};

struct RuntimeOptions {
    std::size_t io_threads = 2;
    std::size_t max_workers = Workers::kDefaultMaxThreads;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops the futures' threads first, then waits for the running jobs,
    // whose answers then land on the stopped io_context and are dropped with it.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Where futures run: co_spawn(rt.io(), ...).
    boost::asio::io_context& io() { return io_; }
    Workers& workers() { return workers_; }

    // co_await rt.blocking(job): the job on the worker pool, see Workers::run.
    template <class F>
    boost::asio::awaitable<JobResult<F>> blocking(F job) {
        return workers_.run(std::move(job));
    }

private:
    boost::asio::io_context io_;  // declared first: outlives the workers' answers
    Workers workers_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    std::vector<std::thread> threads_;
};

}  // namespace runtime
