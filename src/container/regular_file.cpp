#include "container/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvel {

Descriptor::~Descriptor() { reset(); }

void Descriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool openRegularFile(const char* path, Descriptor& fd, struct stat& status) {
    if (path == nullptr) return false;
    // O_NONBLOCK is for the open and the special files refused below; it is
    // cleared again so that no file system can answer a read with EAGAIN.
    Descriptor opened(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) return false;
    if (::fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    fd.reset(opened.release());
    return true;
}

}  // namespace orvel
