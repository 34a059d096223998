// Pixels as numpy arrays and PIL images: layer_array, region_array,
// merged_array, layer_pil and merged_pil. The library decodes straight into
// the result's memory (a new array, the caller's out= array, or the bytes a
// PIL image is made over), in the order asked for, so there is no second
// copy. numpy and Pillow are imported on first use only.
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>

#include "python/bindings.hpp"
#include "python/pixel_input.hpp"
#include "python/pixel_results.hpp"
#include "python/visibility_arg.hpp"

namespace orvel::python {

namespace {

// The package, imported now; ImportError naming it (and what needs it) when missing.
py::module_ importOptional(const char* module, const char* package, const char* function) {
    try {
        return py::module_::import(module);
    } catch (py::error_already_set& e) {
        // Only a failed import is reworded; an error of another kind raised while the package
        // loads reaches the caller unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        // The caught error goes back to being Python's current error because raise_from takes it
        // from there and makes it the cause of the new ImportError. The traceback then shows both.
        e.restore();
        py::raise_from(PyExc_ImportError,
                       (std::string(function) + " needs " + package + ": pip install " + package).c_str());
        // Picks up the ImportError that raise_from has just set and carries it through the C++
        // frames.
        throw py::error_already_set();
    }
}

// Where a read into an array goes: the caller's out= array, checked before
// anything is read, or a new numpy array made once the size is known.
class ArrayResult {
public:
    // Runs with the GIL held, before the read starts, so an unsuitable out raises before any pixel
    // is decoded. numpy is imported only when there is no out; a caller's own array is handled
    // through the buffer protocol alone.
    ArrayResult(const char* function, const py::object& out, int64_t height, int64_t width)
        : function_(function), height_(height), width_(width) {
        if (out.is_none()) {
            numpy_ = importOptional("numpy", "numpy", function);
            return;
        }
        // Nothing is read for an empty size (a folder): any out gives its empty corner.
        if (height > 0 && width > 0) hold(out);
        // Kept for an empty size too, since allocate(0) slices it.
        out_ = out;
    }
    // Needs the GIL, so the object has to outlive the read and be destroyed on the calling side of
    // it. The array handed out by take has its own reference and stays valid after the buffer is
    // released.
    ~ArrayResult() {
        if (held_) PyBuffer_Release(&view_);
    }
    // A copy would release the same Py_buffer a second time.
    ArrayResult(const ArrayResult&) = delete;
    ArrayResult& operator=(const ArrayResult&) = delete;

    // Room for n bytes: all of the array, or, for an empty result (a folder, an
    // empty rectangle), none, and the result is an empty (0, 0, 4) array.
    uint8_t* allocate(size_t n) {
        WithGil gil;  // the read that asks runs without it
        if (n == 0) {
            // The slice 0:0 on the first two axes leaves the third alone, so an out of shape (5,
            // 7, 4) gives a (0, 0, 4) view of the caller's own array.
            const py::slice none(0, 0, 1);
            result_ = out_ ? out_[py::make_tuple(none, none)] : empty(0, 0);
            // Null is no failure here: result_ is set, so take still succeeds when the read
            // reports success.
            return nullptr;
        }
        // The size asked for must be the one the array was checked against: height 3 and width 2
        // allow exactly 24 bytes. Otherwise result_ stays unset and take raises, instead of the
        // read writing past the array or through a view_ that was never filled.
        if (height_ <= 0 || width_ <= 0 || n != size_t(height_) * size_t(width_) * 4) return nullptr;
        if (out_) {
            result_ = out_;
            return static_cast<uint8_t*>(view_.buf);
        }
        // numpy.empty leaves the memory uninitialised, so the read has to write every pixel of it.
        // view_ has room for one buffer, so a new array is to be asked for once per object.
        result_ = empty(height_, width_);
        hold(result_);
        return static_cast<uint8_t*>(view_.buf);
    }

    // Call it with the GIL held, after the read. A missing result_ counts as failure even when ok
    // is true. pybind11 turns the runtime_error into Python's RuntimeError. Pixels already written
    // to a caller's array are not undone.
    py::object take(bool ok, const std::string& failure) {
        if (!ok || !result_) throw std::runtime_error(failure);
        return result_;
    }

private:
    // Usable only when no out was given, as numpy_ is null otherwise.
    py::object empty(int64_t height, int64_t width) const {
        return numpy_.attr("empty")(py::make_tuple(height, width, 4), py::arg("dtype") = numpy_.attr("uint8"));
    }

