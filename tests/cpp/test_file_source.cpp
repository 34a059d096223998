// Reading a document through its file descriptor: positioned reads that fail
// instead of faulting, and the identity check that refuses a file changed
// since load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "container/regular_file.hpp"
#include "test_pixels_support.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

constexpr int64_t kLayer = 2;
// The blocks are stored under this id and the layer refers to it. The tests pass it again to
// readBlock and attribute.
constexpr int64_t kOff = 50;

// A 512x256 document whose one layer has two blocks of pixels.
Bytes twoBlockDocument(uint8_t red) {
    // Two columns across 512 pixels make blocks 256 wide: index 0 covers x 0 to 255 and index 1
    // covers x 256 to 511. Their second and third channels differ, so a pixel shows which block it
    // came from.
    px::Doc doc(512, 256);
    px::Attr a;
    a.width = 512;
    a.cols = 2;
    doc.blocks(kOff, kLayer, a,
               {px::record({.index = 0, .raw = px::solid(red, 2, 3, 255)}),
                px::record({.index = 1, .raw = px::solid(red, 5, 6, 255)})});
    doc.layer(kLayer, kOff);
    return doc.bytes();
}

void setModified(const std::string& path, int64_t seconds) {
    // UTIME_OMIT leaves the access time alone, so only the modification time is set.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every change a file can undergo after load, and whether the document must
// then refuse to read it.
struct Change {
    const char* what;
    // Gets the directory, the document's path and the bytes first written there. An ASSERT that
    // fails inside it leaves only this function, and the calling loop goes on.
    std::function<void(const TempDir&, const std::string&, const Bytes&)> apply;
    bool refused;
};

// Entries marked true alter the very file that the open descriptor refers to. Rename and unlink
// only change which name leads to it: its contents stay readable until the descriptor is closed,
// even with no name left.
const Change kChanges[] = {
    {"truncated to 0", [](auto&, const std::string& p, auto&) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, true},
    {"truncated to half",
     [](auto&, const std::string& p, const Bytes& b) { ASSERT_EQ(::truncate(p.c_str(), off_t(b.size() / 2)), 0); },
     true},
    {"grown by a byte",
     [](auto&, const std::string& p, const Bytes& b) { ASSERT_EQ(::truncate(p.c_str(), off_t(b.size() + 1)), 0); },
     true},
    {"rewritten in place, same size",
     [](auto&, const std::string& p, auto&) {
         const Bytes other = twoBlockDocument(200);
         // Opening without O_TRUNC and writing from offset 0 keeps the same file behind the path,
         // so an already open descriptor sees the new bytes.
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
         ::close(fd);
         setModified(p, 1000000);  // whatever the clock's granularity
     },
     true},
    {"only its modification time changed", [](auto&, const std::string& p, auto&) { setModified(p, 2000000); },
     true},
    {"replaced by rename",
     [](const TempDir& dir, const std::string& p, auto&) {
         // The new document is built under another name and then moved over the path, so the old
         // file is never written to.
         writeBytes(dir.file("new.orvel"), twoBlockDocument(200));
         ASSERT_EQ(std::rename(dir.file("new.orvel").c_str(), p.c_str()), 0);
     },
     false},
    {"unlinked", [](auto&, const std::string& p, auto&) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false},
};

TEST(FileSource, ReadsByPositionAndNeverAddressesTheFile) {
    TempDir dir;
    const std::string path = dir.file("bytes");
    writeBytes(path, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    const auto source = FileSource::open(path.c_str());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->size(), 8);
    // A null data pointer tells callers that there is no memory to address, so the bytes must be
    // fetched with read.
    EXPECT_EQ(source->data(), nullptr);
    uint8_t out[4] = {};
    // Bytes 5 to 7 hold 6, 7 and 8. The range ends exactly at size 8, which is still allowed.
    EXPECT_EQ(source->read(5, out, 3), 3);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[2], 8);
    // Ranges outside the 8 bytes give 0, not a partial count: 6 plus 3 ends at 9, and 9 lies past
    // the end even for length 0. In the last two pairs position plus length overflows int64_t, so
    // a bounds check must not simply add them.
    for (const auto& [position, length] : {std::pair<int64_t, int64_t>{6, 3}, {-1, 2}, {9, 0}, {0, -1},
                                           {INT64_MAX, 1}, {1, INT64_MAX}})
        EXPECT_EQ(source->read(position, out, length), 0) << position << " " << length;
    // Cut short after open: the read fails, the process lives.
    ASSERT_EQ(::truncate(path.c_str(), 4), 0);
    // Bytes 2 to 5 were inside the size at open, but only 2 and 3 remain. The read gives 0 instead
    // of a short count of 2, while the next one fits in the 4 bytes left.
    EXPECT_EQ(source->read(2, out, 4), 0);
    EXPECT_EQ(source->read(0, out, 4), 4);
    EXPECT_FALSE(source->unchanged());
}

