// OrvelWriter::load: the whole file into the chunk list and a writable,
// resizable in-memory database.
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "container/chunk_tags.hpp"
#include "container/regular_file.hpp"
#include "db/sql.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

using detail::be64;

// The least an edited database may grow to, whatever its starting size.
constexpr sqlite3_int64 kImageGrowthFloor = sqlite3_int64(1) << 30;

// Reads a regular file whole; anything else is refused before a byte is read
// (a directory or device has no meaningful size, and a FIFO would block).
// Empty result with ok=true means a 0-byte file.
bool readWholeFile(const char* path, std::unique_ptr<uint8_t[]>& bytes, uint64_t& size) {
    Descriptor fd;
    struct stat st {};
    if (!openRegularFile(path, fd, st) || st.st_size < 0) return false;
    size = uint64_t(st.st_size);
    bytes = std::make_unique_for_overwrite<uint8_t[]>(size ? size : 1);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd.get(), bytes.get() + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += uint64_t(got);
    }
    return done == size;
}

// End of a chunk whose fixed part is `fixed` bytes followed by `length` more,
// or 0 when that end overflows or lies past the file's end.
uint64_t chunkEnd(uint64_t off, uint64_t fixed, uint64_t length, uint64_t fileSize) {
    uint64_t end = 0;
    if (!detail::addU64(off, fixed, end) || !detail::addU64(end, length, end) || end > fileSize) return 0;
    return end;
}

}  // namespace

bool OrvelWriter::load(const char* path) {
    clear();
    try {
        std::unique_ptr<uint8_t[]> file;
        uint64_t n = 0;
        if (path == nullptr || !readWholeFile(path, file, n)) {
            error_ = "cannot read file";
            return false;
        }
        return loadFromMemory(file.get(), n);
    } catch (const std::bad_alloc&) {
        error_ = "out of memory";
        return false;
    }
}

bool OrvelWriter::loadFromMemory(const uint8_t* p, uint64_t n) {
    clear();
    try {
        if (p == nullptr) n = 0;
        if (n < kMinContainerSize || std::memcmp(p, kSignature, 8) != 0) {
            error_ = "not a .orvel file";
            return false;
        }
        const uint64_t headerLength = be64(p + kHeaderLengthOffset);
        headerLength_ = int64_t(headerLength);
        if (be64(p + kSizeFieldOffset) != n) error_ = "warning: header size mismatch";

        const uint8_t* image = nullptr;
        uint64_t imageSize = 0;
        uint64_t off = headerLength;
        while (off <= n && n - off >= kChunkHeadSize) {
            const uint8_t* tag = p + off;
            const uint64_t length = be64(p + off + 8);
            uint64_t end = 0;
            if (std::memcmp(tag, kTagHead, 8) == 0) {
                end = chunkEnd(off, kChunkHeadSize, length, n);
                if (end == 0) {
                    error_ = "damaged file: head chunk extends past the end";
                    return false;
                }
                headPayload_.assign(p + off + kChunkHeadSize, p + end);
            } else if (std::memcmp(tag, kTagExta, 8) == 0) {
                if (n - off < kExtaFixedSize) {
                    error_ = "damaged file: external chunk header truncated";
                    return false;
                }
                end = chunkEnd(off, kExtaFixedSize, be64(p + off + kExtaDataLengthOffset), n);
                if (end == 0) {
                    error_ = "damaged file: external chunk extends past the end";
                    return false;
                }
                ChunkEntry entry;
                entry.id.assign(reinterpret_cast<const char*>(p + off + kExtaIdOffset), kExternalIdLength);
                entry.data.assign(p + off + kExtaFixedSize, p + end);
                chunks_.push_back(std::move(entry));
            } else if (std::memcmp(tag, kTagSqli, 8) == 0) {
                end = chunkEnd(off, kChunkHeadSize, length, n);
                if (end == 0) {
                    error_ = "damaged file: database chunk extends past the end";
                    return false;
                }
                image = p + off + kChunkHeadSize;
                imageSize = length;
            } else if (std::memcmp(tag, kTagFoot, 8) == 0) {
                footerLength_ = int64_t(length);
                break;
            } else {
                error_ = "unknown chunk";
                return false;
            }
            off = end;
        }
        if (image == nullptr || imageSize == 0) {
            error_ = "no CHNKSQLi chunk";
            return false;
        }

        sqlite3* db = nullptr;
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
            if (db != nullptr) sqlite3_close_v2(db);
            error_ = "sqlite3_open failed";
            return false;
        }
        if (!sql::hardenConnection(db)) {
            sqlite3_close_v2(db);
            error_ = "out of memory";
            return false;
        }
        auto* copy = static_cast<uint8_t*>(sqlite3_malloc64(imageSize));
        if (copy == nullptr) {
            sqlite3_close_v2(db);
            error_ = "out of memory";
            return false;
        }
        std::memcpy(copy, image, size_t(imageSize));
        // From here the database owns the copy, also when deserialising fails.
        if (sqlite3_deserialize(db, "main", copy, sqlite3_int64(imageSize), sqlite3_int64(imageSize),
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
            error_ = "sqlite3_deserialize failed: " + sql::errmsg(db);
            sqlite3_close_v2(db);
            return false;
        }
        // Edits grow the image in memory; a crafted document must not make it
        // grow without bound.
        sqlite3_int64 sizeLimit = std::max<sqlite3_int64>(4 * sqlite3_int64(imageSize), kImageGrowthFloor);
        sqlite3_file_control(db, "main", SQLITE_FCNTL_SIZE_LIMIT, &sizeLimit);
        db_ = db;
        return true;
    } catch (const std::bad_alloc&) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
        error_ = "out of memory";
        return false;
    }
}

}  // namespace orvel
