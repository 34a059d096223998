// Placeholders until the writer lands.
#include "orvel/blocks.hpp"
#include "orvel/mipmap.hpp"
#include "orvel/orvel_writer.hpp"
#include "orvel/validate.hpp"

namespace orvel {

OrvelWriter::OrvelWriter() = default;
OrvelWriter::~OrvelWriter() = default;
bool OrvelWriter::load(const char*) { return false; }
int64_t OrvelWriter::save(const char*) { return 0; }
void OrvelWriter::clear() {}
bool validate(const char*, std::vector<std::string>& problems) { problems.clear(); return false; }

}  // namespace orvel
