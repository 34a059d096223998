#include "container/mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel {

namespace {
// Zero-filled room behind the file's bytes. The database is read in place;
// a malformed image could make the database engine look a little past the
// declared end, which must land in readable zeros rather than off the mapping.
constexpr int64_t kGuardBytes = 64 * 1024;
}  // namespace

bool mapFile(const char* path, FileMapping& mapping) {
    mapping.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (mapping.fd < 0) return false;
    struct stat st {};
    if (::fstat(mapping.fd, &st) != 0) return false;
    if (st.st_size <= 0 || !S_ISREG(st.st_mode)) return false;
    const int64_t size = st.st_size;
    const long page = ::sysconf(_SC_PAGESIZE);
    const int64_t reserved = ((size + kGuardBytes + page - 1) / page) * page;
    // Reserve anonymous zero pages first, then map the file over their start.
    void* base = ::mmap(nullptr, size_t(reserved), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    mapping.address = base;
    mapping.reserved = reserved;
    void* file = ::mmap(base, size_t(size), PROT_READ, MAP_PRIVATE | MAP_FIXED, mapping.fd, 0);
    if (file == MAP_FAILED) return false;
    mapping.length = size;
    return true;
}

void releaseMapping(FileMapping& mapping) {
    if (mapping.address != nullptr) ::munmap(mapping.address, size_t(mapping.reserved));
    mapping.address = nullptr;
    mapping.length = 0;
    mapping.reserved = 0;
    if (mapping.fd >= 0) ::close(mapping.fd);
    mapping.fd = -1;
}

}  // namespace orvel
