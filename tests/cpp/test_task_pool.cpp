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
using orvel::threads::Caller;
using orvel::threads::Order;
using orvel::threads::runTasks;

TEST(TaskPool, EveryTaskRunsOnceOnAtMostTheWorkersAsked) {
    for (const Order order : {Order::inTurn, Order::runs})
    for (const bool callerWorks : {false, true})
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        for (uint64_t count : {0ull, 1ull, 2ull, 7ull, 500ull}) {
            SCOPED_TRACE(testing::Message() << "runs " << (order == Order::runs) << " caller " << callerWorks
                                            << " threads " << threads << " count " << count);
            std::vector<std::atomic<int>> runs(count);
            std::atomic<unsigned> highest{0};
            runTasks(
                Work{threads, {}}, count,
                [&](uint64_t i, unsigned w) {
                    ++runs[i];
                    unsigned seen = highest.load();
                    while (w > seen && !highest.compare_exchange_weak(seen, w)) {
                    }
                },
                Caller{{}, callerWorks}, order);
            for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
            // The calling thread, when it works, is the worker one past the threads'.
            EXPECT_LT(highest.load(), std::max(1u, threads) + (callerWorks ? 1 : 0));
            EXPECT_EQ(orvel::threads::workersFor(Work{threads, {}}, count),
                      unsigned(std::max<uint64_t>(1, std::min<uint64_t>(threads, count))));
        }
    }
}

// In runs, each worker takes its own tasks front to back and then the
// longest run left from its back: with two workers, every worker's tasks are
// one ascending stretch and at most one descending one, however the two
// are timed.
TEST(TaskPool, InRunsEachWorkerKeepsToNeighbouringTasks) {
    for (const uint64_t count : {2ull, 9ull, 100ull}) {
        std::vector<std::vector<uint64_t>> taken(2);
        runTasks(
            Work{2, {}}, count,
            [&](uint64_t i, unsigned w) {
                taken.at(w).push_back(i);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            },
            {}, Order::runs);
        uint64_t total = 0;
        for (unsigned w = 0; w < 2; ++w) {
            const auto& t = taken[w];
            total += t.size();
            int jumps = 0;
            for (size_t k = 1; k < t.size(); ++k)
                if (t[k] != t[k - 1] + 1 && t[k] + 1 != t[k - 1]) ++jumps;
            EXPECT_LE(jumps, 1) << "worker " << w << " count " << count;
        }
        EXPECT_EQ(total, count);
    }
}

TEST(TaskPool, AFailingTaskStopsTheOthersAndIsRethrown) {
    std::atomic<int> ran{0};
    EXPECT_THROW(runTasks(Work{3, {}}, 1000,
                          [&](uint64_t i, unsigned) {
                              ++ran;
                              if (i == 5) throw std::runtime_error("task 5");
                              // The sleep keeps the other workers far from the end of the batch
                              // when task 5 throws. Without it they might finish all 1000 tasks
                              // first and the count below would prove nothing.
                              std::this_thread::sleep_for(std::chrono::microseconds(200));
                          }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 1000);
}

TEST(TaskPool, TickRunsWhileWorkersWorkAndCanStopThem) {
    std::atomic<int> ran{0};
    int ticks = 0;
    // The tick agrees twice and refuses the third time. Its counter is a plain int, so ticks must
    // not overlap each other.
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
    // One worker needs 400 times 5 ms, about two seconds, for the whole batch, so ending within
    // one second shows that the stop cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(TaskPool, AnExceptionFromTheTickIsRethrown) {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    const Work work{2, [](uint64_t, uint64_t) -> bool { throw std::logic_error("tick"); }};
    EXPECT_THROW(runTasks(work, 50, [](uint64_t, unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }),
                 std::logic_error);
}

// The calling thread's part: its lead runs once, on it, whatever the count;
// when it works too, it takes tasks as the worker one past the threads',
// and no task of a thread runs on it.
TEST(TaskPool, TheCallerLeadsAndThenWorksAsOnePastTheThreads) {
    const auto here = std::this_thread::get_id();
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        for (uint64_t count : {0ull, 1ull, 7ull, 500ull}) {
            for (bool works : {false, true}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " tasks, works " << works);
                const unsigned n = orvel::threads::workersFor(Work{threads, {}}, count);
                std::vector<std::atomic<int>> runs(count);
                std::atomic<int> misplaced{0}, byCaller{0};
                int leads = 0;
                runTasks(
                    Work{threads, {}}, count,
                    [&](uint64_t i, unsigned w) {
                        ++runs[i];
                        const bool onCaller = std::this_thread::get_id() == here;
                        if (onCaller) ++byCaller;
                        // Alone on one worker, the calling thread is worker 0.
                        const bool alone = n == 1 && !works;
                        if (onCaller != (w == n || alone) || w > n || (w == n && !works)) ++misplaced;
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    },
                    orvel::threads::Caller{[&] {
                                               EXPECT_EQ(std::this_thread::get_id(), here);
                                               ++leads;
                                           },
                                           works});
                EXPECT_EQ(leads, 1);
                for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
                EXPECT_EQ(misplaced.load(), 0);
                if (!works && n > 1) EXPECT_EQ(byCaller.load(), 0);
                if (works && count == 500) EXPECT_GT(byCaller.load(), 0);  // 25 ms of tasks: some are left for it
            }
        }
    }
}

