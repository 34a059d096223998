// A save over an existing document, failed at each system call in turn or
// killed at a random moment, leaves either the old file byte for byte or the
// complete new one; handled failures leave no temporary file behind, and the
// old file's permission bits survive.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/writer_output.hpp"
#include "orvel/validate.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

constexpr mode_t kOddMode = 0640;
constexpr size_t kMaxPieceWrite = 64 * 1024;

// System calls that never write more than 64 KiB at once (so a save takes
// many write steps) and fail exactly one step, counted from 0, when asked.
class FaultyFiles : public FileSystem {
public:
    enum class Fault { error, interrupt };
    FaultyFiles(long failAt, Fault fault) : failAt_(failAt), fault_(fault) {}

    int open(const char* path, int flags, mode_t mode) override { return step() ? fail() : FileSystem::open(path, flags, mode); }
    ssize_t writev(int fd, const iovec* pieces, int count) override {
        if (step()) return fail();
        // Only part of the first piece: callers must resume partial writes.
        iovec first = pieces[0];
        (void)count;
        first.iov_len = std::min(first.iov_len, kMaxPieceWrite);
        return FileSystem::writev(fd, &first, 1);
    }
    int fsync(int fd) override { return step() ? fail() : FileSystem::fsync(fd); }
    int close(int fd) override {
        // A failed close still releases the descriptor, as on Linux.
        if (step()) {
            FileSystem::close(fd);
            return fail();
        }
        return FileSystem::close(fd);
    }
    int fchmod(int fd, mode_t mode) override { return step() ? fail() : FileSystem::fchmod(fd, mode); }
    int rename(const char* from, const char* to) override { return step() ? fail() : FileSystem::rename(from, to); }

    long steps() const { return count_; }

private:
    bool step() { return count_++ == failAt_; }
    int fail() {
        errno = fault_ == Fault::interrupt ? EINTR : EIO;
        return -1;
    }
    long count_ = 0;
    long failAt_;
    Fault fault_;
};

const std::string kSchema = std::string(kMinimalSchema) +
                            "CREATE TABLE ExternalChunk (MainId INTEGER PRIMARY KEY, ExternalID TEXT, Offset INTEGER);";

// A document with a few megabytes of chunk data, saved once cleanly for
// reference: the new file, complete and valid.
struct SaveScene {
    LoadedWriter doc{kSchema, {{"extrnlidA", Bytes(3 << 20, 0x5A)}, {"extrnlidB", Bytes(70000, 0x11)}}};
    Bytes before;
    Bytes after;

