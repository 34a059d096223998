// Tasks of one call spread over threads that exist only during the call.
#pragma once

#include <cstdint>
#include <functional>

#include "orvel/threads.hpp"

namespace orvel::threads {

// The number of workers runTasks uses for count tasks: the state a caller
// prepares per worker (scratch, decompressors) is indexed 0 .. this - 1.
unsigned workersFor(const Work& work, uint64_t count);

// Runs task(i, worker) once for every i in [0, count), in any order and on
// up to workersFor() threads; each worker index is used by one thread at a
// time. The calling thread only waits, running work.tick between waits. A
// task's exception stops the others between tasks and is rethrown here once
// every worker has been joined; a tick that says stop throws Cancelled. With
// one worker and no tick (or one task) everything runs on the calling thread.
void runTasks(const Work& work, uint64_t count, const std::function<void(uint64_t task, unsigned worker)>& task);

// Runs task(i) for i = 0 .. count - 1 in order on the calling thread, for
// work that must stay there, running work.tick before the first and then
// between tasks every kTickMilliseconds at most; a tick that says stop
// throws Cancelled (or the tick's exception) before the next task.
void runHere(const Work& work, uint64_t count, const std::function<void(uint64_t task)>& task);

}  // namespace orvel::threads
