// Placeholders until the writer lands.
#include "orvel/orvel_writer.hpp"
#include "orvel/validate.hpp"

namespace orvel {

bool validate(const char*, std::vector<std::string>& problems) { problems.clear(); return false; }

}  // namespace orvel
