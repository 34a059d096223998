// Crash-safe output: temporary file in the target's directory, flush, rename.
#include "container/writer_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace orvel {

namespace {

constexpr int kTempNameAttempts = 64;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the process umask, as fopen would
constexpr mode_t kPermissionBits = 07777;

uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string hex16(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[size_t(i)] = digits[v & 15];
    return s;
}

// Writes every piece, resuming after partial writes and interruptions.
bool writeAll(FileSystem& files, int fd, const std::vector<iovec>& pieces) {
    std::vector<iovec> rest;
    rest.reserve(pieces.size());
    for (const iovec& v : pieces)
        if (v.iov_len != 0) rest.push_back(v);
    size_t i = 0;
    while (i < rest.size()) {
        const int count = int(std::min<size_t>(IOV_MAX, rest.size() - i));
        const ssize_t written = files.writev(fd, &rest[i], count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        size_t left = size_t(written);
        while (left > 0) {
            if (left >= rest[i].iov_len) {
                left -= rest[i].iov_len;
                ++i;
            } else {
                rest[i].iov_base = static_cast<char*>(rest[i].iov_base) + left;
                rest[i].iov_len -= left;
                left = 0;
            }
        }
    }
    return true;
}

// Devices and pipes cannot be replaced by a rename; they get the bytes directly.
bool writeInPlace(FileSystem& files, const std::string& target, const std::vector<iovec>& pieces,
                  std::string& error) {
    const int fd = files.open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot write file";
        return false;
    }
    bool ok = writeAll(files, fd, pieces);
    // Devices that cannot be flushed report EINVAL; that is not a lost write.
    if (ok && files.fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    if (files.close(fd) != 0 && errno != EINTR) ok = false;
    if (!ok) error = "short write";
    return ok;
}

// Opens a new, exclusively created file next to the target.
int createTemp(FileSystem& files, const std::string& dir, std::string& tempPath) {
    uint64_t salt = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (uint64_t(::getpid()) << 32) ^ uint64_t(reinterpret_cast<uintptr_t>(&tempPath));
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tempPath = dir + "/.orvel-save-" + hex16(mix64(salt + uint64_t(attempt)));
        const int fd = files.open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void syncDirectory(FileSystem& files, const std::string& dir) {
    const int fd = files.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    files.fsync(fd);  // best effort: the rename itself already happened
    files.close(fd);
}

}  // namespace

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::writev(int fd, const iovec* pieces, int count) { return ::writev(fd, pieces, count); }
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::close(int fd) { return ::close(fd); }
int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::unlink(const char* path) { return ::unlink(path); }

bool writeFileSafely(const char* path, const std::vector<iovec>& pieces, std::string& error, FileSystem& files) {
    std::string target = path;
    // Saving through a symbolic link replaces the file it points at, as
    // writing through it would, not the link itself.
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path, nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error = "cannot write file";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) return writeInPlace(files, target, pieces, error);

    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string tempPath;
    const int fd = createTemp(files, dir, tempPath);
    if (fd < 0) {
        error = "cannot write file";
        return false;
    }
    if (exists) {
        // Best effort: only a privileged caller can hand the file back to its owner.
        [[maybe_unused]] const int chowned = ::fchown(fd, st.st_uid, st.st_gid);
        // A replacement with other permission bits would quietly widen or
        // narrow who may read the document: refuse it instead.
        if (files.fchmod(fd, st.st_mode & kPermissionBits) != 0) {
            files.close(fd);
            files.unlink(tempPath.c_str());
            error = "cannot write file";
            return false;
        }
    }
    bool ok = writeAll(files, fd, pieces) && files.fsync(fd) == 0;
    if (files.close(fd) != 0 && errno != EINTR) ok = false;
    if (!ok) {
        files.unlink(tempPath.c_str());
        error = "short write";
        return false;
    }
    if (files.rename(tempPath.c_str(), target.c_str()) != 0) {
        files.unlink(tempPath.c_str());
        error = "cannot write file";
        return false;
    }
    syncDirectory(files, dir);
    return true;
}

}  // namespace orvel