    // A writable, C-contiguous buffer of uint8 items shaped (height, width, 4).
    void hold(const py::handle& array) {
        const std::string shape = "(" + std::to_string(height_) + ", " + std::to_string(width_) + ", 4)";
        const std::string wanted = "a writable C-contiguous uint8 array of shape " + shape;
        // An object without a buffer, such as a list, is a TypeError; one whose buffer or shape
        // does not fit is a ValueError.
        if (!PyObject_CheckBuffer(array.ptr()))
            throw py::type_error(std::string(function_) + "(): out must be " + wanted + ", not " +
                                 Py_TYPE(array.ptr())->tp_name);
        // The flags let the exporter itself refuse read-only memory and gaps between items, such
        // as a slice a[:, ::2]. They also make it fill in shape and format, which the checks below
        // read.
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            // Drops the exporter's own error, as the clearer one thrown next replaces it.
            PyErr_Clear();
            throw py::value_error(std::string(function_) + "(): out must be " + wanted +
                                  " (it is read-only or not C-contiguous)");
        }
        held_ = true;
        // In the buffer protocol a null format means unsigned bytes.
        const std::string format = view_.format != nullptr ? view_.format : "B";
        // The item size alone would let int8 and bool through. A byte order prefix changes nothing
        // for single bytes, so each one is accepted.
        if (view_.itemsize != 1 || (format != "B" && format != "=B" && format != "<B" && format != ">B" &&
                                    format != "|B"))
            throw py::type_error(std::string(function_) + "(): out must be " + wanted + ", not items of format '" +
                                 format + "'");
        // ndim is tested first, so the three shape entries exist when they are read.
        const bool shaped = view_.ndim == 3 && view_.shape != nullptr && view_.shape[0] == height_ &&
                            view_.shape[1] == width_ && view_.shape[2] == 4;
        if (!shaped) {
            std::string got = "(";
            // Written the way Python prints a tuple: a flat array of 24 items is reported as
            // (24,).
            for (int i = 0; i < view_.ndim && view_.shape != nullptr; ++i)
                got += (i != 0 ? ", " : "") + std::to_string(view_.shape[i]);
            throw py::value_error(std::string(function_) + "(): out must be " + wanted + ", not of shape " + got +
                                  (view_.ndim == 1 ? ",)" : ")"));
        }
    }

    // Not copied, so it must outlive the object; the callers pass string literals.
    const char* function_;
    int64_t height_;
    int64_t width_;
    py::module_ numpy_;
    py::object out_;
    py::object result_;
    // Meaningful only while held_ is true.
    Py_buffer view_{};
    bool held_ = false;
};

// A PIL image in mode RGBA over the bytes read, or an empty one.
py::object pilImage(const py::module_& image, py::bytes data, int64_t width, int64_t height) {
    // Without bytes there is nothing to lay an image over, so width and height are ignored.
    if (py::len(data) == 0) return image.attr("new")("RGBA", py::make_tuple(0, 0));
    // The image uses the memory of data instead of copying it. The last two arguments mean rows
    // without padding and the top row first.
    return image.attr("frombuffer")("RGBA", py::make_tuple(width, height), data, "raw", "RGBA", 0, 1);
}

// The canvas's (height, width) in pixels.
std::pair<int64_t, int64_t> sizeOf(const LockedFile& f) {
    // Height comes first, as in a numpy shape; callers unpack the pair in that order.
    const Held held(f.lock);
    return {f.pixelHeight(), f.pixelWidth()};
}

// The index must already have passed checkIndex, as it is not checked here. The bounds are
// returned by value, so they stay usable once the lock is let go.
Rect boundsOf(const LockedFile& f, int32_t index) {
    const Held held(f.lock);
    return f.layers()[size_t(index)].bounds;
}

// A read of f with the GIL released under its lock, spread over the
// process's threads and stopped by Ctrl-C; read(work) says whether it worked.
template <class Read>
bool readUnlocked(const LockedFile& f, Read read) {
    // Call it with the GIL held. The lock is taken inside run, once the GIL is released, because
    // allocate takes the GIL back while the lock is held; a thread waiting for the lock with the
    // GIL in hand could block that read for good.
    Progress p;
    bool ok = false;
    p.run([&] {
        const Working working(f.lock);
        ok = read(p.work());
    });
    return ok;
}

}  // namespace

