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
    // Clamps in both directions: 8 threads with 3 tasks give 3, a thread setting of 0 counts as 1,
    // and a count of 0 still gives 1.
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

using Clock = std::chrono::steady_clock;

// What the workers of one runTasks share.
class Batch {
public:
    Batch(uint64_t count, const std::function<void(uint64_t, unsigned)>& task) : count_(count), task_(task) {}

    // Shares the tasks out in runs, one for each of `workers` (Order::runs).
    void inRuns(unsigned workers) {
        // The first count_ % workers runs one task longer than the others.
        const uint64_t each = count_ / workers, longer = count_ % workers;
        const auto start = [&](uint64_t w) { return w * each + std::min(w, longer); };
        runs_.resize(workers);
        for (uint64_t w = 0; w < workers; ++w) runs_[w] = Run{start(w), start(w + 1)};
    }

    // Tasks until none is left or the batch stops; with a Work (on the
    // calling thread), ticking between them.
    void work(unsigned worker, const Work* ticking = nullptr) {
        try {
            for (;;) {
                if (stop_.load(std::memory_order_relaxed)) break;
                if (ticking != nullptr) tickWhenDue(*ticking);
                const uint64_t i = take(worker);
                if (i >= count_) break;
                task_(i, worker);
                done_.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr e) {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = e;
        stop_ = true;
    }

    // The threads still working: one more is about to start, one could not,
    // one has done its last task.
    void starting() { live_.fetch_add(1, std::memory_order_relaxed); }
    void done() {
        if (live_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        const std::lock_guard lock(mutex_);
        wake_.notify_all();
    }

    // Until every thread is done, ticking meanwhile. It spins for a moment
    // first, as the last tasks of a short call end sooner than a sleeping
    // thread takes to wake.
    void wait(const Work& w) {
        tickWhenDue(w);
        const auto until = Clock::now() + kSpinBeforeSleep;
        for (unsigned i = 1; live_.load(std::memory_order_acquire) != 0; ++i) {
            if (i % 64 == 0 && Clock::now() >= until) break;
            spinPause();
        }
        std::unique_lock lock(mutex_);
        while (live_.load(std::memory_order_acquire) != 0) {
            if (!w.tick) {
                wake_.wait(lock);
                continue;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(kTickMilliseconds));
            if (live_.load(std::memory_order_acquire) == 0 || stop_) continue;
            lock.unlock();
            tickWhenDue(w);
            lock.lock();
        }
    }

    // On the calling thread: a tick at once (the caller learns the total),
    // then every kTickMilliseconds at most.
    void tickWhenDue(const Work& w) {
        if (!w.tick) return;
        const auto now = Clock::now();
        if (now < nextTick_) return;
        nextTick_ = now + std::chrono::milliseconds(kTickMilliseconds);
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
    // Tasks [front, back) of a run not yet taken.
    struct Run {
        uint64_t front, back;
    };

    // The next task for a worker; count_ when none is left.
    uint64_t take(unsigned worker) {
        if (runs_.empty()) return next_.fetch_add(1, std::memory_order_relaxed);
        // A task lasts far longer than the lock is held.
        const std::lock_guard lock(runsMutex_);
        Run& own = runs_[worker % runs_.size()];
        if (own.front < own.back) return own.front++;
        Run* longest = &own;
        for (Run& r : runs_)
            if (r.back - r.front > longest->back - longest->front) longest = &r;
        return longest->front < longest->back ? --longest->back : count_;
    }

    const uint64_t count_;
    const std::function<void(uint64_t, unsigned)>& task_;
    std::vector<Run> runs_;  // empty: in turn, from next_
    std::mutex runsMutex_;
    std::atomic<uint64_t> next_{0}, done_{0};
    std::atomic<unsigned> live_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::exception_ptr failure_;
    Clock::time_point nextTick_ = Clock::now();
};

// The threads of one batch, joined when the crew goes, once the batch says
// every one is done. Starting a thread takes tens of microseconds, as long
// as a small task: a calling thread with a lead of its own to run starts
// only worker 0, which starts the others before it takes a task, so that the
// lead begins at once; else the calling thread, idle anyway, starts them all.
class Crew {
public:
    Crew(Batch& batch, unsigned n, bool delegate) : batch_(batch), threads_(n), delegate_(delegate) {}
    ~Crew() {
        threads_.clear();  // joined
    }

    // False when no thread could start.
    bool start() {
        if (!startOne(0)) return false;
        for (unsigned w = 1; !delegate_ && w < threads_.size() && startOne(w); ++w) {
        }
        return true;
    }

private:
    bool startOne(unsigned worker) {
        batch_.starting();
        try {
            threads_[worker] = std::make_unique<WorkerThread>(body_, worker);
            return true;
        } catch (...) {
            // No more threads (or memory) to be had: the running ones take the
            // tasks. Nothing may leave a worker's start routine.
            batch_.done();
            return false;
        }
    }

    void run(unsigned worker) {
        if (worker == 0 && delegate_)
            for (unsigned w = 1; w < threads_.size() && startOne(w); ++w) {
            }
        batch_.work(worker);
        batch_.done();
    }

    Batch& batch_;
    std::vector<std::unique_ptr<WorkerThread>> threads_;
    const bool delegate_;
    const std::function<void(unsigned)> body_ = [this](unsigned worker) { run(worker); };
};

}  // namespace

void runTasks(const Work& work, uint64_t count, const std::function<void(uint64_t, unsigned)>& task,
              const Caller& caller, Order order) {
    Batch batch(count, task);
    const auto lead = [&] {
        if (!caller.lead) return;
        try {
            caller.lead();
        } catch (...) {
            batch.fail(std::current_exception());
        }
    };
    if (count == 0) {
        lead();
        batch.rethrow();
        return;
    }
    const unsigned n = workersFor(work, count);
    if (order == Order::runs) batch.inRuns(n + (caller.works ? 1 : 0));
    if (n == 1 && !caller.works && (!work.tick || count <= 1)) {
        lead();
        batch.work(0);
        batch.rethrow();
        return;
    }
    {
        Crew crew(batch, n, bool(caller.lead));
        if (!crew.start()) {
            // No thread to be had: the calling thread does the tasks.
            lead();
            batch.work(0, &work);
        } else {
            lead();
            if (caller.works) batch.work(n, &work);
            batch.wait(work);
        }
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
