/*
 * Runs jobs on two process-lifetime cached pools and on guarded detached threads, logging failures
 * instead of letting them end the process. submit either wakes an idle worker or starts a new one.
 * Workers drain one shared deque under one mutex and wait up to kIdleLifetime for more before
 * ending. spawn_task and spawn_blocking wrap each job before it reaches a pool: the first logs
 * under its own tag, the second carries the outcome to a future.
 */
#include "support/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/log.h"

namespace voxtrel::support {
namespace {

std::string describe(std::exception_ptr e) { return failure_text(e, "unknown failure"); }

// Workers wait this long for new work before ending.
constexpr auto kIdleLifetime = std::chrono::seconds(30);

class CachedPool {
public:
    explicit CachedPool(std::string name) : name_(std::move(name)) {}

    void submit(Job job) {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
        // With one idle worker and now two queued jobs, a second worker is needed; with two idle,
        // a wake-up suffices.
        if (static_cast<size_t>(idle_) >= queue_.size()) {  // enough idle workers for all waiting jobs
            ready_.notify_one();
            return;
        }
        lock.unlock();
        start_worker();
    }

private:
    void start_worker() {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            log_line(name_ + ": cannot start a worker: " + e.what());
            // Run it here rather than lose it.
            std::unique_lock<std::mutex> lock(mutex_);
            // The job run here is the queue's front, which may be older than the one just
            // submitted, and an existing worker may already have taken it.
            if (queue_.empty()) return;
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run(job);
        }
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                Job job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                run(job);
                lock.lock();
                continue;
            }
            ++idle_;
            // wait_for with a predicate answers false only when the timeout passes with the queue
            // still empty; the worker then ends with idle_ already decremented.
            bool woke = ready_.wait_for(lock, kIdleLifetime, [this] { return !queue_.empty(); });
            --idle_;
            if (!woke) return;
        }
    }

    void run(Job& job) {
        try {
            job();
        } catch (...) {
            log_line(name_ + ": task failed: " + describe(std::current_exception()));
        }
    }

    std::string name_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> queue_;
    int idle_ = 0;
};

CachedPool& task_pool() {
    static auto* pool = new CachedPool("runtime");  // never destroyed: workers may outlive main
    return *pool;
}
CachedPool& blocking_pool() {
    static auto* pool = new CachedPool("blocking");
    return *pool;
}

}  // namespace

void spawn_task(Job job, std::string what) {
    task_pool().submit([job = std::move(job), what = std::move(what)] {
        try {
            job();
        } catch (...) {
            log_line(what + ": task failed: " + describe(std::current_exception()));
        }
    });
}

std::future<void> spawn_blocking(Job job) {
    // packaged_task is move-only while std::function needs a copyable callable, so the task is
    // shared; its exception goes into the future and never reaches the pool's logger.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    std::future<void> done = task->get_future();
    blocking_pool().submit([task] { (*task)(); });
    return done;
}

std::string failure_text(std::exception_ptr failure, std::string_view otherwise) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(otherwise);
    }
}

bool spawn_guarded(std::string what, Job body) {
    try {
        std::thread([what, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                log_line(what + ": thread failed: " + describe(std::current_exception()));
            }
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        log_line(what + ": cannot start thread: " + e.what());
        return false;
    }
}

}  // namespace voxtrel::support
