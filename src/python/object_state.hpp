// What the Python side knows about a document or writer beyond the library
// object itself: whether it was closed, and the path it was loaded from.
// Kept in a table beside the objects (under the GIL) so the library classes
// stay free of Python concerns; the holder's deleter drops an object's entry
// when Python frees it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace orvel::python {

struct ObjectState {
    bool closed = false;
    std::string path;  // as given to the last successful load, "" otherwise
};

// The object's state; an object never seen reads as open and unloaded.
const ObjectState& stateOf(const void* object);
void setLoadedPath(const void* object, std::string path);
void setClosed(const void* object);
void forgetState(const void* object);

// A path as Python shows file names (os.fsdecode).
pybind11::str displayPath(const std::string& path);

// Raises OrvelError "document is closed" once close() was called.
void requireOpen(const void* object);

// The holder of OrvelFile and OrvelWriter: forgets the object's state with it.
struct ForgetStateDeleter {
    template <class T>
    void operator()(T* object) const {
        forgetState(object);
        delete object;
    }
};

template <class T>
using StateHolder = std::unique_ptr<T, ForgetStateDeleter>;

}  // namespace orvel::python
