// Opening and closing: orvelparse.open, close() and the context manager
// protocol of OrvelFile and OrvelWriter, and OrvelFile's repr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "container/regular_file.hpp"
#include "python/bindings.hpp"
#include "python/errors.hpp"
#include "python/path_arg.hpp"

namespace orvel::python {

namespace {

[[noreturn]] void raiseOsError(int code, const std::string& path) {
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, displayPath(path).ptr());
    throw py::error_already_set();
}

// Asks the file system about the path first, so that what it refuses is an
// OSError with errno and filename (FileNotFoundError, PermissionError,
// IsADirectoryError ...) instead of the loader's "cannot open/map file".
// Non-blocking, so a FIFO without a writer cannot hold the call.
void probeFile(const std::string& path) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) raiseOsError(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) raiseOsError(EISDIR, path);
}

template <class Class, class T>
void bindClosing(Class& cls, const char* closeDoc) {
    cls.def(
           "close",
           [](T& object) {
               {
                   // A call of another thread may be reading it: wait for that.
                   const Working working(object.lock);
                   object.clear();
               }
               setClosed(&object);
           },
           closeDoc)
        .def_property_readonly(
            "closed", [](const T& object) { return stateOf(&object).closed; }, "True after close().")
        .def("__enter__", [](py::object self) {
            requireOpen(&self.cast<const T&>());
            return self;
        })
        .def(
            "__exit__",
            [](T& object, const py::object&, const py::object&, const py::object&) {
                {
                    const Working working(object.lock);
                    object.clear();
                }
                setClosed(&object);
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
}

}  // namespace

void bind_lifecycle(py::module_& m) {
    auto file = py::reinterpret_borrow<OrvelFileClass>(m.attr("OrvelFile"));
    bindClosing<OrvelFileClass, LockedFile>(
        file,
        "Release the file, the database copy and the caches now. Every later call but load() raises OrvelError "
        "\"document is closed\"; load() opens the object again. Closing twice is fine.");
    file.def("__repr__", [](const LockedFile& f) {
        const ObjectState& s = stateOf(&f);
        const Held held(f.lock);
        if (s.closed) return py::str("<orvelparse.OrvelFile closed>");
        if (s.path.empty() && f.layers().empty()) return py::str("<orvelparse.OrvelFile not loaded>");
        // A document from OrvelWriter.reader() has no path.
        const py::str where = s.path.empty() ? py::str("(in memory)") : py::repr(displayPath(s.path));
        return py::str("<orvelparse.OrvelFile {} {}x{}, {} layers>")
            .format(where, f.pixelWidth(), f.pixelHeight(), f.layers().size());
    });

    auto writer = py::reinterpret_borrow<WriterClass>(m.attr("OrvelWriter"));
    bindClosing<WriterClass, LockedWriter>(
        writer,
        "Release the document held in memory now. Every later call but load() raises OrvelError \"document is "
        "closed\"; load() opens the object again. Closing twice is fine.");

    m.def(
        "open",
        [](const PathArg& path) {
            probeFile(path.bytes);
            StateHolder<LockedFile> doc(new LockedFile());
            bool loaded = false;
            {
                const Working working(doc->lock);
                loaded = doc->load(path.c_str());
            }
            if (!loaded) {
                PyErr_SetString(formatErrorType(), doc->error().c_str());
                throw py::error_already_set();
            }
            setLoadedPath(doc.get(), path.bytes);
            return doc;
        },
        py::arg("path"),
        "Load a document and return it. Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError ...) "
        "when the file cannot be opened and FormatError, with the reason load() gives, when it is not a sound "
        "document.");
}

}  // namespace orvel::python