// A lead that throws stops the tasks as a failing task does; a caller that
// works still ticks, no more often than every kTickMilliseconds.
TEST(TaskPool, TheCallersLeadCanFailAndItsWorkTicks) {
    std::atomic<int> ran{0};
    EXPECT_THROW(runTasks(
                     Work{2, {}}, 1000,
                     [&](uint64_t, unsigned) {
                         ++ran;
                         std::this_thread::sleep_for(std::chrono::microseconds(200));
                     },
                     orvel::threads::Caller{[] {
                                                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                                throw std::runtime_error("lead");
                                            },
                                            true}),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 1000);

    std::vector<std::chrono::steady_clock::time_point> ticks;
    const Work work{2, [&](uint64_t done, uint64_t total) {
                        EXPECT_LE(done, total);
                        ticks.push_back(std::chrono::steady_clock::now());
                        return ticks.size() < 4;
                    }};
    EXPECT_THROW(runTasks(
                     work, 2000, [](uint64_t, unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                     orvel::threads::Caller{{}, true}),
                 orvel::Cancelled);
    ASSERT_EQ(ticks.size(), 4u);
    for (size_t k = 1; k < ticks.size(); ++k)
        EXPECT_GE(ticks[k] - ticks[k - 1], std::chrono::milliseconds(orvel::kTickMilliseconds - 2));
}

// Work that stays on the calling thread still hears its tick between tasks:
// in order, on this thread, stopped before the next task once the tick says so.
TEST(TaskPool, TasksRunHereInOrderAndATickStopsThem) {
    std::vector<uint64_t> order;
    int ticks = 0;
    const auto here = std::this_thread::get_id();
    // Four threads are asked for, yet the tick and the tasks must stay on the caller. Comparing
    // done with the recorded order also shows that no task is half finished during a tick.
    const Work work{4, [&](uint64_t done, uint64_t total) {
                        EXPECT_EQ(std::this_thread::get_id(), here);
                        EXPECT_EQ(done, order.size());
                        EXPECT_EQ(total, 400u);
                        return ++ticks < 3;
                    }};
    EXPECT_THROW(orvel::threads::runHere(work, 400,
                                         [&](uint64_t i) {
                                             EXPECT_EQ(std::this_thread::get_id(), here);
                                             order.push_back(i);
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                         }),
                 orvel::Cancelled);
    EXPECT_EQ(ticks, 3);
    ASSERT_FALSE(order.empty());
    EXPECT_LT(order.size(), 400u);
    for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], k);

    order.clear();
    // A default Work has no tick to call, and the tasks must still run to the end.
    orvel::threads::runHere(Work{}, 7, [&](uint64_t i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    // These tasks take no time, so the tick has to be called even in a batch that ends at once.
    EXPECT_THROW(orvel::threads::runHere(Work{1, [](uint64_t, uint64_t) -> bool { throw std::logic_error("tick"); }}, 3,
                                         [](uint64_t) {}),
                 std::logic_error);
}

}  // namespace
