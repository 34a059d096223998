#include "python/bindings.hpp"

namespace orvel::python {

void bind_orvel_file_pixels(OrvelFileClass&) {}

}  // namespace orvel::python
