// OrvelFile's pixel, rendering and check methods: argument checks, result
// buffers and error translation.
#include <Python.h>

#include <string>

#include "python/bindings.hpp"
#include "python/pixel_results.hpp"
#include "python/visibility_arg.hpp"

namespace orvel::python {

void bind_orvel_file_pixels(OrvelFileClass& cls) {
    cls.def(
           "layer_image",
           [](const OrvelFile& f, int32_t index, const std::string& mode) {
               checkIndex(f, index);
               const ImageMode m = toMode(mode);
               // The bytes object is the only buffer: the library decodes into it as BGRA.
               py::object out;
               const auto allocate = [&out](size_t n) {
                   PyObject* object = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
                   if (object == nullptr) throw py::error_already_set();
                   out = py::reinterpret_steal<py::object>(object);
                   return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object));
               };
               if (!f.layerImageInto(index, m, kPythonPixelOrder, allocate) || !out)
                   throw std::runtime_error(failure(f, "layer_image failed"));
               return py::reinterpret_steal<py::bytes>(out.release());
           },
           py::arg("index"), py::arg("mode") = "masked",
           "Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for folders.")
        .def(
            "layer_region",
            [](const OrvelFile& f, int32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
               const std::string& mode) {
                checkIndex(f, index);
                const ImageMode m = toMode(mode);
                BytesResult out;
                const bool ok = f.layerRegionInto(index, Rect{x, y, width, height}, m, kPythonPixelOrder,
                                                  [&out](size_t n) { return out.allocate(n); });
                return out.take(ok, failure(f, "layer_region failed"));
            },
            py::arg("index"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
            py::arg("mode") = "masked",
            "Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping the rect are "
            "decompressed** — this is the one thing Orvel does that PSD cannot.")
        .def(
            "merged_image",
            [](const OrvelFile& f, const py::object& hidden, const py::object& visible) {
                requireOpen(&f);
                const auto shown = visibilityOverride(f, hidden, visible, "merged_image");
                BytesResult out(true);
                std::string reason;
                const bool ok = f.mergedImageInto(kPythonPixelOrder, [&out](size_t n) { return out.allocate(n); },
                                                  &reason, shown ? &*shown : nullptr);
                return out.take(ok, reason.empty() ? "merged_image failed" : "merged_image failed: " + reason);
            },
            py::arg("hidden") = py::none(), py::arg("visible") = py::none(),
            "Composite every layer bottom-to-top and return BGRA bytes. Matches what Orvel stored in "
            "CanvasPreview.")
        .def(
            "preview_png",
            [](const OrvelFile& f) -> py::object {
                requireOpen(&f);
                std::vector<uint8_t> png;
                int32_t w = 0, h = 0;
                if (!f.previewPng(png, w, h)) return py::none();
                return py::make_tuple(py::bytes(reinterpret_cast<const char*>(png.data()), png.size()), w, h);
            },
            "The preview Orvel stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished "
            "artwork, but not always full size.")
        .def(
            "attribute",
            [](const OrvelFile& f, int64_t offscreenId) -> py::object {
                requireOpen(&f);
                const OffscreenRecord* r = f.attribute(offscreenId);
                if (r == nullptr) return py::none();
                return py::cast(OffscreenAttr(r->attr));
            },
            py::arg("offscreen_id"))
        .def(
            "top_offscreen",
            [](const OrvelFile& f, int64_t layerMainId, bool mask) {
                requireOpen(&f);
                return f.topOffscreen(layerMainId, mask);
            },
            py::arg("layer_main_id"), py::arg("mask") = false)
        .def(
            "check",
            [](const OrvelFile& f) {
                requireOpen(&f);
                std::string report;
                const bool ok = f.checkAll(&report);
                if (!ok && f.changedOnDisk()) throw std::runtime_error(failure(f, "check failed"));
                return py::make_tuple(ok, py::str(report));
            },
            "Walk every block and assert the structural invariants. Returns (ok, report).");
}

}  // namespace orvel::python
