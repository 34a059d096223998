// Referential validation of a written file.
#pragma once

#include <string>
#include <vector>

namespace orvel {

// Fills problems (cleared first) with one English line per broken reference.
bool validate(const char* path, std::vector<std::string>& problems);

}  // namespace orvel
