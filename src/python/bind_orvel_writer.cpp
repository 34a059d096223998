// OrvelWriter for Python: argument conversion, pixel buffers and errors.
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "orvel/attr_rules.hpp"
#include "orvel/orvel_writer.hpp"
#include "python/bindings.hpp"
#include "python/errors.hpp"
#include "python/object_state.hpp"
#include "python/opacity_arg.hpp"
#include "python/path_arg.hpp"
#include "python/pixel_input.hpp"
#include "python/text_arg.hpp"

namespace orvel::python {

namespace {

constexpr const char* kWriterDoc =
    "Writer for .orvel files.\n"
    "Rules Orvel enforces but a tolerant reader cannot see:\n"
    " * Offscreen.BlockData is a BLOB, ExternalChunk.ExternalID is TEXT\n"
    " * BlockCheckSum must be 0 (a wrong non-zero value is rejected)\n"
    " * Mipmap.MipmapCount must equal the number of levels, or Orvel crashes";

// Within a Working scope: the writer's error is read under its lock.
void check(OrvelWriter& w, bool ok) {
    // runtime_error copies the text, so the message stays valid after the lock is gone. No Python
    // call is made here, which lets check() run inside Progress::run without the GIL.
    if (!ok) throw std::runtime_error(w.error());
}

// An argument the writer would refuse is the caller's mistake: ValueError,
// with the writer's own reason, before anything is written.
void require(bool ok, const std::string& why) {
    // Throws a Python-facing exception type, so it is used on arguments before the work starts,
    // outside Progress::run.
    if (!ok) throw py::value_error(why);
}

// "save failed: " and the writer's reason, raised from the OSError of the
// system call that failed (errno, strerror, and the path it concerned,
// decoded as os.fsdecode would), when one did.
[[noreturn]] void raiseSaveFailure(const OrvelWriter& w) {
    // The caller must hold the writer's lock for the whole call: cause is a reference into w, not
    // a copy. The GIL is needed too, since Python objects are created below.
    const std::string message = "save failed: " + w.error();
    const FileError& cause = w.fileError();
    // Code 0 means that no system call failed, for example when the writer itself refused the
    // document. There is then no OSError to chain and the message is raised alone.
    if (cause.code == 0) throw std::runtime_error(message);
    // The decode call returns a new reference, so it is stolen and not borrowed. A null result
    // means that Python has already set an error, which is passed on.
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(cause.path.data(), Py_ssize_t(cause.path.size())));
    if (!filename) throw py::error_already_set();
    // OSError(errno, ...) makes the matching subclass (FileNotFoundError, ...).
    const py::tuple args = py::make_tuple(cause.code, std::string(std::strerror(cause.code)), filename);
    // The tuple is unpacked into the constructor's arguments, which is how errno, strerror and
    // filename get filled in.
    PyErr_SetObject(PyExc_OSError, args.ptr());
    // Needs the OSError to be the pending error already: raise_from takes it and attaches it as
    // the cause of the new exception. Swapping this with the call above would leave nothing to
    // chain.
    py::raise_from(orvelErrorType(), message.c_str());
    throw py::error_already_set();
}

}  // namespace

