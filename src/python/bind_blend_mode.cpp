// orvelparse.BlendMode, an IntEnum of every blend mode the renderer knows
// (names and numbers from the blend table), and LayerInfo.blend_mode.
#include <pybind11/native_enum.h>

#include "python/bindings.hpp"
#include "python/layer_view.hpp"
#include "render/blend_modes.hpp"

namespace orvel::python {

namespace {

// Gives pybind11 a C++ enum type to bind. The enumerators come from the ORVEL_BLEND_MODES table,
// so a mode added there appears here too.
enum class BlendModeNumber : int32_t {
#define ORVEL_BLEND_ENUMERATOR(number, Id, NAME, kind, ...) NAME = number,
    ORVEL_BLEND_MODES(ORVEL_BLEND_ENUMERATOR)
#undef ORVEL_BLEND_ENUMERATOR
};

}  // namespace

void bind_blend_mode(py::module_& m) {
    py::native_enum<BlendModeNumber> modes(
        m, "BlendMode", "enum.IntEnum",
        "A layer's blend mode: LayerInfo.blend_mode, and the number set_layer_attr(composite=...) takes. A folder "
        "with PASS_THROUGH draws its contents straight into its parent.");
// Expands the same table a second time, now as calls on modes. It has to come before finalize(),
// which creates the Python enum.
#define ORVEL_BLEND_VALUE(number, Id, NAME, kind, ...) modes.value(#NAME, BlendModeNumber::NAME);
    ORVEL_BLEND_MODES(ORVEL_BLEND_VALUE)
#undef ORVEL_BLEND_VALUE
    modes.finalize();

    // LayerInfo must already be registered in m, because this attribute lookup raises otherwise.
    auto layer = py::reinterpret_borrow<py::class_<LayerView>>(m.attr("LayerInfo"));
    layer.def_property_readonly(
        "blend_mode",
        [](const LayerView& v) -> py::object {
            const auto number = int32_t(v.entry()->composite);
            // The number is looked up before the conversion, so only numbers with a name in the
            // table reach the enum.
            if (blendModeName(number) == nullptr) return py::none();
            return py::cast(BlendModeNumber(number));
        },
        "The blend mode as a BlendMode, or None for a number the renderer does not know (it draws those as "
        "NORMAL; composite_raw has the number).");
}

}  // namespace orvel::python
