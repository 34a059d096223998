// Mapping a file read-only for in-place parsing.
#pragma once

#include <memory>

#include "orvel/orvel_file.hpp"

namespace orvel {

// Maps the file at path; on failure returns false and leaves in mapping
// whatever was acquired (the caller's release frees it).
bool mapFile(const char* path, FileMapping& mapping);
// Unmaps first, then closes the descriptor.
void releaseMapping(FileMapping& mapping);

}  // namespace orvel
