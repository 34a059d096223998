// OrvelError, FormatError and the translator. Every failure the bindings
// signal with a std::runtime_error (the library's own reasons, "layer_image
// failed", the writer's error texts) reaches Python as OrvelError, a
// RuntimeError, so `except RuntimeError` keeps working and `except
// orvelparse.OrvelError` catches only this module's failures.
#include "python/errors.hpp"

#include <stdexcept>

namespace orvel::python {

namespace {

// Created once at import; the module holds references as well, and the
// module cannot be loaded twice into one process's interpreters.
PyObject* gOrvelError = nullptr;
PyObject* gFormatError = nullptr;

PyObject* newClass(const char* name, const char* doc, PyObject* bases) {
    PyObject* type = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

void translate(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::builtin_exception&) {
        throw;  // pybind11's own (IndexError, ValueError, TypeError ...) keep their class
    } catch (const std::range_error&) {
        throw;  // ValueError by pybind11's standard translation
    } catch (const std::overflow_error&) {
        throw;  // OverflowError likewise
    } catch (const std::runtime_error& e) {
        PyErr_SetString(gOrvelError, e.what());
    }
}

}  // namespace

PyObject* orvelErrorType() { return gOrvelError; }
PyObject* formatErrorType() { return gFormatError; }

void bind_errors(py::module_& m) {
    gOrvelError = newClass("orvelparse.OrvelError",
                           "Base of the errors orvelparse raises for a failed operation (a RuntimeError).",
                           PyExc_RuntimeError);
    const py::tuple formatBases = py::make_tuple(py::handle(gOrvelError), py::handle(PyExc_ValueError));
    gFormatError = newClass("orvelparse.FormatError",
                            "The file is not a sound .orvel document; the message is the reason `load` gives.",
                            formatBases.ptr());
    m.attr("OrvelError") = py::handle(gOrvelError);
    m.attr("FormatError") = py::handle(gFormatError);
    py::register_exception_translator(translate);
}

}  // namespace orvel::python
