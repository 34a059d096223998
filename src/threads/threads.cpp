// The process-wide thread count and the CPUs it starts from.
#include "orvel/threads.hpp"

#include <sched.h>

#include <atomic>

namespace orvel {

namespace {
// 0: not yet read from the affinity mask.
std::atomic<unsigned> g_threads{0};
}  // namespace

unsigned availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? unsigned(n) : 1;
}

unsigned threadCount() {
    unsigned n = g_threads.load(std::memory_order_relaxed);
    if (n == 0) {
        n = availableCpus();
        unsigned expected = 0;
        if (!g_threads.compare_exchange_strong(expected, n)) n = expected;
    }
    return n;
}

void setThreadCount(unsigned n) { g_threads.store(n < 1 ? 1 : n, std::memory_order_relaxed); }

}  // namespace orvel
