// Tasks shared out between threads that live for one call: each task runs
// once, a failing task or a tick that says stop ends the batch, and the
// exception reaches the caller once every worker is joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "threads/task_pool.hpp"

namespace {

using orvel::Work;
using orvel::threads::runTasks;

TEST(TaskPool, EveryTaskRunsOnceOnAtMostTheWorkersAsked) {
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        for (uint64_t count : {0ull, 1ull, 2ull, 7ull, 500ull}) {
            std::vector<std::atomic<int>> runs(count);
            std::atomic<unsigned> highest{0};
            runTasks(Work{threads, {}}, count, [&](uint64_t i, unsigned w) {
                ++runs[i];
                unsigned seen = highest.load();
                while (w > seen && !highest.compare_exchange_weak(seen, w)) {
                }
            });
            for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
            EXPECT_LT(highest.load(), std::max(1u, threads));
            EXPECT_EQ(orvel::threads::workersFor(Work{threads, {}}, count),
                      unsigned(std::max<uint64_t>(1, std::min<uint64_t>(threads, count))));
        }
    }
}

TEST(TaskPool, AFailingTaskStopsTheOthersAndIsRethrown) {
    std::atomic<int> ran{0};
    EXPECT_THROW(runTasks(Work{3, {}}, 1000,
                          [&](uint64_t i, unsigned) {
                              ++ran;
                              if (i == 5) throw std::runtime_error("task 5");
                              std::this_thread::sleep_for(std::chrono::microseconds(200));
                          }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 1000);
}

TEST(TaskPool, TickRunsWhileWorkersWorkAndCanStopThem) {
    std::atomic<int> ran{0};
    int ticks = 0;
    const Work work{1, [&](uint64_t done, uint64_t total) {
                        EXPECT_EQ(total, 400u);
                        EXPECT_LE(done, total);
                        return ++ticks < 3;
                    }};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(runTasks(work, 400,
                          [&](uint64_t, unsigned) {
                              ++ran;
                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          }),
                 orvel::Cancelled);
    EXPECT_EQ(ticks, 3);
    EXPECT_LT(ran.load(), 400);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(TaskPool, AnExceptionFromTheTickIsRethrown) {
    const Work work{2, [](uint64_t, uint64_t) -> bool { throw std::logic_error("tick"); }};
    EXPECT_THROW(runTasks(work, 50, [](uint64_t, unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }),
                 std::logic_error);
}

}  // namespace
