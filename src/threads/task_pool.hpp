// Tasks of one call spread over threads that exist only during the call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "orvel/threads.hpp"

namespace orvel::threads {

// A hint to the core that this thread is spinning.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The number of workers runTasks uses for count tasks: the state a caller
// prepares per worker (scratch, decompressors) is indexed 0 .. this - 1.
unsigned workersFor(const Work& work, uint64_t count);

// What the calling thread of runTasks does besides waiting for the workers.
struct Caller {
    // Run on the calling thread while the workers start (before any task
    // when there are none); an exception from it stops the tasks as a
    // task's does.
    std::function<void()> lead;
    // Then take tasks as well, as worker workersFor(work, count) (one past
    // the threads'), ticking between them: for tasks short enough that a
    // tick may wait for one.
    bool works = false;
};

// How runTasks shares its tasks out.
enum class Order {
    // Started in index order, each by the next worker free: for tasks that
    // wait on earlier ones (every task waited for is then running).
    inTurn,
    // Each worker a run of consecutive tasks of its own, taken from the
    // front; a worker whose run is done takes from the back of the longest
    // run left. For independent tasks that write neighbouring memory, as
    // the tiles of one result do: a worker then writes mostly into the
    // pages it faulted in itself (a huge page spans the rows of a whole row
    // of tiles), not into lines another core has just zeroed.
    runs,
};

// Runs task(i, worker) once for every i in [0, count), in any order and on
// up to workersFor() threads; each worker index is used by one thread at a
// time. The calling thread runs caller.lead and otherwise only waits (unless
// caller.works), running work.tick between waits. A task's exception stops
// the others between tasks and is rethrown here once every worker has been
// joined; a tick that says stop throws Cancelled. With one worker, no tick
// (or one task) and no work for the caller, everything runs on the calling
// thread as worker 0.
void runTasks(const Work& work, uint64_t count, const std::function<void(uint64_t task, unsigned worker)>& task,
              const Caller& caller = {}, Order order = Order::inTurn);

// Runs task(i) for i = 0 .. count - 1 in order on the calling thread, for
// work that must stay there, running work.tick before the first and then
// between tasks every kTickMilliseconds at most; a tick that says stop
// throws Cancelled (or the tick's exception) before the next task.
void runHere(const Work& work, uint64_t count, const std::function<void(uint64_t task)>& task);

// How long a thread that waits for others of its call spins before it sleeps.
inline constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Waits until a no longer holds old and returns what it holds then. It spins
// for a while first: the steps of one call wait on each other for tens of
// microseconds, less than a thread that went to sleep takes to wake again.
template <class T>
T awaitChange(const std::atomic<T>& a, T old) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kSpinBeforeSleep;
    for (unsigned i = 1;; ++i) {
        const T now = a.load(std::memory_order_acquire);
        if (now != old) return now;
        if (i % 64 == 0 && Clock::now() >= until) break;
        spinPause();
    }
    a.wait(old, std::memory_order_acquire);
    return a.load(std::memory_order_acquire);
}

}  // namespace orvel::threads
