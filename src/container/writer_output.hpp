// Writing a file so that a failure never damages what the path held before.
#pragma once

#include <sys/uio.h>

#include <string>
#include <vector>

namespace orvel {

// Writes the pieces, in order, as the whole new content of path: into a new
// temporary file in the same directory, flushed to disk, then renamed over
// path (keeping an existing file's permission bits). On failure the
// temporary is removed, path is untouched and error holds "cannot write file"
// (nothing could be created or put in place) or "short write" (the data did
// not all reach the disk). Paths that name something other than a regular
// file (a device, a pipe) are written in place.
bool writeFileSafely(const char* path, const std::vector<iovec>& pieces, std::string& error);

}  // namespace orvel
