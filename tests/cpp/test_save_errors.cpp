// A failed save says why in the system's terms: the errno of the call that
// failed and the path it concerned, next to the writer's own message; the
// file saved over is left as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "container/writer_output.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

const std::string kSchema = std::string(kMinimalSchema) +
                            "CREATE TABLE ExternalChunk (MainId INTEGER PRIMARY KEY, ExternalID TEXT, Offset INTEGER);";

// createTemp has no system call of its own name: it stands for an open that carries O_CREAT. The
// other enumerators match the call they refuse.
enum class Call { access, createTemp, fchmod, writev, fsync, close, rename };

// The system calls, with one of them failing with the given errno.
class RefusingFiles : public FileSystem {
public:
    RefusingFiles(Call call, int code) : call_(call), code_(code) {}
    int access(const char* path, int mode) override {
        return call_ == Call::access ? fail() : FileSystem::access(path, mode);
    }
    int open(const char* path, int flags, mode_t mode) override {
        // Only an open with O_CREAT is refused, so even in the createTemp case an open without
        // that flag still reaches the real file system.
        return call_ == Call::createTemp && (flags & O_CREAT) ? fail() : FileSystem::open(path, flags, mode);
    }
    int fchmod(int fd, mode_t mode) override { return call_ == Call::fchmod ? fail() : FileSystem::fchmod(fd, mode); }
    ssize_t writev(int fd, const iovec* pieces, int count) override {
        return call_ == Call::writev ? fail() : FileSystem::writev(fd, pieces, count);
    }
    int fsync(int fd) override { return call_ == Call::fsync ? fail() : FileSystem::fsync(fd); }
    int close(int fd) override {
        // The real close runs first, so a reported failure leaks no descriptor. It must also come
        // before fail(), since a later system call could overwrite the errno that fail() sets.
        const int result = FileSystem::close(fd);  // released either way, as on Linux
        return call_ == Call::close ? fail() : result;
    }
    int rename(const char* from, const char* to) override {
        // A refused rename touches neither path: the target keeps its old contents and the
        // temporary file is still there for the writer to remove.
        return call_ == Call::rename ? fail() : FileSystem::rename(from, to);
    }

private:
    // Mimics a failing system call: errno is set and -1 returned, which is the pair a caller
    // checks. The real call is skipped everywhere except in close.
    int fail() {
        errno = code_;
        return -1;
    }
    Call call_;
    int code_;
};

struct Case {
    const char* what;
    Call call;
    int code;
    const char* message;
    bool directory;  // the cause names the directory rather than the file
};

class SaveCause : public ::testing::TestWithParam<Case> {};

// Each case saves over a file that already exists, with one call refused, then checks both the
// reported cause and the state of the disk.
TEST_P(SaveCause, NamesTheFailingCallAndLeavesTheFile) {
    const Case& c = GetParam();
    LoadedWriter d(kSchema, {{"extrnlidA", Bytes(5000, 7)}});
    const Bytes before = readBytes(d.path);
    RefusingFiles files(c.call, c.code);
    EXPECT_EQ(d.writer.save(d.path.c_str(), files), 0);
    EXPECT_EQ(d.writer.error(), c.message);
    EXPECT_EQ(d.writer.fileError().code, c.code);
    // When the temporary file cannot be created the cause is the directory that would hold it; the
    // other cases expect the save's target path.
    EXPECT_EQ(d.writer.fileError().path, c.directory ? d.dir.path().string() : d.path);
    EXPECT_EQ(readBytes(d.path), before);
    // One name in the directory means no temporary file was left behind, including in the cases
    // that fail after it was created, such as fsync or rename.
    EXPECT_EQ(d.dir.names(), std::vector<std::string>{"doc.orvel"});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SaveCause,
    ::testing::Values(Case{"target not writable", Call::access, EACCES, "cannot write file", false},
                      Case{"read-only file system", Call::access, EROFS, "cannot write file", false},
                      Case{"directory not writable", Call::createTemp, EACCES, "cannot write file", true},
                      Case{"no inode left", Call::createTemp, ENOSPC, "cannot write file", true},
                      Case{"permission bits", Call::fchmod, EPERM, "cannot write file", false},
                      Case{"disk full", Call::writev, ENOSPC, "short write", false},
                      Case{"quota", Call::writev, EDQUOT, "short write", false},
                      Case{"flush", Call::fsync, EIO, "short write", false},
                      Case{"close", Call::close, EIO, "short write", false},
                      Case{"rename", Call::rename, EBUSY, "cannot write file", false}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so
        // "read-only file system" becomes "read_only_file_system". The names must also stay unique
        // within the suite.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(SaveCause, OnlyTheLatestSaveCounts) {
    LoadedWriter d(kSchema);
    // The directory "missing" is never created, so a real ENOENT arises without RefusingFiles, and
    // the cause names that directory rather than out.orvel.
    const std::string missing = d.dir.file("missing/out.orvel");
    EXPECT_EQ(d.writer.save(missing.c_str()), 0);
    EXPECT_EQ(d.writer.fileError().code, ENOENT);
    EXPECT_EQ(d.writer.fileError().path, d.dir.file("missing"));
    // A save that works, or fails for a reason of its own, carries no system cause.
    EXPECT_GT(d.writer.save(d.path.c_str()), 0);
    EXPECT_EQ(d.writer.fileError().code, 0);
    // Fails once more so that a system cause is set again; otherwise the checks after clear()
    // would pass even if the last save left an old cause in place.
    EXPECT_EQ(d.writer.save(missing.c_str()), 0);
    d.writer.clear();
    EXPECT_EQ(d.writer.save(d.path.c_str()), 0);
    EXPECT_EQ(d.writer.error(), "not loaded");
    EXPECT_EQ(d.writer.fileError().code, 0);
    EXPECT_EQ(d.writer.fileError().path, "");
}

}  // namespace
}  // namespace orvel::testing
