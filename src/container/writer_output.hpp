// Writing a file so that a failure never damages what the path held before.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <string>
#include <vector>

namespace orvel {

// The file system calls a save makes, one virtual function each so that tests
// can make any single one fail; the defaults are the system calls.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t writev(int fd, const iovec* pieces, int count);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int fchmod(int fd, mode_t mode);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
};

// Writes the pieces, in order, as the whole new content of path: into a new
// temporary file in the same directory, flushed to disk, then renamed over
// path (keeping an existing file's permission bits). On failure the
// temporary is removed, path is untouched and error holds "cannot write file"
// (nothing could be created or put in place, or the permission bits could not
// be carried over) or "short write" (the data did not all reach the disk).
// Paths that name something other than a regular file (a device, a pipe) are
// written in place.
bool writeFileSafely(const char* path, const std::vector<iovec>& pieces, std::string& error, FileSystem& files);

}  // namespace orvel
