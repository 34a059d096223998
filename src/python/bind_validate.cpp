#include "python/bindings.hpp"

namespace orvel::python {

void bind_validate(py::module_&) {}

}  // namespace orvel::python
