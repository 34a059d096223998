// OrvelWriter for Python: argument conversion, pixel buffers and errors.
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvel/attr_rules.hpp"
#include "orvel/orvel_writer.hpp"
#include "python/bindings.hpp"
#include "python/path_arg.hpp"

namespace orvel::python {

namespace {

constexpr const char* kWriterDoc =
    "Writer for .orvel files.\n"
    "Rules Orvel enforces but a tolerant reader cannot see:\n"
    " * Offscreen.BlockData is a BLOB, ExternalChunk.ExternalID is TEXT\n"
    " * BlockCheckSum must be 0 (a wrong non-zero value is rejected)\n"
    " * Mipmap.MipmapCount must equal the number of levels, or Orvel crashes";

// A caller's pixels, in the caller's order. The Python buffer is held
// (Py_buffer) from the size check until the core call that reads it has
// returned, so its exporter can neither resize nor free it meanwhile; the
// core never writes it. The core reads without the GIL, when another Python
// thread could write a mutable buffer under it: such a buffer is copied here,
// with the GIL held, and the core reads the copy. A read-only one (bytes) is
// read in place.
class PixelBuffer {
public:
    // Raises ValueError "pixel buffer size mismatch" unless the buffer holds
    // exactly width*height*4 bytes, before anything else happens.
    PixelBuffer(const py::handle& object, uint32_t width, uint32_t height) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        uint64_t expected = 0;
        const bool fits = !__builtin_mul_overflow(uint64_t(width) * height, uint64_t(4), &expected);
        if (!fits || view_.len < 0 || uint64_t(view_.len) != expected) {
            PyBuffer_Release(&view_);
            throw py::value_error("pixel buffer size mismatch");
        }
        if (!view_.readonly && view_.len != 0) {
            copy_.reset(new uint8_t[size_t(view_.len)]);
            std::memcpy(copy_.get(), view_.buf, size_t(view_.len));
        }
    }
    ~PixelBuffer() { PyBuffer_Release(&view_); }
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    // The pixels, or null when there are none (a 0 by 0 image).
    const uint8_t* pixels() const {
        if (view_.len == 0) return nullptr;
        return copy_ ? copy_.get() : static_cast<const uint8_t*>(view_.buf);
    }

private:
    Py_buffer view_{};
    std::unique_ptr<uint8_t[]> copy_;
};

// Within a Working scope: the writer's error is read under its lock.
void check(OrvelWriter& w, bool ok) {
    if (!ok) throw std::runtime_error(w.error());
}

// An argument the writer would refuse is the caller's mistake: ValueError,
// with the writer's own reason, before anything is written.
void require(bool ok, const std::string& why) {
    if (!ok) throw py::value_error(why);
}

// "save failed: " and the writer's reason, raised from the OSError of the
// system call that failed (errno, strerror, and the path it concerned,
// decoded as os.fsdecode would), when one did.
[[noreturn]] void raiseSaveFailure(const OrvelWriter& w) {
    const std::string message = "save failed: " + w.error();
    const FileError& cause = w.fileError();
    if (cause.code == 0) throw std::runtime_error(message);
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(cause.path.data(), Py_ssize_t(cause.path.size())));
    if (!filename) throw py::error_already_set();
    // OSError(errno, ...) makes the matching subclass (FileNotFoundError, ...).
    const py::tuple args = py::make_tuple(cause.code, std::string(std::strerror(cause.code)), filename);
    PyErr_SetObject(PyExc_OSError, args.ptr());
    py::raise_from(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
}

}  // namespace

