// Walking a document: len() and iteration over OrvelFile, find and find_all
// by name, LayerInfo's path, equality and hash, and OffscreenAttr's repr.
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "python/bindings.hpp"
#include "python/lenient_text.hpp"
#include "python/layer_view.hpp"
#include "python/opacity_arg.hpp"
#include "python/text_arg.hpp"

namespace orvel::python {

namespace {

// The view holds a raw pointer to f, so self goes in as its owner: without that reference the
// document could be destroyed while Python still holds the view.
py::object viewOf(const py::object& self, const LockedFile& f, size_t index) {
    return py::cast(LayerView{LayerRef{&f, int32_t(index)}, self});
}

// Indices of the layers named exactly name, in `layers` order.
std::vector<size_t> named(const LockedFile& f, const py::handle& name, const char* function) {
    // The closed check and the name conversion both come before the lock, so a bad argument raises
    // without taking it. The lock is dropped on return; callers get plain indices, and a view
    // checks its index again at each use.
    requireOpen(&f);
    const std::string wanted = textArgument(name, function, "name");
    const Held held(f.lock);
    std::vector<size_t> out;
    for (size_t i = 0; i < f.layers().size(); ++i)
        if (f.layers()[i].name == wanted) out.push_back(i);
    return out;
}


}  // namespace

void bind_walk(py::module_& m) {
    // Borrows the class object already registered in m and adds methods to it. The class must be
    // bound before this runs, or the attribute lookup raises and the import fails.
    auto file = py::reinterpret_borrow<OrvelFileClass>(m.attr("OrvelFile"));
    file.def("__len__",
             [](const LockedFile& f) {
                 requireOpen(&f);
                 const Held held(f.lock);
                 return f.layers().size();
             })
        .def("__iter__", [](const py::object& self) { return py::iter(self.attr("layers")); })
        .def(
            "find",
            [](const py::object& self, const py::object& name) -> py::object {
                const auto& f = self.cast<const LockedFile&>();
                const std::vector<size_t> hits = named(f, name, "find");
                if (hits.empty()) return py::none();
                // named scans upwards, so the front hit is the lowest index.
                return viewOf(self, f, hits.front());
            },
            py::arg("name"), "The first layer (in `layers` order, bottom to top) named exactly name, or None.")
        .def(
            "find_all",
            [](const py::object& self, const py::object& name) {
                const auto& f = self.cast<const LockedFile&>();
                py::list out;
                for (size_t i : named(f, name, "find_all")) out.append(viewOf(self, f, i));
                return out;
            },
            py::arg("name"), "Every layer named exactly name, in `layers` order (bottom to top).");

    auto layer = py::reinterpret_borrow<py::class_<LayerView>>(m.attr("LayerInfo"));
    layer
        .def_property_readonly(
            "path",
            [](const LayerView& v) {
                // The returned entry owns the lock, so it must stay a named local: the loop below
                // reads other layers under that same lock.
                const auto entry = v.entry();  // the document stays locked for the walk
                const auto& layers = v.ref.document->layers();
                std::string path = entry->name;
                // Parents come from the model's tree, which has no cycles; the
                // bound only guards the walk.
                int32_t parent = entry->parent;
                // Each step puts one enclosing folder in front; a negative parent ends the walk.
                // With layer 0 "Shadow" (parent 1) and layer 1 "House" (parent -1), path goes from
                // "Shadow" to "House/Shadow" after one step.
                for (size_t steps = 0; parent >= 0 && size_t(parent) < layers.size() && steps < layers.size(); ++steps) {
                    path = layers[size_t(parent)].name + "/" + path;
                    parent = layers[size_t(parent)].parent;
                }
                // Names are joined as raw bytes and decoded once here, so a name that is not UTF-8
                // still gives a path.
                return lenientText(path);
            },
            "The names of the enclosing folders and the layer's own, joined by '/' (\"House/Shadow\").")
        .def_property_readonly(
            "opacity_percent", [](const LayerView& v) { return opacityPercent(v.entry()->opacity); },
            "opacity_raw as a percentage, 0.0..100.0: what set_layer_attr(opacity_percent=...) takes, so a round "
            "trip keeps the stored value.")
        .def(
            "__eq__",
            [](const LayerView& v, const py::object& other) -> py::object {
                // NotImplemented lets Python try the other operand and then fall back to identity,
                // so comparing a view with, say, an int gives False instead of raising.
                if (!py::isinstance<LayerView>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                const auto& o = other.cast<const LayerView&>();
                // Equality is same document object and same index, never layer contents. Two find
                // calls for one layer give equal views, while the same file loaded twice does not.
                // No entry is read, so this also works on a closed document.
                return py::bool_(v.ref.document == o.ref.document && v.ref.index == o.ref.index);
            },
            py::arg("other"))
        .def("__hash__", [](const LayerView& v) {
            // Hashes the same pair that __eq__ compares, as equal views must hash alike; change
            // both together.
            return py::hash(py::make_tuple(reinterpret_cast<uintptr_t>(v.ref.document), v.ref.index));
        });

    auto attr = py::reinterpret_borrow<py::class_<OffscreenAttr>>(m.attr("OffscreenAttr"));
    attr.def("__repr__", [](const OffscreenAttr& a) {
        // For example "<orvelparse.OffscreenAttr 300x200, 2x1 blocks of 256x256, 4 channels, 8
        // bit>": size, then columns by rows, then block size.
        return "<orvelparse.OffscreenAttr " + std::to_string(a.width) + "x" + std::to_string(a.height) + ", " +
               std::to_string(a.cols) + "x" + std::to_string(a.rows) + " blocks of " + std::to_string(a.block_width) +
               "x" + std::to_string(a.block_height) + ", " + std::to_string(a.num_channels) + " channels, " +
               std::to_string(a.bit_depth) + " bit>";
    });
}

}  // namespace orvel::python
