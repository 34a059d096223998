// OffscreenAttr: a read-only copy of one decoded attribute; Python cannot
// construct one.
#include <pybind11/stl.h>

#include "python/bindings.hpp"

namespace orvel::python {

// Instances reach Python through OrvelFile.attribute(), which hands over a copy. The getters
// therefore need no document lock, and the object stays readable after the file is closed.
void bind_offscreen_attr(py::module_& m) {
    // Plain members are bound directly. block_sizes uses a getter that returns by value, so Python
    // gets a separate container on each read and changing it leaves the attribute as it was.
    py::class_<OffscreenAttr>(m, "OffscreenAttr", "Decoded Offscreen.Attribute — geometry and per-block sizes.")
        .def_readonly("width", &OffscreenAttr::width)
        .def_readonly("height", &OffscreenAttr::height)
        .def_readonly("cols", &OffscreenAttr::cols)
        .def_readonly("rows", &OffscreenAttr::rows)
        .def_readonly("color_mode", &OffscreenAttr::color_mode)
        .def_readonly("num_channels", &OffscreenAttr::num_channels)
        .def_readonly("bit_depth", &OffscreenAttr::bit_depth)
        .def_readonly("plane_bytes", &OffscreenAttr::plane_bytes)
        .def_readonly("block_width", &OffscreenAttr::block_width)
        .def_readonly("block_height", &OffscreenAttr::block_height)
        .def_readonly("has_init_color", &OffscreenAttr::has_init_color)
        .def_readonly("init_color", &OffscreenAttr::init_color)
        .def_property_readonly("block_sizes", [](const OffscreenAttr& a) { return a.block_sizes; });
}

}  // namespace orvel::python
