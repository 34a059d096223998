// OrvelWriter::load: the whole file into the chunk list and a writable,
// resizable in-memory database.
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <memory>
#include <new>

#include "container/chunk_codec.hpp"
#include "container/regular_file.hpp"
#include "db/sql.hpp"
#include "orvel/limits.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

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

}  // namespace

bool OrvelWriter::load(const char* path) {
    clear();
    try {
        std::unique_ptr<uint8_t[]> file;
        uint64_t n = 0;
        if (path == nullptr || !readWholeFile(path, file, n)) {
            error_.set(ErrorCode::fileAccess, "cannot read file");
            return false;
        }
        return loadFromMemory(file.get(), n);
    } catch (const std::bad_alloc&) {
        error_.set(ErrorCode::outOfMemory, "out of memory");
        return false;
    }
}

bool OrvelWriter::loadFromMemory(const uint8_t* p, uint64_t n) {
    clear();
    try {
        if (p == nullptr) n = 0;
        // The same walk as the reader's, except that every payload is copied
        // and so must lie within the file.
        container::ChunkWalk walk(std::span<const uint8_t>(p, size_t(n)), container::Payloads::all);
        if (!walk.start()) {
            error_.set(ErrorCode::notADocument, container::damageMessage(walk.error()));
            return false;
        }
        headerLength_ = int64_t(walk.headerLength());
        if (walk.sizeField() != n) {
            // Not a failure: the save writes the true size. The error text
            // says so as it always has; warnings() keeps it apart.
            error_.set(ErrorCode::none, "warning: header size mismatch");
            warnings_.push_back("header size mismatch: the header gives " + std::to_string(walk.sizeField()) +
                                " bytes, the file has " + std::to_string(n));
        }

        const uint8_t* image = nullptr;
        uint64_t imageSize = 0;
        container::Chunk chunk;
        while (walk.next(chunk)) {
            const uint8_t* data = p + chunk.dataOffset;
            switch (chunk.kind) {
                case container::ChunkKind::head:
                    headPayload_.assign(data, data + chunk.dataLength);  // a later head replaces an earlier one
                    break;
                case container::ChunkKind::external: {
                    ChunkEntry entry;
                    entry.id.assign(chunk.id);
                    entry.data.assign(data, data + chunk.dataLength);
                    chunks_.push_back(std::move(entry));
                    break;
                }
                case container::ChunkKind::database:
                    image = data;
                    imageSize = chunk.dataLength;
                    break;
                case container::ChunkKind::foot:
                    footerLength_ = int64_t(chunk.dataLength);
                    break;
            }
        }
        if (walk.error() != container::WalkError::none) {
            error_.set(ErrorCode::notADocument, container::damageMessage(walk.error()));
            return false;
        }
        if (image == nullptr || imageSize == 0) {
            error_.set(ErrorCode::notADocument, container::kNoDatabaseChunk);
            return false;
        }

        detail::DbHandle db;
        if (sqlite3_open(":memory:", db.slot()) != SQLITE_OK) {
            error_.set(ErrorCode::database, "sqlite3_open failed");
            return false;
        }
        if (!sql::hardenConnection(db)) {
            error_.set(ErrorCode::outOfMemory, "out of memory");
            return false;
        }
        auto* copy = static_cast<uint8_t*>(sqlite3_malloc64(imageSize));
        if (copy == nullptr) {
            error_.set(ErrorCode::outOfMemory, "out of memory");
            return false;
        }
        std::memcpy(copy, image, size_t(imageSize));
        // From here the database owns the copy, also when deserialising fails.
        if (sqlite3_deserialize(db, "main", copy, sqlite3_int64(imageSize), sqlite3_int64(imageSize),
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
            error_.set(ErrorCode::database, "sqlite3_deserialize failed: " + sql::errmsg(db));
            return false;
        }
        // Edits grow the image in memory; a crafted document must not make it
        // grow without bound.
        sqlite3_int64 sizeLimit =
            std::max<sqlite3_int64>(kDatabaseGrowthFactor * sqlite3_int64(imageSize), kDatabaseGrowthFloor);
        sqlite3_file_control(db, "main", SQLITE_FCNTL_SIZE_LIMIT, &sizeLimit);
        db_ = std::move(db);
        return true;
    } catch (const std::bad_alloc&) {
        db_.reset();
        error_.set(ErrorCode::outOfMemory, "out of memory");
        return false;
    }
}

}  // namespace orvel
