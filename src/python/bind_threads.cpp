// The module's thread count: how many threads one call may use.
#include "orvel/threads.hpp"
#include "python/bindings.hpp"

namespace orvel::python {

namespace {
// More threads than this would only cost memory (a tile surface and scratch each).
constexpr int64_t kMaxThreads = 1024;
}  // namespace

void bind_threads(py::module_& m) {
    m.def(
         "set_threads",
         [](int64_t n) {
             if (n < 1 || n > kMaxThreads) throw py::value_error("threads must be between 1 and 1024");
             setThreadCount(unsigned(n));
         },
         py::arg("n"),
         "Use up to n threads inside each call (1: every call works on the calling thread alone). The results "
         "do not depend on it.")
        .def(
            "get_threads", [] { return threadCount(); },
            "The threads one call may use; at first the CPUs this process may run on.");
}

}  // namespace orvel::python