void bind_orvel_writer(py::module_& m) {
    py::class_<LockedWriter>(m, "OrvelWriter", kWriterDoc)
        .def(py::init<>())
        .def(
            "load",
            [](LockedWriter& w, const PathArg& path) {
                const Working working(w.lock);
                if (!w.load(path.c_str())) throw std::runtime_error("load failed: " + w.error());
                return true;
            },
            py::arg("path"))
        .def(
            "save",
            [](LockedWriter& w, const PathArg& path) {
                int64_t n = 0;
                {
                    const Working working(w.lock);
                    n = w.save(path.c_str());
                }
                if (n == 0) {
                    const Held held(w.lock);  // the failure's text and cause
                    raiseSaveFailure(w);
                }
                return n;
            },
            py::arg("path"),
            "Recompute every chunk offset, update ExternalChunk, serialize the database and write the file. "
            "Returns the byte count.")
        .def(
            "set_layer_attr",
            [](LockedWriter& w, int64_t mainId, const py::object& name, int64_t opacity, int64_t visible,
               int64_t composite, int64_t clipping, int64_t folder) {
                LayerAttr attr;
                std::string text;
                std::string why;
                if (!name.is_none()) {
                    text = py::cast<std::string>(name);
                    // The full length: a NUL would cut the C string the writer gets.
                    require(checkLayerName(text, why), why);
                    attr.name = text.c_str();
                }
                attr.opacity = opacity;
                attr.visible = visible;
                attr.composite = composite;
                attr.clipping = clipping;
                attr.folder = folder;
                require(checkLayerAttr(attr, why), why);
                const Working working(w.lock);
                check(w, w.setLayerAttr(mainId, attr));
                return true;
            },
            py::arg("main_id"), py::arg("name") = py::none(), py::arg("opacity") = -1, py::arg("visible") = -1,
            py::arg("composite") = -1, py::arg("clipping") = -1, py::arg("folder") = -1,
            "Layer attributes (opacity is 0..256, **not 255**).")
        .def(
            "set_pixels",
            [](LockedWriter& w, int64_t mainId, const py::buffer& bgra, uint32_t width, uint32_t height,
               const py::object& progress) {
                const PixelBuffer pixels(bgra, width, height);
                Progress p(progress);
                p.run([&] {
                    const Working working(w.lock);
                    check(w, w.setPixels(mainId, pixels.pixels(), width, height, kPythonPixelOrder, p.work()));
                });
                return true;
            },
            py::arg("main_id"), py::arg("bgra"), py::arg("width"), py::arg("height"), py::kw_only(),
            py::arg("progress") = py::none(),
            "Replace the 100% mipmap of a layer. Also drops the stale thumbnail.")
        .def(
            "add_layer",
            [](LockedWriter& w, int64_t copyFrom, const std::string& name, const py::object& bgra, uint32_t width,
               uint32_t height, int64_t after, int64_t parent, const py::object& progress) {
                std::string why;
                require(checkLayerName(name, why), why);
                std::optional<PixelBuffer> pixels;
                if (!bgra.is_none()) pixels.emplace(py::buffer(bgra), width, height);
                Progress p(progress);
                int64_t id = 0;
                p.run([&] {
                    const Working working(w.lock);
                    id = w.addLayer(copyFrom, name.c_str(), pixels ? pixels->pixels() : nullptr, width, height, after,
                                    parent, kPythonPixelOrder, p.work());
                    check(w, id != 0);
                });
                return id;
            },
            py::arg("copy_from"), py::arg("name"), py::arg("bgra") = py::none(), py::arg("width") = 0,
            py::arg("height") = 0, py::arg("after") = -1, py::arg("parent") = 0, py::kw_only(),
            py::arg("progress") = py::none(),
            "Clone an existing layer as the template and add a new one. Returns the new Layer.MainId.")
        .def(
            "delete_layer",
            [](LockedWriter& w, int64_t mainId) {
                const Working working(w.lock);
                check(w, w.deleteLayer(mainId));
                return true;
            },
            py::arg("main_id"))
        .def(
            "set_canvas_preview",
            [](LockedWriter& w, const py::buffer& bgra, uint32_t width, uint32_t height) {
                const PixelBuffer pixels(bgra, width, height);
                const Working working(w.lock);
                check(w, w.setCanvasPreview(pixels.pixels(), width, height, kPythonPixelOrder));
                return true;
            },
            py::arg("bgra"), py::arg("width"), py::arg("height"),
            "Orvel shows this image the moment the file opens, so a stale one makes the canvas look wrong until a "
            "layer is touched.")
        .def(
            "resize_canvas",
            [](LockedWriter& w, uint32_t width, uint32_t height, double dpi) {
                std::string why;
                require(checkResolution(dpi, why), why);
                const Working working(w.lock);
                check(w, w.resizeCanvas(width, height, dpi));
                return true;
            },
            py::arg("width"), py::arg("height"), py::arg("dpi") = 0.0,
            "Rebuild the canvas at a new size (mipmap chains grow or shrink). All block data is dropped; the caller "
            "must put it back.")
        .def(
            "set_external_id_seed",
            [](LockedWriter& w, uint64_t seed) {
                const Held held(w.lock);
                w.setExternalIdSeed(seed);
            },
            py::arg("seed"),
            "Fix the random seed for new external ids (tests).");
}

}  // namespace orvel::python
