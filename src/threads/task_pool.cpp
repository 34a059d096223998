#include "threads/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace orvel::threads {

unsigned workersFor(const Work& work, uint64_t count) {
    return unsigned(std::max<uint64_t>(1, std::min<uint64_t>(std::max(work.threads, 1u), count)));
}

namespace {

// A worker's stack. The threads of a call are made and joined in the call, so
// their stacks should come back from the C library's cache of them (40 MiB
// in glibc): at the default 8 MiB, a call on more than five threads maps
// fresh stacks and unmaps them again, and each unmapping interrupts every
// core the process runs on. Nothing a worker runs recurses; the sanitizers'
// frames are larger, so their builds keep the default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStackBytes = 0;
#else
constexpr size_t kWorkerStackBytes = size_t(1) << 20;
#endif

// A thread that runs body(worker) and is joined when it goes out of scope.
class WorkerThread {
public:
    WorkerThread(const std::function<void(unsigned)>& body, unsigned worker) : body_(body), worker_(worker) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) throw std::system_error(ENOMEM, std::generic_category());
        if (kWorkerStackBytes != 0) pthread_attr_setstacksize(&attr, kWorkerStackBytes);
        const int failed = pthread_create(&thread_, &attr, &WorkerThread::start, this);
        pthread_attr_destroy(&attr);
        if (failed != 0) throw std::system_error(failed, std::generic_category());
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { pthread_join(thread_, nullptr); }

private:
    static void* start(void* self) {
        auto* w = static_cast<WorkerThread*>(self);
        w->body_(w->worker_);
        return nullptr;
    }
    const std::function<void(unsigned)>& body_;
    unsigned worker_;
    pthread_t thread_{};
};

// What the workers of one runTasks share.
class Batch {
public:
    Batch(uint64_t count, const std::function<void(uint64_t, unsigned)>& task) : count_(count), task_(task) {}

    void work(unsigned worker) {
        try {
            for (;;) {
                if (stop_.load(std::memory_order_relaxed)) break;
                const uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
                if (i >= count_) break;
                task_(i, worker);
                done_.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            fail(std::current_exception());
        }
        const std::lock_guard lock(mutex_);
        ++finished_;
        wake_.notify_all();
    }

    void fail(std::exception_ptr e) {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = e;
        stop_ = true;
    }

    // Until `workers` have finished, ticking at once (the caller learns the
    // total) and then every kTickMilliseconds.
    void wait(unsigned workers, const Work& w) {
        if (w.tick) tick(w);
        std::unique_lock lock(mutex_);
        while (finished_ < workers) {
            if (!w.tick) {
                wake_.wait(lock);
                continue;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(kTickMilliseconds));
            if (finished_ >= workers || stop_) continue;
            lock.unlock();
            tick(w);
            lock.lock();
        }
    }

    void tick(const Work& w) {
        try {
            if (!w.tick(done_.load(std::memory_order_relaxed), count_)) fail(std::make_exception_ptr(Cancelled{}));
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void rethrow() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    const uint64_t count_;
    const std::function<void(uint64_t, unsigned)>& task_;
    std::atomic<uint64_t> next_{0}, done_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    unsigned finished_ = 0;
    std::exception_ptr failure_;
};

}  // namespace

void runTasks(const Work& work, uint64_t count, const std::function<void(uint64_t, unsigned)>& task) {
    if (count == 0) return;
    const unsigned n = workersFor(work, count);
    Batch batch(count, task);
    if (n == 1 && (!work.tick || count == 1)) {
        batch.work(0);
        batch.rethrow();
        return;
    }
    unsigned started = 0;
    const std::function<void(unsigned)> body = [&batch](unsigned worker) { batch.work(worker); };
    {
        std::vector<std::unique_ptr<WorkerThread>> pool;
        pool.reserve(n);
        try {
            for (; started < n; ++started) pool.push_back(std::make_unique<WorkerThread>(body, started));
        } catch (const std::system_error&) {
            // No more threads to be had: the ones running finish the tasks,
            // or the calling thread does when none could start.
        }
        if (started == 0)
            batch.work(0);
        else
            batch.wait(started, work);
    }  // joined
    batch.rethrow();
}

void runHere(const Work& work, uint64_t count, const std::function<void(uint64_t)>& task) {
    using Clock = std::chrono::steady_clock;
    const auto every = std::chrono::milliseconds(kTickMilliseconds);
    auto next = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (work.tick && Clock::now() >= next) {
            if (!work.tick(i, count)) throw Cancelled{};
            next = Clock::now() + every;
        }
        task(i);
    }
}

}  // namespace orvel::threads
