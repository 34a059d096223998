/*
 * Keeps a closed flag and a path for each document object in one process-wide map keyed by the
 * object's address. Loading and closing update the entry, and requireOpen turns the flag into an
 * error. An address with no entry reads as a default state.
 */
#include "python/object_state.hpp"

#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace orvel::python {

namespace {

// Only touched with the GIL held.
std::unordered_map<const void*, ObjectState>& table() {
    static auto* states = new std::unordered_map<const void*, ObjectState>();  // outlives module teardown
    return *states;
}

}  // namespace

// Looks up without inserting. The reference survives later inserts, but not forgetState for the
// same object.
const ObjectState& stateOf(const void* object) {
    static const ObjectState kFresh;
    const auto it = table().find(object);
    return it == table().end() ? kFresh : it->second;
}

void setLoadedPath(const void* object, std::string path) {
    ObjectState& s = table()[object];
    s.closed = false;
    s.path = std::move(path);
}

void setClosed(const void* object) {
    ObjectState& s = table()[object];
    s.closed = true;
    s.path.clear();
}

// Addresses get reused: an entry left behind would give a new object the old one's state.
void forgetState(const void* object) { table().erase(object); }

// Decodes with Python's filesystem encoding, as paths need not be UTF-8.
pybind11::str displayPath(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size()));
    if (text == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

void requireOpen(const void* object) {
    if (stateOf(object).closed) throw std::runtime_error("document is closed");
}

}  // namespace orvel::python
