/*
 * Binds the document class for Python: loading, canvas facts and the layer tree. Apart from load
 * and error, the members first call requireOpen and then read under the document's lock. load
 * skips that check because it is also the way to reopen a closed object. Layers are handed out as
 * views that point back into the document, and the pixel methods are added to the same class at
 * the end.
 */
#include <pybind11/stl.h>

#include "python/bindings.hpp"
#include "python/layer_view.hpp"
#include "python/path_arg.hpp"

namespace orvel::python {

void bind_orvel_file(py::module_& m) {
    OrvelFileClass cls(m, "OrvelFile");
    cls.def(py::init<>())
        .def(
            "load",
            [](LockedFile& f, const PathArg& path) {
                bool ok = false;
                {
                    const Working working(f.lock);
                    ok = f.load(path.c_str());
                }
                // A failed load stores an empty path. The method then returns False and does not
                // raise; the reason is in the error property.
                setLoadedPath(&f, ok ? path.bytes : std::string());
                return ok;
            },
            py::arg("path"),
            "Memory-map and parse. Only metadata (the embedded SQLite) is touched; pixels are decompressed per "
            "256x256 block on demand.")
        .def_property_readonly("error", [](const LockedFile& f) { return Held(f.lock), f.error(); })
        .def_property_readonly("resolution", [](const LockedFile& f) {
            requireOpen(&f);
            // The comma expression keeps the temporary Held alive until the full return expression
            // is done, so the value is read and copied out under the lock. The getters below rely
            // on the same rule.
            return Held(f.lock), f.resolution();
        })
        .def_property_readonly("is_loaded", [](const LockedFile& f) {
            requireOpen(&f);
            return Held(f.lock), !f.layers().empty();
        })
        .def_property_readonly(
            "width",
            [](const LockedFile& f) {
                requireOpen(&f);
                return Held(f.lock), f.pixelWidth();
            },
            "Canvas width in **pixels**. Canvas.CanvasWidth is in CanvasUnit and may be millimetres, so this comes "
            "from the root folder's 100% mipmap.")
        .def_property_readonly("height", [](const LockedFile& f) {
            requireOpen(&f);
            return Held(f.lock), f.pixelHeight();
        })
        .def_property_readonly(
            "layers",
            [](py::object self) {
                // Takes the Python object itself, because each view stores self next to the raw
                // pointer &f. That reference keeps the document object alive for as long as a
                // layer view exists.
                const auto& f = self.cast<const LockedFile&>();
                requireOpen(&f);
                const Held held(f.lock);
                py::list out;
                for (size_t i = 0; i < f.layers().size(); ++i)
                    out.append(py::cast(LayerView{LayerRef{&f, int32_t(i)}, self}));
                return out;
            },
            "Flat list, bottom-to-top, with a folder's contents before the folder itself")
        .def_property_readonly(
            "roots",
            [](const LockedFile& f) {
                requireOpen(&f);
                return Held(f.lock), f.roots();
            }, "Indices of the top-level layers, bottom-to-top.")
        .def(
            "children",
            [](const LockedFile& f, int32_t index) {
                requireOpen(&f);
                const Held held(f.lock);
                // Any negative index, not only -1, gives the top level. Handling it first also
                // makes the cast to size_t below harmless: -1 would otherwise turn into a huge
                // index.
                if (index < 0) return f.roots();
                if (size_t(index) >= f.layers().size()) throw py::index_error();
                // Returned by value, so the list is copied before the lock is released.
                return f.layers()[size_t(index)].children;
            },
            py::arg("index"), "Direct children of layers[index]; pass -1 for the top level.");
    bind_orvel_file_pixels(cls);
}

}  // namespace orvel::python
