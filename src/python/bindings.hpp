// The binding layer: one bind_* function per area, called in registration
// order by module.cpp. Conversion and error translation only.
#pragma once

#include <pybind11/pybind11.h>

#include "orvel/orvel_file.hpp"
#include "orvel/orvel_writer.hpp"
#include "python/object_state.hpp"
#include "python/nogil.hpp"

namespace orvel::python {

namespace py = pybind11;

using OrvelFileClass = py::class_<LockedFile, StateHolder<LockedFile>>;
using WriterClass = py::class_<LockedWriter, StateHolder<LockedWriter>>;

// Every pixel buffer Python hands in or gets back is B, G, R, A; the core
// reads and writes that order itself.
inline constexpr PixelOrder kPythonPixelOrder = PixelOrder::bgra;

void bind_layer_info(py::module_& m);
void bind_offscreen_attr(py::module_& m);
void bind_orvel_file(py::module_& m);
// The pixel, rendering and check methods of OrvelFile.
void bind_orvel_file_pixels(OrvelFileClass& cls);
void bind_orvel_writer(py::module_& m);
void bind_validate(py::module_& m);
// set_threads and get_threads.
void bind_threads(py::module_& m);

// Added after the classes above, onto them (each looks its class up in m).
void bind_errors(py::module_& m);
void bind_blend_mode(py::module_& m);
void bind_walk(py::module_& m);
void bind_arrays(py::module_& m);
void bind_lifecycle(py::module_& m);
void bind_writer_view(py::module_& m);

}  // namespace orvel::python
