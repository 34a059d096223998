// The reader's byte sources: caller memory, and a file read by positioned reads.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "container/regular_file.hpp"
#include "orvel/source.hpp"

namespace orvel {

namespace {

// The range [position, position + length) within [0, size), in 64 bits.
bool within(int64_t position, int64_t length, int64_t size) {
    return position >= 0 && length >= 0 && position <= size && length <= size - position;
}

}  // namespace

int64_t MemorySource::read(int64_t position, void* destination, int64_t length) const {
    if (!within(position, length, length_)) return 0;
    if (length > 0) std::memcpy(destination, base_ + position, size_t(length));
    return length;
}

std::unique_ptr<FileSource> FileSource::open(const char* path) {
    Descriptor fd;
    struct stat status {};
    Identity identity;
    if (!openRegularFile(path, fd, status) || status.st_size <= 0 || !identify(fd.get(), identity)) return nullptr;
    return std::unique_ptr<FileSource>(new FileSource(fd.release(), identity));
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileSource::identify(int fd, Identity& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = int64_t(st.st_size);
    out.modifiedSeconds = int64_t(st.st_mtim.tv_sec);
    out.modifiedNanoseconds = int64_t(st.st_mtim.tv_nsec);
    return true;
}

bool FileSource::unchanged() const {
    Identity now;
    return identify(fd_, now) && now == identity_;
}

// A read that ends early means the file is shorter than it was when opened:
// the whole read fails rather than leave part of the destination stale.
int64_t FileSource::read(int64_t position, void* destination, int64_t length) const {
    if (!within(position, length, identity_.size)) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    int64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd_, out + done, size_t(length - done), off_t(position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        done += got;
    }
    return length;
}

}  // namespace orvel
