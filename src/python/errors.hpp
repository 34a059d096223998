// The module's exception classes and the one translator that raises the
// library's and the bindings' runtime errors as them.
#pragma once

#include "python/bindings.hpp"

namespace orvel::python {

// Registers OrvelError (a RuntimeError: every runtime failure of the module,
// with its message unchanged) and FormatError (a ValueError and an
// OrvelError: a file that is not a sound document), and the translator.
void bind_errors(py::module_& m);

// The classes, for bindings that raise them themselves (new references are
// not taken; the module keeps them alive).
PyObject* orvelErrorType();
PyObject* formatErrorType();

}  // namespace orvel::python