    SaveScene() {
        before = readBytes(doc.path);
        EXPECT_EQ(::chmod(doc.path.c_str(), kOddMode), 0);
        const std::string ref = doc.dir.file("ref.orvel");
        EXPECT_GT(doc.writer.save(ref.c_str()), 0) << doc.writer.error();
        after = readBytes(ref);
        EXPECT_NE(after, before);
        std::vector<std::string> problems;
        EXPECT_TRUE(validate(ref.c_str(), problems));
        EXPECT_EQ(problems, std::vector<std::string>{});
        ::unlink(ref.c_str());
    }
    void restore() const {
        writeBytes(doc.path, before);
        ::chmod(doc.path.c_str(), kOddMode);
    }
    mode_t mode() const {
        struct stat st {};
        return ::stat(doc.path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST(CrashSafeSave, EveryFailingSystemCallLeavesTheOldOrTheNewFile) {
    SaveScene scene;
    FaultyFiles clean(-1, FaultyFiles::Fault::error);
    ASSERT_GT(scene.doc.writer.save(scene.doc.path.c_str(), clean), 0);
    ASSERT_EQ(readBytes(scene.doc.path), scene.after);
    const long steps = clean.steps();
    ASSERT_GT(steps, 40);  // open, fchmod, dozens of partial writes, fsync, close, rename, directory sync

    int kept = 0, replaced = 0;
    for (long k = 0; k < steps; ++k) {
        SCOPED_TRACE("failing step " + std::to_string(k));
        scene.restore();
        FaultyFiles files(k, FaultyFiles::Fault::error);
        const int64_t written = scene.doc.writer.save(scene.doc.path.c_str(), files);
        if (written > 0) {
            ++replaced;
            EXPECT_EQ(readBytes(scene.doc.path), scene.after);
        } else {
            ++kept;
            EXPECT_EQ(readBytes(scene.doc.path), scene.before);
            EXPECT_TRUE(scene.doc.writer.error() == "short write" || scene.doc.writer.error() == "cannot write file")
                << scene.doc.writer.error();
        }
        EXPECT_EQ(scene.doc.dir.names(), (std::vector<std::string>{"doc.orvel"}));
        EXPECT_EQ(scene.mode(), kOddMode);
    }
    // Only the best-effort directory flush after the rename may fail without failing the save.
    EXPECT_EQ(replaced, 3);
    EXPECT_EQ(kept, steps - 3);
}

TEST(CrashSafeSave, InterruptedCallsAreRetriedOrReported) {
    SaveScene scene;
    FaultyFiles clean(-1, FaultyFiles::Fault::error);
    ASSERT_GT(scene.doc.writer.save(scene.doc.path.c_str(), clean), 0);
    for (long k = 0; k < clean.steps(); ++k) {
        SCOPED_TRACE("interrupted step " + std::to_string(k));
        scene.restore();
        FaultyFiles files(k, FaultyFiles::Fault::interrupt);
        const Bytes expected = scene.doc.writer.save(scene.doc.path.c_str(), files) > 0 ? scene.after : scene.before;
        EXPECT_EQ(readBytes(scene.doc.path), expected);
        EXPECT_EQ(scene.doc.dir.names(), (std::vector<std::string>{"doc.orvel"}));
        EXPECT_EQ(scene.mode(), kOddMode);
    }
}

// Removes what a killed save left behind and says how many there were.
int removeTemporaries(const TempDir& dir) {
    int n = 0;
    for (const std::string& name : dir.names()) {
        if (name == "doc.orvel") continue;
        EXPECT_EQ(name.rfind(".orvel-save-", 0), 0u) << name;
        ::unlink(dir.file(name).c_str());
        ++n;
    }
    return n;
}

TEST(CrashSafeSave, KillingTheSavingProcessAtRandomMoments) {
    constexpr int kKills = 300;
    SaveScene scene;
    auto runChild = [&]() -> pid_t {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(scene.doc.writer.save(scene.doc.path.c_str()) > 0 ? 0 : 1);
        return child;
    };
    // How long a whole save takes here, fork included, sets the range of kill times.
    scene.restore();
    const auto start = std::chrono::steady_clock::now();
    const pid_t timed = runChild();
    ASSERT_GT(timed, 0);
    int status = 0;
    ::waitpid(timed, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    std::mt19937 random(20261215);
    std::uniform_int_distribution<long> delay(0, long(span.count()) * 5 / 4);
    int old = 0, fresh = 0, midway = 0;
    for (int i = 0; i < kKills; ++i) {
        scene.restore();
        const pid_t child = runChild();
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        const Bytes now = readBytes(scene.doc.path);
        if (now == scene.before) {
            ++old;
        } else {
            ++fresh;
            ASSERT_EQ(now, scene.after) << "kill " << i << " left a file that is neither the old nor the new one";
        }
        EXPECT_EQ(scene.mode(), kOddMode);
        midway += removeTemporaries(scene.doc.dir) > 0 ? 1 : 0;
    }
    // Both outcomes happen, so the kills did land before and after the rename.
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
    std::printf("killed %d saves: %d left the old file (%d of them a partial temporary), %d the new one\n", kKills,
                old, midway, fresh);
}

}  // namespace
}  // namespace orvel::testing
