#include "python/bindings.hpp"

namespace orvel::python {

void bind_offscreen_attr(py::module_& m) {
    py::class_<OffscreenAttr>(m, "OffscreenAttr", "Decoded Offscreen.Attribute — geometry and per-block sizes.");
}

}  // namespace orvel::python
