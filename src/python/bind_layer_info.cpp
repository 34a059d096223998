/*
 * Exposes one layer of a loaded document to Python as a set of read-only properties. Each getter
 * calls LayerView::entry() at the moment of access, so values are not cached in the Python object.
 * The getters with a constant answer call it too, so a view that entry() refuses fails the same
 * way for every property. Names pass through lenientText, opacity is rescaled and the right and
 * bottom edges are computed from the bounds. The class must be registered before bind_blend_mode
 * runs, which looks it up by name and adds a property.
 */
#include <pybind11/stl.h>

#include <string>

#include "python/bindings.hpp"
#include "python/layer_view.hpp"
#include "python/lenient_text.hpp"

namespace orvel::python {

namespace {

// 0..256 onto 0..255; the threshold is 257 so that 256 and 257 both give 255.
int64_t normalisedOpacity(int64_t v) { return v > 257 ? 255 : v * 255 / 256; }

}  // namespace

// The opacity property divides as integers and so rounds down: 256 gives 255, 128 gives 32640 /
// 256 = 127, and 1 gives 0. The conversion loses information, so code that writes a value back
// should start from opacity_raw.
void bind_layer_info(py::module_& m) {
    using V = LayerView;
    py::class_<V>(m, "LayerInfo", "Read-only view of one layer.")
        .def_property_readonly("index", [](const V& v) { v.entry(); return v.ref.index; })
        .def_property_readonly("main_id", [](const V& v) { return v.entry()->mainId; }, "Orvel's Layer.MainId.")
        .def_property_readonly("name", [](const V& v) { return lenientText(v.entry()->name); })
        .def_property_readonly(
            "name_unicode", [](const V& v) { return lenientText(v.entry()->name); },
            "Same as `name` — Orvel stores layer names as UTF-8, so there is no second raw/Unicode pair the way "
            "PSD has (Pascal name + luni).")
        .def_property_readonly("layer_id", [](const V& v) { return v.entry()->mainId; })
        .def_property_readonly("visible", [](const V& v) { return v.entry()->visibility != 0; })
        .def_property_readonly(
            "opacity", [](const V& v) { return normalisedOpacity(v.entry()->opacity); },
            "0..255, normalised from Orvel's 0..256 so it lines up with PSD.")
        .def_property_readonly(
            "opacity_raw", [](const V& v) { return int32_t(v.entry()->opacity); },
            "Orvel's raw LayerOpacity (0..**256**).")
        .def_property_readonly("fill_opacity", [](const V& v) { v.entry(); return 255; })
        .def_property_readonly("clipping", [](const V& v) { return v.entry()->clipping != 0 ? 1 : 0; })
        .def_property_readonly(
            "composite_raw", [](const V& v) { return int32_t(v.entry()->composite); }, "Orvel's raw LayerComposite")
        .def_property_readonly("is_group", [](const V& v) { return v.entry()->isFolder; })
        .def_property_readonly(
            "is_filter", [](const V& v) { return v.entry()->isFilter; },
            "True for adjustment layers (they have no pixels of their own).")
        .def_property_readonly("is_text", [](const V& v) { return v.entry()->hasText; })
        .def_property_readonly("has_mask", [](const V& v) { return v.entry()->hasMask; })
        .def_property_readonly("transparency_protected", [](const V& v) { v.entry(); return false; })
        .def_property_readonly("left", [](const V& v) { return v.entry()->bounds.x; })
        .def_property_readonly("top", [](const V& v) { return v.entry()->bounds.y; })
        .def_property_readonly("width", [](const V& v) { return v.entry()->bounds.width; })
        .def_property_readonly("height", [](const V& v) { return v.entry()->bounds.height; })
        .def_property_readonly("right", [](const V& v) {
            // The edge is exclusive, one past the last column: x = 10 and width = 30 give 40.
            const Rect b = v.entry()->bounds;
            // Adding as unsigned lets extreme bounds wrap, where a signed overflow would be
            // undefined behaviour. Negative positions still work: x = -10 and width = 30 wrap
            // round to 20.
            return int32_t(uint32_t(b.x) + uint32_t(b.width));
        })
        .def_property_readonly("bottom", [](const V& v) {
            const Rect b = v.entry()->bounds;
            // The same wrapping sum for the vertical edge: y = 2147483647 and height = 1 give
            // -2147483648 and not undefined behaviour.
            return int32_t(uint32_t(b.y) + uint32_t(b.height));
        })
        .def_property_readonly(
            "parent_index", [](const V& v) { return v.entry()->parent; }, "Index of the enclosing folder, or -1 for top level.")
        .def_property_readonly(
            "children", [](const V& v) { return v.entry()->children; },
            "Indices of the direct children, bottom-to-top. Empty for non-folders.")
        .def("__repr__", [](const V& v) {
            // Fetched once and kept, so the name and the size in the text come from the same
            // entry.
            const auto li = v.entry();
            std::string s = "<orvelparse.LayerInfo " + std::to_string(v.ref.index) + " '" + li->name + "' " +
                            std::to_string(li->bounds.width) + "x" + std::to_string(li->bounds.height) + ">";
            // The name is inserted as stored and the whole text converted at the end. Returning
            // the std::string directly would make pybind11 decode it as strict UTF-8 and raise on
            // a malformed name, so repr() itself would fail.
            return lenientText(s);
        });
}

}  // namespace orvel::python
