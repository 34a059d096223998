// Who may work on a document, and when the interpreter lock is let go.
//
// A document is not safe to share: even its reads fill caches, move scratch
// buffers and use its one database connection. So every Python document
// object carries a lock, and every method takes it. A method that works
// (decompresses, composites, encodes, checks, loads or saves) lets go of the
// GIL first and only then waits for the lock, so a thread holding the lock
// can always get the GIL back (to allocate its result, run a progress
// callable or check for Ctrl-C) and no two threads ever wait on each other.
// Nothing Python is touched while the GIL is released: arguments are
// converted before, result objects are made with the GIL taken back.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "orvel/orvel_file.hpp"
#include "orvel/orvel_writer.hpp"
#include "orvel/threads.hpp"

namespace orvel::python {

namespace py = pybind11;

// The lock of one document object. A thread that asks for it while one of
// its own calls holds it (from a progress callable or a signal handler run
// during that call) gets RuntimeError instead of waiting for itself.
class DocumentLock {
public:
    void lockReleased() {
        refuseReentry();
        mutex_.lock();
        owner_.store(std::this_thread::get_id());
    }
    // With the GIL held: it is let go only while waiting.
    void lockHeld() {
        refuseReentry();
        if (!mutex_.try_lock()) {
            py::gil_scoped_release release;
            mutex_.lock();
        }
        owner_.store(std::this_thread::get_id());
    }
    void unlock() {
        owner_.store(std::thread::id());
        mutex_.unlock();
    }

private:
    void refuseReentry() const {
        if (owner_.load() == std::this_thread::get_id())
            throw std::runtime_error("document is in use by a call on this thread");
    }
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// The document classes as Python holds them.
struct LockedFile : OrvelFile {
    mutable DocumentLock lock;
};
struct LockedWriter : OrvelWriter {
    mutable DocumentLock lock;
};

// The lock for a quick look at a document, with the GIL kept.
class Held {
public:
    explicit Held(DocumentLock& lock) : lock_(&lock) { lock.lockHeld(); }
    Held(Held&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
        if (lock_ != nullptr) lock_->unlock();
    }

private:
    DocumentLock* lock_;
};

// The GIL released, then the document's lock, for one call's work; both
// given back in the reverse order at the end of the scope.
class Working {
public:
    explicit Working(DocumentLock& lock) : lock_(lock) { lock_.lockReleased(); }
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;
    ~Working() { lock_.unlock(); }

private:
    py::gil_scoped_release release_;  // first: nobody waits for the lock holding the GIL
    DocumentLock& lock_;
};

// The interpreter lock taken back inside a Working scope (the result's
// allocation), for code that may also run with it held.
using WithGil = py::gil_scoped_acquire;

// How a call spreads its work and hears from Python while it runs: the
// process's thread count, and, every kTickMilliseconds, a check for signals
// (Ctrl-C) and the caller's progress(done, total), both with the GIL taken
// back. An exception from either stops the call; run() then raises it.
class Progress {
public:
    explicit Progress(py::object progress = py::none()) : progress_(std::move(progress)) {
        work_.threads = threadCount();
        work_.tick = [this](uint64_t done, uint64_t total) { return tick(done, total); };
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    const Work& work() const { return work_; }

    // Runs body (which takes a Working scope itself) and turns a call stopped
    // by a tick into the Python exception that stopped it.
    template <class Body>
    void run(Body&& body) {
        try {
            body();
        } catch (const Cancelled&) {
            if (stopped_) throw std::move(*stopped_);
            throw;
        }
    }

private:
    bool tick(uint64_t done, uint64_t total) {
        WithGil gil;
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!progress_.is_none()) progress_(done, total);
        } catch (py::error_already_set& e) {
            stopped_.emplace(std::move(e));
            return false;
        }
        return true;
    }

    py::object progress_;
    Work work_;
    std::optional<py::error_already_set> stopped_;
};

}  // namespace orvel::python
