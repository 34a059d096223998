// Crash-safe output: temporary file in the target's directory, flush, rename.
#include "container/writer_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "orvel/limits.hpp"
#include "orvel/threads.hpp"

namespace orvel {

namespace {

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

constexpr const char* kCannotWrite = "cannot write file";
constexpr const char* kShortWrite = "short write";

// The errno of the call that just failed; a replacement call that failed
// without saying why counts as an I/O error.
int lastError() { return errno != 0 ? errno : EIO; }

// Records a failed save: the writer's error text and the system's cause.
class Failure {
public:
    Failure(std::string& error, FileError& cause) : error_(error), cause_(cause) {}
    // Always false, so that callers can return it.
    bool operator()(const char* message, int code, const std::string& path) const {
        error_ = message;
        cause_.code = code;
        cause_.path = path;
        return false;
    }

private:
    std::string& error_;
    FileError& cause_;
};

using Tick = std::function<bool(uint64_t, uint64_t)>;

// Bytes one write call is given when someone waits to hear of progress: small
// enough that a report (and a stop) comes between two calls soon enough.
constexpr size_t kReportedWriteSlice = size_t(8) << 20;

// Writes every piece, resuming after partial writes and interruptions; 0, or
// the errno of the write that failed (ECANCELED when tick said stop).
int writeAll(FileSystem& files, int fd, const std::vector<iovec>& pieces, const Tick* tick = nullptr) {
    std::vector<iovec> rest;
    rest.reserve(pieces.size());
    uint64_t total = 0, done = 0;
    for (const iovec& v : pieces)
        if (v.iov_len != 0) {
            rest.push_back(v);
            total += v.iov_len;
        }
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastTick{};
    bool ticked = false;
    std::vector<iovec> slice;
    size_t i = 0;
    while (i < rest.size()) {
        int count = int(std::min<size_t>(IOV_MAX, rest.size() - i));
        const iovec* batch = &rest[i];
        if (tick != nullptr) {
            const Clock::time_point now = Clock::now();
            if (!ticked || now - lastTick >= std::chrono::milliseconds(kTickMilliseconds)) {
                bool go = false;
                try {
                    go = (*tick)(done, total);
                } catch (...) {
                    // A tick that throws stops the write as a false does; the
                    // temporary file must still be removed.
                }
                if (!go) return ECANCELED;
                ticked = true;
                lastTick = now;
            }
            // At most kReportedWriteSlice bytes, the last piece cut short if need be.
            slice.clear();
            size_t bytes = 0;
            for (size_t j = i; j < rest.size() && slice.size() < size_t(IOV_MAX) && bytes < kReportedWriteSlice; ++j) {
                iovec v = rest[j];
                v.iov_len = std::min(v.iov_len, kReportedWriteSlice - bytes);
                bytes += v.iov_len;
                slice.push_back(v);
            }
            batch = slice.data();
            count = int(slice.size());
        }
        errno = 0;
        const ssize_t written = files.writev(fd, batch, count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return lastError();
        if (written == 0) return EIO;  // no progress and no reason
        done += uint64_t(written);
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
    return 0;
}

// Flushes and closes fd after its bytes were written (code 0) or not; the
// first failure's errno. Devices that cannot be flushed say EINVAL (or EROFS):
// that is no lost write.
int finish(FileSystem& files, int fd, int code, bool device) {
    errno = 0;
    if (code == 0 && files.fsync(fd) != 0) {
        const int e = lastError();
        if (!device || (e != EINVAL && e != EROFS)) code = e;
    }
    errno = 0;
    if (files.close(fd) != 0) {
        const int e = lastError();
        if (e != EINTR && code == 0) code = e;  // after EINTR the descriptor is gone and the data flushed
    }
    return code;
}

// Devices cannot be replaced by a rename; they get the bytes directly. The
// descriptor is opened without blocking and checked, so that a pipe put in
// the device's place meanwhile is refused instead of waited on.
bool writeInPlace(FileSystem& files, const std::string& target, const std::vector<iovec>& pieces,
                  const Failure& failed) {
    errno = 0;
    const int fd = files.open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return failed(kCannotWrite, lastError(), target);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        // It changed since it was looked at: a pipe or a socket is refused as
        // always, anything else (a file now) is left for another try.
        const int code = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? ENXIO : EAGAIN;
        files.close(fd);
        return failed(kCannotWrite, code, target);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int code = finish(files, fd, writeAll(files, fd, pieces), true);
    return code == 0 || failed(kShortWrite, code, target);
}

// Opens a new, exclusively created file next to the target.
int createTemp(FileSystem& files, const std::string& dir, std::string& tempPath) {
    uint64_t salt = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (uint64_t(::getpid()) << 32) ^ uint64_t(reinterpret_cast<uintptr_t>(&tempPath));
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tempPath = dir + "/.orvel-save-" + hex16(mix64(salt + uint64_t(attempt)));
        errno = 0;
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

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The text of the symbolic link at path; false with errno set when it cannot be read.
bool readLink(const std::string& path, std::string& text) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (size_t(n) < buffer.size()) {
            text.assign(buffer.data(), size_t(n));
            return true;
        }
        if (buffer.size() >= kMaxLinkText) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The file a save writes: path followed through every symbolic link, and
// what it is when it exists.
struct Target {
    std::string path;
    bool exists = false;
    struct stat st {};
};

// Follows the links one at a time, so that a dangling link names the file to
// create and a loop is found, where the kernel would only say "no such file"
// or "too many links". A relative link text counts from the link's directory.
bool resolveTarget(const char* path, Target& target, const Failure& failed) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        if (::lstat(current.c_str(), &target.st) != 0) {
            if (errno != ENOENT) return failed(kCannotWrite, lastError(), current);
            target.path = current;  // created by the save, or its directory is missing
            return true;
        }
        if (!S_ISLNK(target.st.st_mode)) {
            target.path = current;
            target.exists = true;
            return true;
        }
        if (hops == kMaxLinkHops) return failed(kCannotWrite, ELOOP, path);
        std::string text;
        if (!readLink(current, text)) return failed(kCannotWrite, lastError(), current);
        if (text.empty()) return failed(kCannotWrite, ENOENT, current);
        const size_t slash = current.rfind('/');
        current = text[0] == '/' || slash == std::string::npos ? text : current.substr(0, slash + 1) + text;
    }
}

}  // namespace

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::writev(int fd, const iovec* pieces, int count) { return ::writev(fd, pieces, count); }
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::close(int fd) { return ::close(fd); }
int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::unlink(const char* path) { return ::unlink(path); }
int FileSystem::access(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); }

bool writeFileSafely(const char* path, const std::vector<iovec>& pieces, std::string& error, FileError& cause,
                     FileSystem& files, const Tick* tick) {
    const Failure failed(error, cause);
    if (*path == '\0') return failed(kCannotWrite, ENOENT, path);
    Target target;
    if (!resolveTarget(path, target, failed)) return false;
    const struct stat& st = target.st;
    if (target.exists) {
        if (S_ISDIR(st.st_mode)) return failed(kCannotWrite, EISDIR, target.path);
        // Neither holds a document, and opening a pipe would wait for a reader.
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return failed(kCannotWrite, ENXIO, target.path);
        // Replacing by rename needs only the directory's permission: a file
        // the caller may not write must not be replaced behind its back.
        errno = 0;
        if (files.access(target.path.c_str(), W_OK) != 0) return failed(kCannotWrite, lastError(), target.path);
        if (!S_ISREG(st.st_mode)) return writeInPlace(files, target.path, pieces, failed);
    }

    const std::string dir = directoryOf(target.path);
    std::string tempPath;
    const int fd = createTemp(files, dir, tempPath);
    if (fd < 0) return failed(kCannotWrite, lastError(), dir);
    if (target.exists) {
        // Best effort: only a privileged caller can hand the file back to its owner.
        [[maybe_unused]] const int chowned = ::fchown(fd, st.st_uid, st.st_gid);
        // A replacement with other permission bits would quietly widen or
        // narrow who may read the document: refuse it instead.
        errno = 0;
        if (files.fchmod(fd, st.st_mode & kPermissionBits) != 0) {
            const int code = lastError();
            files.close(fd);
            files.unlink(tempPath.c_str());
            return failed(kCannotWrite, code, target.path);
        }
    }
    const int code = finish(files, fd, writeAll(files, fd, pieces, tick), false);
    if (code != 0) {
        files.unlink(tempPath.c_str());
        return failed(kShortWrite, code, target.path);
    }
    errno = 0;
    if (files.rename(tempPath.c_str(), target.path.c_str()) != 0) {
        const int renameCode = lastError();
        files.unlink(tempPath.c_str());
        return failed(kCannotWrite, renameCode, target.path);
    }
    syncDirectory(files, dir);
    return true;
}

}  // namespace orvel
