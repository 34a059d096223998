// OrvelFile's pixel, rendering and check methods: argument checks, result
// buffers and error translation.
#include <Python.h>

#include <functional>
#include <optional>
#include <string>

#include "python/bindings.hpp"

namespace orvel::python {

namespace {

ImageMode toMode(const std::string& mode) {
    if (mode == "masked") return ImageMode::masked;
    if (mode == "image") return ImageMode::image;
    if (mode == "mask") return ImageMode::mask;
    throw py::value_error("mode must be 'masked', 'image' or 'mask'");
}

// The method's failure message; when the loaded file changed, followed by that reason.
std::string failure(const OrvelFile& f, const char* message) {
    if (!f.changedOnDisk()) return message;
    return std::string(message) + ": " + kChangedOnDiskMessage;
}

// The index checked, then the mode converted, under the document's lock.
ImageMode toMode(const Held&, const OrvelFile& f, int32_t index, const std::string& mode) {
    if (index < 0 || size_t(index) >= f.layers().size()) throw py::index_error();
    return toMode(mode);
}

// A bytes object that a library read fills as its one buffer, made with the
// GIL taken back (the read runs without it). When Python cannot make it, its
// MemoryError propagates, or, with memoryIsFailure, the read fails and raises
// its own message (where the result used to be allocated by the library
// first).
class BytesResult {
public:
    explicit BytesResult(bool memoryIsFailure = false) : memoryIsFailure_(memoryIsFailure) {}
    uint8_t* allocate(size_t n) {
        WithGil gil;
        PyObject* object = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
        if (object == nullptr) {
            if (!memoryIsFailure_) throw py::error_already_set();
            PyErr_Clear();
            return nullptr;
        }
        object_ = py::reinterpret_steal<py::object>(object);
        return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object));
    }
    std::function<uint8_t*(size_t)> allocator() {
        return [this](size_t n) { return allocate(n); };
    }
    py::bytes take(bool ok, const std::string& failure) {
        if (!ok || !object_) throw std::runtime_error(failure);
        return py::reinterpret_steal<py::bytes>(object_.release());
    }

private:
    bool memoryIsFailure_;
    py::object object_;
};

// "<method> failed", with the reason when there is one.
std::string withReason(const char* message, const std::string& reason) {
    return reason.empty() ? message : std::string(message) + ": " + reason;
}

using Allocate = std::function<uint8_t*(size_t)>;

// A composite into a new bytes object: render(allocate, reason, work) runs
// without the GIL under the document's lock; a failure raises message and
// the reason, when there is one.
template <class Render>
py::bytes composite(const LockedFile& f, const py::object& progress, const char* message, Render render) {
    Progress p(progress);
    BytesResult out(true);
    std::string reason;
    bool ok = false;
    p.run([&] {
        const Working working(f.lock);
        ok = render(out.allocator(), reason, p.work());
    });
    return out.take(ok, withReason(message, reason));
}

}  // namespace

void bind_orvel_file_pixels(OrvelFileClass& cls) {
    cls.def(
           "layer_image",
           [](const LockedFile& f, int32_t index, const std::string& mode, const py::object& progress) {
               const ImageMode m = toMode(Held(f.lock), f, index, mode);
               Progress p(progress);
               BytesResult out;
               std::string failed;
               p.run([&] {
                   const Working working(f.lock);
                   if (!f.layerImageInto(index, m, kPythonPixelOrder, out.allocator(), p.work()))
                       failed = failure(f, "layer_image failed");
               });
               return out.take(failed.empty(), failed);
           },
           py::arg("index"), py::arg("mode") = "masked", py::kw_only(), py::arg("progress") = py::none(),
           "Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for folders.")
        .def(
            "layer_region",
            [](const LockedFile& f, int32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
               const std::string& mode) {
                const ImageMode m = toMode(Held(f.lock), f, index, mode);
                Progress p;
                BytesResult out;
                std::string failed;
                p.run([&] {
                    const Working working(f.lock);
                    if (!f.layerRegionInto(index, Rect{x, y, width, height}, m, kPythonPixelOrder, out.allocator(),
                                           p.work()))
                        failed = failure(f, "layer_region failed");
                });
                return out.take(failed.empty(), failed);
            },
            py::arg("index"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
            py::arg("mode") = "masked",
            "Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping the rect are "
            "decompressed** — this is the one thing Orvel does that PSD cannot.")
        .def(
            "merged_image",
            [](const LockedFile& f, const py::object& progress) {
                return composite(f, progress, "merged_image failed", [&](const Allocate& a, std::string& reason,
                                                                         const Work& w) {
                    return f.mergedImageInto(kPythonPixelOrder, a, &reason, w);
                });
            },
            py::kw_only(), py::arg("progress") = py::none(),
            "Composite every layer bottom-to-top and return BGRA bytes. Matches what Orvel stored in "
            "CanvasPreview.")
        .def(
            "merged_region",
            [](const LockedFile& f, int32_t x, int32_t y, int32_t width, int32_t height, const py::object& progress) {
                return composite(f, progress, "merged_region failed", [&](const Allocate& a, std::string& reason,
                                                                          const Work& w) {
                    return f.mergedRegionInto(Rect{x, y, width, height}, kPythonPixelOrder, a, &reason, w);
                });
            },
            py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::kw_only(),
            py::arg("progress") = py::none(),
            "Composite of the rectangle (x, y, width, height) in canvas coordinates as BGRA bytes "
            "(width*height*4): the same bytes as that crop of merged_image(), transparent outside the canvas. "
            "Only the blocks under the rectangle are decompressed.")
        .def(
            "preview_png",
            [](const LockedFile& f) -> py::object {
                std::vector<uint8_t> png;
                int32_t w = 0, h = 0;
                bool ok = false;
                {
                    const Working working(f.lock);
                    ok = f.previewPng(png, w, h);
                }
                if (!ok) return py::none();
                return py::make_tuple(py::bytes(reinterpret_cast<const char*>(png.data()), png.size()), w, h);
            },
            "The preview Orvel stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished "
            "artwork, but not always full size.")
        .def(
            "attribute",
            [](const LockedFile& f, int64_t offscreenId) -> py::object {
                std::optional<OffscreenAttr> copy;
                {
                    const Working working(f.lock);
                    if (const OffscreenRecord* r = f.attribute(offscreenId)) copy.emplace(r->attr);
                }
                if (!copy) return py::none();
                return py::cast(std::move(*copy));
            },
            py::arg("offscreen_id"))
        .def(
            "top_offscreen",
            [](const LockedFile& f, int64_t layerMainId, bool mask) {
                const Working working(f.lock);
                return f.topOffscreen(layerMainId, mask);
            },
            py::arg("layer_main_id"), py::arg("mask") = false)
        .def(
            "check",
            [](const LockedFile& f) {
                std::string report;
                std::string failed;
                bool ok = false;
                {
                    const Working working(f.lock);
                    ok = f.checkAll(&report);
                    if (!ok && f.changedOnDisk()) failed = failure(f, "check failed");
                }
                if (!failed.empty()) throw std::runtime_error(failed);
                return py::make_tuple(ok, py::str(report));
            },
            "Walk every block and assert the structural invariants. Returns (ok, report).");
}

}  // namespace orvel::python
