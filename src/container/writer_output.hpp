// Writing a file so that a failure never damages what the path held before.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvel/orvel_writer.hpp"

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
    // Whether this process may write path (effective ids), as faccessat says.
    virtual int access(const char* path, int mode);
};

// Writes the pieces, in order, as the whole new content of path: into a new
// temporary file in the same directory, flushed to disk, then renamed over
// path (keeping an existing file's permission bits). On failure the
// temporary is removed, path is untouched and error holds "cannot write file"
// (nothing could be created or put in place, or the permission bits could not
// be carried over) or "short write" (the data did not all reach the disk),
// and cause the failing call's errno and the path it concerned:
//  - the path as given, or the link target on the way, that cannot be
//    resolved (a loop of links, a name too long, a component that is not a
//    directory);
//  - the directory when the temporary file cannot be created there (missing,
//    not writable, read-only file system, out of space);
//  - the file being saved, after links, for everything else: it is a
//    directory, a pipe or a socket, the caller may not write it, its bytes or
//    permission bits did not reach the disk, it could not be put in place.
// A symbolic link (or a chain of them) is followed to its final target, which
// is written and may not exist yet; the links stay. A character or block
// device is written in place; a pipe or a socket is refused at once (ENXIO,
// as opening one without a reader gives) instead of blocking.
//
// With a tick, the bytes go out in slices; between two slices tick(done,
// total) runs on the calling thread at most every kTickMilliseconds, and a
// false from it stops the write: the temporary is removed, path is untouched
// and cause holds ECANCELED.
bool writeFileSafely(const char* path, const std::vector<iovec>& pieces, std::string& error, FileError& cause,
                     FileSystem& files, const std::function<bool(uint64_t, uint64_t)>* tick = nullptr);

}  // namespace orvel
