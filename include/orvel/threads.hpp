// How many threads one call may use, and how a call reports and stops: the
// process-wide setting lives here and is handed into each call as a Work.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace orvel {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned availableCpus();

// The threads a call may use unless its caller says otherwise; at first
// availableCpus(). Threads exist only during a call: none is started here.
unsigned threadCount();
// n of at least 1; 1 keeps every step of a call on one thread.
void setThreadCount(unsigned n);

// How one call spreads its work and who may stop it.
struct Work {
    unsigned threads = 1;
    // Run on the calling thread while workers run, every kTickMilliseconds
    // at most, with the tasks done and their total. False (or an exception)
    // stops the call: the workers stop between tasks, are joined, and the call
    // throws Cancelled (or that exception). A document stays usable.
    std::function<bool(uint64_t done, uint64_t total)> tick;
};

inline constexpr unsigned kTickMilliseconds = 50;

// The call was stopped by its Work's tick.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace orvel
