// The module function validate: problem lines as a list of str.
#include <string>
#include <vector>

#include "orvel/validate.hpp"
#include "python/bindings.hpp"
#include "python/path_arg.hpp"

namespace orvel::python {

void bind_validate(py::module_& m) {
    m.def(
        "validate",
        [](const PathArg& path) {
            std::vector<std::string> problems;
            {
                const py::gil_scoped_release release;  // no document of Python's is involved
                validate(path.c_str(), problems);
            }
            py::list out;
            for (const std::string& line : problems) out.append(py::str(line));
            return out;
        },
        py::arg("path"),
        "Check referential integrity and return the list of problems (empty is good). Run this before opening a "
        "written file in Orvel.");
}

}  // namespace orvel::python
