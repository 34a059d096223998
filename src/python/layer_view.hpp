// The Python view of one layer: a document pointer and an index, plus a
// reference to the owning Python object so the document outlives its views.
#pragma once

#include <pybind11/pybind11.h>

#include "python/nogil.hpp"
#include "python/object_state.hpp"

namespace orvel::python {

struct LayerRef {
    const LockedFile* document = nullptr;
    int32_t index = 0;
};

struct LayerView {
    LayerRef ref;
    pybind11::object owner;  // keeps the Python OrvelFile alive

    // The live entry, with its document locked while it is looked at; a
    // view left behind by a reload with fewer layers raises IndexError, one
    // of a closed document OrvelError.
    struct Entry {
        Held held;
        const LayerInfo* info;
        const LayerInfo* operator->() const { return info; }
    };
    Entry entry() const {
        requireOpen(ref.document);
        Held held(ref.document->lock);
        const auto& layers = ref.document->layers();
        if (ref.index < 0 || size_t(ref.index) >= layers.size()) throw pybind11::index_error();
        return Entry{std::move(held), &layers[size_t(ref.index)]};
    }
};

}  // namespace orvel::python
