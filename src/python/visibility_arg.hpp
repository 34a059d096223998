// The hidden= and visible= arguments of the composite methods: iterables of
// Layer.MainId drawn as if hidden or shown, for that render only.
#pragma once

#include <optional>
#include <string>

#include "python/bindings.hpp"

namespace orvel::python {

namespace detail {

inline void addIds(const OrvelFile& f, const py::object& ids, const char* function, const char* parameter,
                   std::set<int64_t>& out) {
    if (ids.is_none()) return;
    const std::string where = std::string(function) + "(): " + parameter;
    if (!py::isinstance<py::iterable>(ids) || py::isinstance<py::str>(ids) || py::isinstance<py::bytes>(ids))
        throw py::type_error(where + " must be an iterable of main ids, not " + Py_TYPE(ids.ptr())->tp_name);
    for (const py::handle id : ids) {
        if (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr()))
            throw py::type_error(where + " must hold main ids (int), not " + Py_TYPE(id.ptr())->tp_name);
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
        if (overflow != 0 || f.layerIndex(value) < 0)
            throw py::value_error(where + ": no layer has main_id " + py::str(id).cast<std::string>());
        out.insert(value);
    }
}

}  // namespace detail

// Nothing when neither is given. A layer named in both is a ValueError.
inline std::optional<VisibilityOverride> visibilityOverride(const LockedFile& f, const py::object& hidden,
                                                            const py::object& visible, const char* function) {
    if (hidden.is_none() && visible.is_none()) return std::nullopt;
    const Held held(f.lock);  // the ids are looked up in the layer list
    VisibilityOverride v;
    detail::addIds(f, hidden, function, "hidden", v.hidden);
    detail::addIds(f, visible, function, "visible", v.shown);
    for (const int64_t id : v.hidden)
        if (v.shown.count(id) != 0)
            throw py::value_error(std::string(function) + "(): main_id " + std::to_string(id) +
                                  " is both in hidden and in visible");
    return v;
}

}  // namespace orvel::python
