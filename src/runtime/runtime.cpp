/*
 * Runs blocking jobs on a pool of threads started on demand, beside a few threads that run one
 * io_context. A job enters the queue through post, and a thread in work takes it out and runs it
 * with the lock released. The queue, the thread list, the idle count and the stop flag share one
 * mutex; shutdown empties the first two under it, so a later post fails.
 */
#include "runtime/runtime.hpp"

namespace runtime {

util::Error failed_text(std::uint64_t task, const std::string& message) {
    std::string text = "task " + std::to_string(task) + " failed";
    if (!message.empty()) text += ": " + message;
    return {util::Kind::Join, std::move(text)};
}

util::Error cancelled_text(std::uint64_t task) {
    return {util::Kind::Join, "task " + std::to_string(task) + " was cancelled"};
}

Workers::Workers(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

void Workers::shutdown() {
    std::vector<std::thread> threads;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        // Dropped jobs are destroyed when this function returns, after the joins and outside the
        // lock; only then does a run_and_wait caller get its cancelled text.
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
}

std::uint64_t Workers::next_task() {
    std::lock_guard lock(mutex_);
    return ++last_task_;
}

std::size_t Workers::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

util::Status Workers::post(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return util::fail("the worker pool is shut down");
    queue_.push_back(std::move(job));
    // A woken thread counts as idle until it takes its job, so the queue length is compared: two
    // queued jobs and one idle thread start another.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            // The queued job waits for a busy thread; with none at all it cannot run.
            if (threads_.empty()) {
                queue_.pop_back();
                return util::fail(std::string("cannot start a worker thread: ") + e.what());
            }
        }
    }
    lock.unlock();
    wake_.notify_one();
    return {};
}

void Workers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // the job's captures go before the lock is taken again
        lock.lock();
    }
}

Runtime::Runtime(RuntimeOptions options)
    : workers_(options.max_workers), keep_running_(boost::asio::make_work_guard(io_)) {
    const std::size_t count = options.io_threads == 0 ? 1 : options.io_threads;
    // The work guard already exists here; without it run() would return at once for lack of work.
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    keep_running_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    workers_.shutdown();
}

}  // namespace runtime