// Adds the methods to a class that already exists, so OrvelFile must be registered on m before
// this runs.
void bind_arrays(py::module_& m) {
    auto cls = py::reinterpret_borrow<OrvelFileClass>(m.attr("OrvelFile"));
    cls.def(
           "layer_array",
           [](const LockedFile& f, int32_t index, const std::string& mode, const std::string& order,
              const py::object& out) {
               // Comes first because boundsOf uses the index unchecked.
               checkIndex(f, index);
               const ImageMode m = toMode(mode);
               const PixelOrder o = toPixelOrder(order);
               // The lock is dropped between this and the read, so allocate compares the read's
               // byte count with these bounds again.
               const Rect b = boundsOf(f, index);
               ArrayResult result("layer_array", out, b.height, b.width);
               const bool ok = readUnlocked(f, [&](const Work& work) {
                   return f.layerImageInto(index, m, o, [&result](size_t n) { return result.allocate(n); }, work);
               });
               return result.take(ok, failure(f, "layer_array failed"));
           },
           py::arg("index"), py::arg("mode") = "masked", py::arg("order") = "RGBA", py::arg("out") = py::none(),
           "layer_image as a numpy array of shape (layer.height, layer.width, 4), dtype uint8, in order "
           "(\"RGBA\" or \"BGRA\"); (0, 0, 4) for a folder. With out (a writable C-contiguous uint8 array of that "
           "shape) the pixels are written into it and it is returned.")
        .def(
            "region_array",
            [](const LockedFile& f, int32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
               const std::string& mode, const std::string& order, const py::object& out) {
                checkIndex(f, index);
                const ImageMode m = toMode(mode);
                const PixelOrder o = toPixelOrder(order);
                // The shape is that of the rectangle asked for, not of the layer. A width or
                // height of 0 or less skips the check of out.
                ArrayResult result("region_array", out, height, width);
                const bool ok = readUnlocked(f, [&](const Work& work) {
                    return f.layerRegionInto(index, Rect{x, y, width, height}, m, o,
                                             [&result](size_t n) { return result.allocate(n); }, work);
                });
                return result.take(ok, failure(f, "region_array failed"));
            },
            py::arg("index"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
            py::arg("mode") = "masked", py::arg("order") = "RGBA", py::arg("out") = py::none(),
            "layer_region as a numpy array of shape (height, width, 4), dtype uint8; (0, 0, 4) when layer_region "
            "is empty. out as for layer_array.")
        .def(
            "merged_array",
            [](const LockedFile& f, const std::string& order, const py::object& out, const py::object& hidden,
               const py::object& visible) {
                requireOpen(&f);
                const PixelOrder o = toPixelOrder(order);
                // Resolved while the GIL is still held, since hidden and visible are Python
                // objects. shown lives until the read returns, so the pointer passed into it stays
                // valid.
                const auto shown = visibilityOverride(f, hidden, visible, "merged_array");
                const auto [height, width] = sizeOf(f);
                ArrayResult result("merged_array", out, height, width);
                std::string reason;
                const bool ok = readUnlocked(f, [&](const Work& work) {
                    return f.mergedImageInto(o, [&result](size_t n) { return result.allocate(n); }, &reason, work,
                                             shown ? &*shown : nullptr);
                });
                // Prefers the reason the merge gave and falls back to the bare message when it
                // gave none.
                return result.take(ok, reason.empty() ? "merged_array failed" : "merged_array failed: " + reason);
            },
            py::arg("order") = "RGBA", py::arg("out") = py::none(), py::arg("hidden") = py::none(),
            py::arg("visible") = py::none(),
            "merged_image as a numpy array of shape (height, width, 4), dtype uint8. out as for layer_array; "
            "hidden and visible as for merged_image.")
        .def(
            "layer_pil",
            [](const LockedFile& f, int32_t index, const std::string& mode) {
                checkIndex(f, index);
                const ImageMode m = toMode(mode);
                // Imported before the read, so a missing Pillow is reported without decoding the
                // layer first.
                const py::module_ image = importOptional("PIL.Image", "Pillow", "layer_pil");
                BytesResult out;
                const bool ok = readUnlocked(f, [&](const Work& work) {
                    return f.layerImageInto(index, m, PixelOrder::rgba, out.allocator(), work);
                });
                // Used only as the image's size; for a folder the bytes are empty and pilImage
                // makes a 0x0 image whatever the bounds say.
                const Rect b = boundsOf(f, index);
                return pilImage(image, out.take(ok, failure(f, "layer_pil failed")), b.width, b.height);
            },
            py::arg("index"), py::arg("mode") = "masked",
            "layer_image as a PIL image in mode RGBA (read-only until changed: Pillow copies it then); 0x0 for a "
            "folder.")
        .def(
            "merged_pil",
            [](const LockedFile& f, const py::object& hidden, const py::object& visible) {
                requireOpen(&f);
                const auto shown = visibilityOverride(f, hidden, visible, "merged_pil");
                const py::module_ image = importOptional("PIL.Image", "Pillow", "merged_pil");
                BytesResult out(true);
                std::string reason;
                const bool ok = readUnlocked(f, [&](const Work& work) {
                    return f.mergedImageInto(PixelOrder::rgba, out.allocator(), &reason, work, shown ? &*shown : nullptr);
                });
                // Raises on failure, so no image is built from an incomplete read.
                py::bytes data = out.take(ok, reason.empty() ? "merged_pil failed" : "merged_pil failed: " + reason);
                // The pair is height first while Pillow wants width first, hence the swapped order
                // in the call below.
                const auto [height, width] = sizeOf(f);
                return pilImage(image, data, width, height);
            },
            py::arg("hidden") = py::none(), py::arg("visible") = py::none(),
            "merged_image as a PIL image in mode RGBA; hidden and visible as for merged_image.");
}

}  // namespace orvel::python
