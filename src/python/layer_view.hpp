// The Python view of one layer: a document pointer and an index, plus a
// reference to the owning Python object so the document outlives its views.
#pragma once

#include <pybind11/pybind11.h>

#include "orvel/orvel_file.hpp"
#include "python/object_state.hpp"

namespace orvel::python {

struct LayerRef {
    const OrvelFile* document = nullptr;
    int32_t index = 0;
};

struct LayerView {
    LayerRef ref;
    pybind11::object owner;  // keeps the Python OrvelFile alive

    // The live entry; a view left behind by a reload with fewer layers raises
    // IndexError, one of a closed document OrvelError.
    const LayerInfo& entry() const {
        requireOpen(ref.document);
        const auto& layers = ref.document->layers();
        if (ref.index < 0 || size_t(ref.index) >= layers.size()) throw pybind11::index_error();
        return layers[size_t(ref.index)];
    }
};

}  // namespace orvel::python
