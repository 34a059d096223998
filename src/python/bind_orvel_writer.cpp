#include "orvel/orvel_writer.hpp"
#include "python/bindings.hpp"

namespace orvel::python {

void bind_orvel_writer(py::module_& m) { py::class_<OrvelWriter>(m, "OrvelWriter").def(py::init<>()); }

}  // namespace orvel::python
