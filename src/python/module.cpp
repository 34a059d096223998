// The orvelparse module: multi-phase initialisation, no multiple
// interpreters, nothing declared about the GIL. A free-threaded interpreter
// turns the GIL back on at import: the methods let go of it while they work
// (python/nogil.hpp), but converting arguments and building results, and the
// layer views that point into a document, still rely on it.
#include "python/bindings.hpp"

PYBIND11_MODULE(orvelparse, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvel::python;
    m.doc() = "Orvel (.orvel) lazy reader.";
    bind_layer_info(m);
    bind_offscreen_attr(m);
    bind_orvel_file(m);
    bind_orvel_writer(m);
    bind_validate(m);
    bind_threads(m);
    // The additions, each onto the classes above.
    bind_errors(m);
    bind_blend_mode(m);
    bind_walk(m);
    bind_arrays(m);
    bind_lifecycle(m);
    bind_writer_view(m);
    // Compiled in from pyproject.toml rather than read from installed metadata,
    // which belongs to whichever copy is installed, not necessarily this one.
    m.attr("__version__") = ORVEL_VERSION;
}