TEST(FileSource, RefusesWhatIsNotANonEmptyRegularFile) {
    TempDir dir;
    writeBytes(dir.file("empty"), Bytes{});
    // A plain blocking open of a fifo for reading waits until a writer appears. None does here, so
    // the open must not block or the test would hang.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir.file("missing"), dir.file("empty"), dir.path().string(), dir.file("fifo"),
                                    std::string("/dev/null")})
        EXPECT_FALSE(FileSource::open(path.c_str())) << path;
    Descriptor fd;
    struct stat st {};
    EXPECT_FALSE(openRegularFile(dir.file("fifo").c_str(), fd, st));
    // After a refusal the caller's descriptor holds nothing.
    EXPECT_EQ(fd.get(), -1);
    EXPECT_FALSE(openRegularFile(nullptr, fd, st));
    // A regular file is read in blocking mode and not handed to children.
    ASSERT_TRUE(openRegularFile(dir.file("empty").c_str(), fd, st));
    // The file opened here is empty, and FileSource::open refused that same path above. Refusing
    // empty files is therefore not part of openRegularFile.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FileSource, IdentityFollowsTheDescriptorNotThePath) {
    // Each change gets its own directory and a fresh document, so no case sees the damage of
    // another.
    for (const Change& change : kChanges) {
        TempDir dir;
        const std::string path = dir.file("doc.orvel");
        const Bytes bytes = twoBlockDocument(10);
        writeBytes(path, bytes);
        const auto source = FileSource::open(path.c_str());
        ASSERT_TRUE(source);
        EXPECT_TRUE(source->unchanged());
        change.apply(dir, path, bytes);
        EXPECT_EQ(source->unchanged(), !change.refused) << change.what;
    }
}

TEST(FileChanged, EveryReadRefusesAChangedFileAndKeepsServingAReplacedOne) {
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.what);
        TempDir dir;
        const std::string path = dir.file("doc.orvel");
        const Bytes bytes = twoBlockDocument(10);
        writeBytes(path, bytes);
        OrvelFile f;
        ASSERT_TRUE(f.load(path.c_str())) << f.error();
        Image before;
        ASSERT_TRUE(f.layerImage(0, ImageMode::image, before));
        // Column 300 lies in the second block, which gives the 5 and 6. The 10 is the red value of
        // the loaded document, against 200 in the rewritten and replacing ones.
        EXPECT_EQ(px::at(before.pixels, 512, 300, 9), (std::vector<int>{10, 5, 6, 255}));
        std::string report = "untouched";
        ASSERT_TRUE(f.checkAll(&report));

        change.apply(dir, path, bytes);
        Image image, merged, region;
        Block block;
        // Reset after the successful check above, so that any write to the report during a refused
        // check shows up.
        report = "untouched";
        const bool read = f.layerImage(0, ImageMode::image, image);
        EXPECT_EQ(read, !change.refused);
        EXPECT_EQ(f.readBlock(kOff, 1, block), !change.refused);
        // The region spans x 250 to 269 and so crosses the block border at 256, which takes pixels
        // from both blocks.
        EXPECT_EQ(f.layerRegion(0, Rect{250, 0, 20, 20}, ImageMode::masked, region), !change.refused);
        EXPECT_EQ(f.mergedImage(merged), !change.refused);
        EXPECT_EQ(f.checkAll(&report), !change.refused);
        EXPECT_EQ(f.changedOnDisk(), change.refused);
        if (change.refused) {
            EXPECT_EQ(f.error(), kChangedOnDiskMessage);
            EXPECT_EQ(report, "untouched");
            EXPECT_TRUE(image.pixels.empty());
        } else {
            // In the rename case the path now leads to a document with red 200. Equal pixels prove
            // that reads still go through the descriptor opened at load.
            EXPECT_EQ(image.pixels, before.pixels);  // still the loaded document
            EXPECT_EQ(px::at(merged.pixels, 512, 300, 9), (std::vector<int>{10, 5, 6, 255}));
        }
        // Metadata comes from the private copy of the database either way.
        ASSERT_EQ(f.layers().size(), 1u);
        ASSERT_NE(f.attribute(kOff), nullptr);
        // A reload reads the file as it is now and clears the mark.
        if (change.refused && change.what == std::string("rewritten in place, same size")) {
            ASSERT_TRUE(f.load(path.c_str()));
            EXPECT_FALSE(f.changedOnDisk());
            ASSERT_TRUE(f.layerImage(0, ImageMode::image, image));
            // Red 200 shows that the reload took the new contents and kept no pixels from the
            // first load.
            EXPECT_EQ(px::at(image.pixels, 512, 300, 9), (std::vector<int>{200, 5, 6, 255}));
        }
    }
}

TEST(FileChanged, AShortReadWithinTheLoadedSizeMarksTheDocumentChanged) {
    TempDir dir;
    const std::string path = dir.file("doc.orvel");
    const Bytes bytes = twoBlockDocument(10);
    writeBytes(path, bytes);
    OrvelFile f;
    ASSERT_TRUE(f.load(path.c_str()));
    uint8_t out[16];
    EXPECT_FALSE(f.readBytes(int64_t(bytes.size()) - 8, out, 16));  // past the loaded size: damage, not a change
    EXPECT_FALSE(f.changedOnDisk());
    ASSERT_EQ(::truncate(path.c_str(), off_t(bytes.size() - 4)), 0);
    // The last 16 bytes lie within the size seen at load, but 4 of them are now cut off. This read
    // alone must set the mark, since no other call has looked at the file since the cut.
    EXPECT_FALSE(f.readBytes(int64_t(bytes.size()) - 16, out, 16));
    EXPECT_TRUE(f.changedOnDisk());
    EXPECT_EQ(f.error(), kChangedOnDiskMessage);
}

TEST(FileChanged, ADocumentFromMemoryHasNoFileToCheck) {
    const Bytes bytes = twoBlockDocument(10);
    OrvelFile f;
    ASSERT_TRUE(f.loadFromMemory(bytes.data(), int64_t(bytes.size())));
    // The source points at the caller's own buffer and not at a copy, so bytes must outlive f.
    EXPECT_EQ(f.source()->data(), bytes.data());
    // With no file behind the document, the check passes and reads go ahead.
    EXPECT_TRUE(f.stillLoadedFile());
    Image image;
    EXPECT_TRUE(f.layerImage(0, ImageMode::image, image));
    EXPECT_FALSE(f.changedOnDisk());
}

}  // namespace
}  // namespace orvel::testing