// The editing methods share one order: check that the object is open, convert and validate the
// arguments, take the lock, call the writer, then turn a false result into an exception while its
// error text is still protected. Long operations also go through Progress::run. Keep Python
// conversions outside that call, because they need the GIL.
void bind_orvel_writer(py::module_& m) {
    WriterClass(m, "OrvelWriter", kWriterDoc)
        .def(py::init<>())
        .def(
            "load",
            [](LockedWriter& w, const PathArg& path) {
                // There is no open check here, since load is what brings a closed writer back into
                // use.
                bool ok = false;
                {
                    const Working working(w.lock);
                    ok = w.load(path.c_str());
                }
                // Runs for both outcomes: a failed load replaces the remembered path with an empty
                // one before the error is raised.
                setLoadedPath(&w, ok ? path.bytes : std::string());
                if (!ok) {
                    // The first lock has ended by now, so it is taken again to read the error
                    // text. In contrast to OrvelFile.load, failure raises here, and the only value
                    // returned is True.
                    const Held held(w.lock);
                    throw std::runtime_error("load failed: " + w.error());
                }
                return true;
            },
            py::arg("path"))
        .def(
            "save",
            [](LockedWriter& w, const PathArg& path, const py::object& progress) {
                requireOpen(&w);
                Progress p(progress);
                // Starts at 0, which is also the failure value: the writer returns the number of
                // bytes written.
                int64_t n = 0;
                p.run([&] {
                    const Working working(w.lock);
                    n = w.save(path.c_str(), p.work());
                });
                // Tested after run and not inside it, because raiseSaveFailure builds Python
                // objects and so needs the GIL back.
                if (n == 0) {
                    const Held held(w.lock);  // the failure's text and cause
                    raiseSaveFailure(w);
                }
                return n;
            },
            py::arg("path"), py::kw_only(), py::arg("progress") = py::none(),
            "Recompute every chunk offset, update ExternalChunk, serialize the database and write the file. "
            "Returns the byte count.")
        .def(
            "set_layer_attr",
            [](LockedWriter& w, int64_t mainId, const py::object& name, int64_t opacity, int64_t visible,
               int64_t composite, int64_t clipping, int64_t folder, const std::optional<double>& opacityPercent) {
                requireOpen(&w);
                LayerAttr attr;
                // Declared outside the if block on purpose. attr.name only points into this
                // string, so it has to live until setLayerAttr has returned.
                std::string text;
                std::string why;
                if (!name.is_none()) {
                    text = textArgument(name, "set_layer_attr", "name");
                    // The full length: a NUL would cut the C string the writer gets.
                    require(checkLayerName(text, why), why);
                    attr.name = text.c_str();
                }
                // The two ways to give an opacity, the stored 0..256 number and the percentage,
                // are merged into one stored value here, before the common check below sees it.
                attr.opacity = storedOpacity(opacity, opacityPercent);
                attr.visible = visible;
                attr.composite = composite;
                attr.clipping = clipping;
                attr.folder = folder;
                // Checks the attributes together, before the lock is taken. A refused value raises
                // ValueError with the writer's reason and leaves the document unchanged.
                require(checkLayerAttr(attr, why), why);
                const Working working(w.lock);
                // The number arguments have -1 as their default and are passed on as they are. A
                // failure at this point concerns the document, such as the main_id, and raises the
                // writer's error.
                check(w, w.setLayerAttr(mainId, attr));
                return true;
            },
            py::arg("main_id"), py::arg("name") = py::none(), py::arg("opacity") = -1, py::arg("visible") = -1,
            py::arg("composite") = -1, py::arg("clipping") = -1, py::arg("folder") = -1,
            py::arg("opacity_percent") = py::none(),
            "Layer attributes (opacity is 0..256, **not 255**).")
        .def(
            "set_pixels",
            [](LockedWriter& w, int64_t mainId, const py::object& bgra, uint32_t width, uint32_t height,
               const std::string& order, const py::object& progress) {
                requireOpen(&w);
                // Built while the GIL is held, because it reads a Python object. It is declared
                // before run so that the pointer from pixels() stays valid during the whole
                // operation.
                const PixelInput pixels(bgra, width, height, toPixelOrder(order));
                Progress p(progress);
                p.run([&] {
                    const Working working(w.lock);
                    // The order comes from pixels and not from the argument, so it describes the
                    // data that pixels() really points to. If check throws, the exception leaves
                    // through run.
                    check(w, w.setPixels(mainId, pixels.pixels(), width, height, pixels.order(), p.work()));
                });
                return true;
            },
            py::arg("main_id"), py::arg("bgra"), py::arg("width"), py::arg("height"), py::arg("order") = "BGRA",
            py::kw_only(), py::arg("progress") = py::none(),
            "Replace the 100% mipmap of a layer. Also drops the stale thumbnail.")
        .def(
            "add_layer",
            [](LockedWriter& w, int64_t copyFrom, const std::string& name, const py::object& bgra, uint32_t width,
               uint32_t height, int64_t after, int64_t parent, const std::string& order, const py::object& progress) {
                requireOpen(&w);
                std::string why;
                // The whole std::string is checked before c_str() is used further down. A NUL
                // inside the name would otherwise shorten it unnoticed.
                require(checkLayerName(name, why), why);
                // Converted even when no pixels are given, since addLayer takes an order in either
                // case.
                const PixelOrder given = toPixelOrder(order);
                // Stays empty when bgra is None, and addLayer then gets a null pixel pointer. The
                // optional lives outside run, so a buffer that was given remains valid until the
                // work is done.
                std::optional<PixelInput> pixels;
                if (!bgra.is_none()) pixels.emplace(bgra, width, height, given);
                Progress p(progress);
                int64_t id = 0;
                p.run([&] {
                    const Working working(w.lock);
                    id = w.addLayer(copyFrom, name.c_str(), pixels ? pixels->pixels() : nullptr, width, height, after,
                                    parent, pixels ? pixels->order() : given, p.work());
                    // Id 0 means failure. It is tested inside the lambda because the error text
                    // may only be read under the lock.
                    check(w, id != 0);
                });
                return id;
            },
            py::arg("copy_from"), py::arg("name"), py::arg("bgra") = py::none(), py::arg("width") = 0,
            py::arg("height") = 0, py::arg("after") = -1, py::arg("parent") = 0, py::arg("order") = "BGRA",
            py::kw_only(), py::arg("progress") = py::none(),
            "Clone an existing layer as the template and add a new one. Returns the new Layer.MainId.")
        .def(
            "delete_layer",
            [](LockedWriter& w, int64_t mainId) {
                requireOpen(&w);
                // Taken after the open check and held through check(), so the error text belongs
                // to this deletion and not to another thread's call.
                const Working working(w.lock);
                check(w, w.deleteLayer(mainId));
                return true;
            },
            py::arg("main_id"))
        .def(
            "set_canvas_preview",
            [](LockedWriter& w, const py::object& bgra, uint32_t width, uint32_t height, const std::string& order) {
                requireOpen(&w);
                // Constructed before the lock, so a buffer of the wrong kind or size is refused
                // without waiting for it. Being declared first, it is also destroyed after the
                // lock has been released.
                const PixelInput pixels(bgra, width, height, toPixelOrder(order));
                const Working working(w.lock);
                check(w, w.setCanvasPreview(pixels.pixels(), width, height, pixels.order()));
                return true;
            },
            py::arg("bgra"), py::arg("width"), py::arg("height"), py::arg("order") = "BGRA",
            "Orvel shows this image the moment the file opens, so a stale one makes the canvas look wrong until a "
            "layer is touched.")
        .def(
            "resize_canvas",
            [](LockedWriter& w, uint32_t width, uint32_t height, double dpi) {
                requireOpen(&w);
                std::string why;
                // The default of 0.0 goes through this check like any other value. Width and
                // height are not checked here; the writer judges them in resizeCanvas.
                require(checkResolution(dpi, why), why);
                const Working working(w.lock);
                // Drops the block data, so call this before set_pixels: pixels written earlier
                // would be lost.
                check(w, w.resizeCanvas(width, height, dpi));
                return true;
            },
            py::arg("width"), py::arg("height"), py::arg("dpi") = 0.0,
            "Rebuild the canvas at a new size (mipmap chains grow or shrink). All block data is dropped; the caller "
            "must put it back.")
        .def(
            "set_external_id_seed",
            [](LockedWriter& w, uint64_t seed) {
                requireOpen(&w);
                // No progress object or error check is needed, since the call only stores the seed
                // and returns nothing.
                const Held held(w.lock);
                w.setExternalIdSeed(seed);
            },
            py::arg("seed"),
            "Fix the random seed for new external ids (tests).")
        .def_property_readonly(
            "warnings",
            [](const LockedWriter& w) {
                requireOpen(&w);
                // The lines are copied under the lock and the Python list is built after it is
                // released, so creating the strings does not hold up other calls on the writer.
                std::vector<std::string> lines;
                {
                    const Held held(w.lock);
                    lines = w.warnings();
                }
                py::list out;
                for (const std::string& line : lines) out.append(py::str(line));
                return out;
            },
            "What the last load found odd but could read (for example a header whose size field is wrong), "
            "one line each; empty after a clean load.");
}

}  // namespace orvel::python
