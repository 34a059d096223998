// What the writer holds, seen from Python: reader() (an OrvelFile of the
// current in-memory document), layers(), find() and repr.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "python/bindings.hpp"
#include "python/lenient_text.hpp"
#include "python/text_arg.hpp"

namespace orvel::python {

namespace {

// A private directory for one snapshot, removed with everything in it.
class SnapshotDir {
public:
    SnapshotDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvelparse-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("reader failed: cannot create a temporary directory");
        dir_ = pattern;
    }
    ~SnapshotDir() {
        ::unlink(file().c_str());
        ::rmdir(dir_.c_str());
    }
    SnapshotDir(const SnapshotDir&) = delete;
    SnapshotDir& operator=(const SnapshotDir&) = delete;
    std::string file() const { return dir_ + "/snapshot.orvel"; }

private:
    std::string dir_;
};

// The writer's document as it stands, loaded as a reader. It is written once
// to a private file that is removed at once: the reader keeps its descriptor
// and reads the pixels through it, as from any file deleted after loading.
StateHolder<LockedFile> snapshot(LockedWriter& w) {
    requireOpen(&w);
    StateHolder<LockedFile> doc(new LockedFile());
    std::string failed;
    {
        const Working working(w.lock);
        const SnapshotDir dir;
        if (w.save(dir.file().c_str()) == 0)
            failed = "reader failed: " + w.error();
        else if (!doc->load(dir.file().c_str()))
            failed = "reader failed: " + doc->error();
    }
    if (!failed.empty()) throw std::runtime_error(failed);
    return doc;
}


}  // namespace

void bind_writer_view(py::module_& m) {
    auto writer = py::reinterpret_borrow<WriterClass>(m.attr("OrvelWriter"));
    writer
        .def("reader", &snapshot,
             "The document as it stands now, edits included, as a loaded OrvelFile (independent of the writer "
             "afterwards). Costs what a save costs.")
        .def(
            "layers",
            [](LockedWriter& w) {
                const StateHolder<LockedFile> doc = snapshot(w);
                const auto& layers = doc->layers();
                py::list out;
                for (const LayerInfo& li : layers) {
                    const int64_t parent = li.parent >= 0 ? layers[size_t(li.parent)].mainId : 0;
                    out.append(py::make_tuple(li.mainId, lenientText(li.name), parent, li.isFolder));
                }
                return out;
            },
            "(main_id, name, parent main_id, is_folder) of every layer, in the order of OrvelFile.layers (bottom "
            "to top, a folder after its contents); the parent of a top-level layer is 0, as add_layer's parent "
            "takes it. Costs what reader() costs.")
        .def(
            "find",
            [](LockedWriter& w, const py::object& name) -> py::object {
                const std::string wanted = textArgument(name, "find", "name");
                const StateHolder<LockedFile> doc = snapshot(w);
                for (const LayerInfo& li : doc->layers())
                    if (li.name == wanted) return py::int_(li.mainId);
                return py::none();
            },
            py::arg("name"), "The main_id of the first layer named exactly name (in layers() order), or None.")
        .def("__repr__", [](const LockedWriter& w) {
            const ObjectState& s = stateOf(&w);
            const Held held(w.lock);
            if (s.closed) return py::str("<orvelparse.OrvelWriter closed>");
            if (w.db() == nullptr) return py::str("<orvelparse.OrvelWriter not loaded>");
            return py::str("<orvelparse.OrvelWriter {}>").format(py::repr(displayPath(s.path)));
        });
}

}  // namespace orvel::python
