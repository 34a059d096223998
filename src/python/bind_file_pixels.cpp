// OrvelFile's pixel, rendering and check methods: argument checks, result
// buffers and error translation.
#include <Python.h>

#include <functional>
#include <optional>
#include <string>

#include "python/bindings.hpp"
#include "python/pixel_results.hpp"
#include "python/visibility_arg.hpp"

namespace orvel::python {

namespace {

// The document open, the index checked and the mode converted.
ImageMode toMode(const LockedFile& f, int32_t index, const std::string& mode) {
    // The index is checked before the mode is converted, so a call with both wrong reports the
    // index.
    checkIndex(f, index);
    // The qualifier is needed: the function being defined here hides the one-argument toMode of
    // the enclosing namespace, and an unqualified call would not find it.
    return python::toMode(mode);
}

using Allocate = std::function<uint8_t*(size_t)>;

// A composite into a new bytes object: render(allocate, reason, work) runs
// without the GIL under the document's lock; a failure raises message and
// the reason, when there is one.
template <class Render>
py::bytes composite(const LockedFile& f, const py::object& progress, const char* message, Render render) {
    // Comes before any buffer or progress object exists, so a closed document raises with nothing
    // to undo.
    requireOpen(&f);
    Progress p(progress);
    BytesResult out(true);
    // Written by render under the lock and read only after run has returned. If render leaves it
    // empty, the error is message alone.
    std::string reason;
    bool ok = false;
    // The lock is taken inside the function passed to run and released before it returns. The
    // Python result is therefore built by take() without holding the document.
    p.run([&] {
        const Working working(f.lock);
        ok = render(out.allocator(), reason, p.work());
    });
    return out.take(ok, withReason(message, reason));
}

}  // namespace

// Adds the pixel methods to the class object that bind_orvel_file creates. The arguments are
// checked first, then the document is read under its lock, and the Python result is mostly built
// after that. The layer methods report through a failed string, while the merged ones share
// composite() and its reason string. Both hand the reader an allocator rather than a finished
// buffer, so the reader asks for the size it needs.
void bind_orvel_file_pixels(OrvelFileClass& cls) {
    cls.def(
           "layer_image",
           [](const LockedFile& f, int32_t index, const std::string& mode, const py::object& progress) {
               // Checks the open state, index and mode before the lock is taken, so a bad argument
               // never waits for another thread's work on the document.
               const ImageMode m = toMode(f, index, mode);
               Progress p(progress);
               BytesResult out;
               std::string failed;
               p.run([&] {
                   const Working working(f.lock);
                   // The failure text is made while the lock is still held, since it is taken from
                   // f and a later call on another thread could change it. An empty failed stands
                   // for success in the take() call below.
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
                const ImageMode m = toMode(f, index, mode);
                // This method has no progress argument, so the object is built without a callback.
                // It still supplies run() and the work() value that the reader takes.
                Progress p;
                BytesResult out;
                std::string failed;
                p.run([&] {
                    const Working working(f.lock);
                    // The four integers go to the reader unchecked by this binding. A rectangle
                    // the reader refuses comes back as false and ends as the "layer_region failed"
                    // error.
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
            [](const LockedFile& f, const py::object& hidden, const py::object& visible, const py::object& progress) {
                // composite() checks this as well, but visibilityOverride reads the document
                // before composite() is reached, so the check is needed here first.
                requireOpen(&f);
                // Holds no value when there is no override. The local must outlive the rendering,
                // because the renderer gets a pointer into it; composite() finishes its work
                // before it returns, so the captured reference stays valid.
                const auto shown = visibilityOverride(f, hidden, visible, "merged_image");
                return composite(f, progress, "merged_image failed", [&](const Allocate& a, std::string& reason,
                                                                         const Work& w) {
                    // The returned bool becomes ok in composite(), and a reason is written through
                    // the pointer. Without an override the renderer gets nullptr, not an empty set
                    // of choices.
                    return f.mergedImageInto(kPythonPixelOrder, a, &reason, w, shown ? &*shown : nullptr);
                });
            },
            py::arg("hidden") = py::none(), py::arg("visible") = py::none(), py::kw_only(),
            py::arg("progress") = py::none(),
            "Composite every layer bottom-to-top and return BGRA bytes. Matches what Orvel stored in "
            "CanvasPreview.")
        .def(
            "merged_region",
            [](const LockedFile& f, int32_t x, int32_t y, int32_t width, int32_t height, const py::object& hidden,
               const py::object& visible, const py::object& progress) {
                requireOpen(&f);
                // Resolved before the lock and the buffer are set up, so bad hidden or visible
                // arguments raise early. The method name is passed along to tell the two callers
                // apart.
                const auto shown = visibilityOverride(f, hidden, visible, "merged_region");
                return composite(f, progress, "merged_region failed", [&](const Allocate& a, std::string& reason,
                                                                          const Work& w) {
                    // The rectangle is in canvas coordinates. A 100 by 50 request yields 100*50*4
                    // = 20000 bytes, even where part of it lies outside the canvas and stays
                    // transparent.
                    return f.mergedRegionInto(Rect{x, y, width, height}, kPythonPixelOrder, a, &reason, w,
                                              shown ? &*shown : nullptr);
                });
            },
            py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("hidden") = py::none(),
            py::arg("visible") = py::none(), py::kw_only(), py::arg("progress") = py::none(),
            "Composite of the rectangle (x, y, width, height) in canvas coordinates as BGRA bytes "
            "(width*height*4): the same bytes as that crop of merged_image(), transparent outside the canvas. "
            "Only the blocks under the rectangle are decompressed.")
        .def(
            "preview_png",
            [](const LockedFile& f) -> py::object {
                requireOpen(&f);
                // The image is first read into C++ memory under the lock. The bytes object below
                // takes its own copy, so the vector can go when the lambda ends.
                std::vector<uint8_t> png;
                int32_t w = 0, h = 0;
                bool ok = false;
                {
                    const Working working(f.lock);
                    ok = f.previewPng(png, w, h);
                }
                // A false result becomes None and not an exception, so the caller cannot tell a
                // document without a preview from one whose preview could not be read.
                if (!ok) return py::none();
                return py::make_tuple(py::bytes(reinterpret_cast<const char*>(png.data()), png.size()), w, h);
            },
            "The preview Orvel stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished "
            "artwork, but not always full size.")
        .def(
            "attribute",
            [](const LockedFile& f, int64_t offscreenId) -> py::object {
                requireOpen(&f);
                // attribute() returns a pointer to a record that the document owns. The attribute
                // is copied while the lock is held, because a close() or load() on another thread
                // could invalidate the record afterwards.
                std::optional<OffscreenAttr> copy;
                {
                    const Working working(f.lock);
                    if (const OffscreenRecord* r = f.attribute(offscreenId)) copy.emplace(r->attr);
                }
                // An id without a record gives None. Otherwise the copy is moved into the Python
                // object, which then no longer depends on the document.
                if (!copy) return py::none();
                return py::cast(std::move(*copy));
            },
            py::arg("offscreen_id"))
        .def(
            "top_offscreen",
            [](const LockedFile& f, int64_t layerMainId, bool mask) {
                requireOpen(&f);
                // Held until the result has been computed, since the scope ends only with the
                // return.
                const Working working(f.lock);
                return f.topOffscreen(layerMainId, mask);
            },
            py::arg("layer_main_id"), py::arg("mask") = false)
        .def(
            "check",
            [](const LockedFile& f) {
                requireOpen(&f);
                std::string report;
                std::string failed;
                bool ok = false;
                {
                    const Working working(f.lock);
                    ok = f.checkAll(&report);
                    // A failed check is normally an ordinary result, (False, report). Only when
                    // the file has also changed on disk does it become an error, because the
                    // report would then describe data that is no longer the loaded file. The
                    // second condition is asked only after a failure.
                    if (!ok && f.changedOnDisk()) failed = failure(f, "check failed");
                }
                // Thrown after the inner scope has ended, so the lock is already released when the
                // error leaves.
                if (!failed.empty()) throw std::runtime_error(failed);
                return py::make_tuple(ok, py::str(report));
            },
            "Walk every block and assert the structural invariants. Returns (ok, report).");
}

}  // namespace orvel::python
