// OrvelWriter::save: new chunk offsets, the ExternalChunk table brought in
// line with the chunk list, and the container written crash-safely.
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>

#include "container/chunk_codec.hpp"
#include "container/writer_output.hpp"
#include "db/fields.hpp"
#include "db/sql.hpp"
#include "edit/document_index.hpp"
#include "edit/operation.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

constexpr size_t kRowCountMessageSize = 128;

iovec piece(const void* data, size_t size) { return iovec{const_cast<void*>(data), size}; }

// The database image; owned only when the engine had to make a copy.
struct SerializedImage {
    const uint8_t* data = nullptr;
    sqlite3_int64 size = 0;
    uint8_t* owned = nullptr;
    ~SerializedImage() { sqlite3_free(owned); }
};

bool serializeMain(sqlite3* db, SerializedImage& image) {
    // An in-memory database is one contiguous buffer: write it without a copy.
    image.data = sqlite3_serialize(db, "main", &image.size, SQLITE_SERIALIZE_NOCOPY);
    if (image.data != nullptr) return true;
    image.owned = sqlite3_serialize(db, "main", &image.size, 0);
    image.data = image.owned;
    return image.data != nullptr;
}

}  // namespace

int64_t OrvelWriter::save(const char* path) {
    FileSystem files;
    return save(path, files);
}

int64_t OrvelWriter::save(const char* path, const Work& work) {
    FileSystem files;
    return save(path, files, work);
}

int64_t OrvelWriter::save(const char* path, FileSystem& files, const Work& work) {
    fileError_ = {};
    if (db_ == nullptr) {
        error_.set(ErrorCode::notLoaded, "not loaded");
        return 0;
    }
    compactChunks();
    // The output always has a 24-byte header and 40-byte ids; a document that
    // would not fit that layout is refused before anything changes.
    bool layoutOk = headerLength_ == int64_t(kWrittenHeaderLength);
    for (const ChunkEntry& c : chunks_) layoutOk = layoutOk && c.id.size() == kExternalIdLength;
    if (!layoutOk) {
        error_.set(ErrorCode::internal, "internal: binary section size mismatch");
        return 0;
    }

    std::vector<uint64_t> offsets(chunks_.size());
    uint64_t pos = kWrittenHeaderLength + kChunkHeadSize + headPayload_.size();
    for (size_t i = 0; i < chunks_.size(); ++i) {
        offsets[i] = pos;
        if (!detail::addU64(pos, kExtaFixedSize + chunks_[i].data.size(), pos)) {
            error_.set(ErrorCode::internal, "internal: binary section size mismatch");
            return 0;
        }
    }
    const uint64_t sqliOffset = pos;

    Operation op(*this);
    if (!syncExternalChunkTable(offsets)) return 0;
    if (index_)
        for (const ChunkEntry& c : chunks_) index_->recorded(c.id);
    sql::Failures failures;
    const int64_t rows = db::fieldOf(db_, db::Field::externalChunkRows, &failures);
    if (failures.any()) {
        error_.set(ErrorCode::database, failures.message());
        return 0;
    }
    if (rows < 0 || uint64_t(rows) != chunks_.size()) {
        char message[kRowCountMessageSize];
        std::snprintf(message, sizeof message, "ExternalChunk rows %lld != chunks %zu", static_cast<long long>(rows),
                      chunks_.size());
        error_.set(ErrorCode::internal, message);
        return 0;
    }

    SerializedImage image;
    if (!serializeMain(db_, image)) {
        error_.set(ErrorCode::database, "sqlite3_serialize failed");
        return 0;
    }

    std::vector<uint8_t> head = headPayload_;
    container::putDatabaseOffset(head, sqliOffset);

    // Fixed fields of every chunk, in one buffer that does not move while the
    // pieces point into it; chunk data is written from where it lies.
    uint8_t fileHeader[kFileHeaderSize];
    uint8_t headHead[kChunkHeadSize];
    uint8_t sqliHead[kChunkHeadSize];
    uint8_t footer[kChunkHeadSize];
    std::vector<uint8_t> extaHeads(chunks_.size() * kExtaFixedSize);
    std::vector<iovec> pieces;
    pieces.reserve(2 * chunks_.size() + 6);

    container::putChunkHead(headHead, kTagHead, head.size());
    pieces.push_back(piece(fileHeader, sizeof fileHeader));
    pieces.push_back(piece(headHead, sizeof headHead));
    pieces.push_back(piece(head.data(), head.size()));
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const ChunkEntry& c = chunks_[i];
        uint8_t* h = extaHeads.data() + i * kExtaFixedSize;
        container::putExternalHead(h, c.id, c.data.size());
        pieces.push_back(piece(h, kExtaFixedSize));
        pieces.push_back(piece(c.data.data(), c.data.size()));
    }
    container::putChunkHead(sqliHead, kTagSqli, uint64_t(image.size));
    pieces.push_back(piece(sqliHead, sizeof sqliHead));
    pieces.push_back(piece(image.data, size_t(image.size)));
    // The footer never carries a payload, so its length is always 0: a source
    // footer that claimed bytes would otherwise make the output claim bytes
    // that are not there.
    container::putChunkHead(footer, kTagFoot, 0);
    pieces.push_back(piece(footer, sizeof footer));

    uint64_t total = 0;
    if (!detail::addU64(sqliOffset, kChunkHeadSize + uint64_t(image.size) + kChunkHeadSize, total)) {
        error_.set(ErrorCode::internal, "internal: binary section size mismatch");
        return 0;
    }
    container::putFileHeader(fileHeader, total);

    const auto* tick = work.tick ? &work.tick : nullptr;
    if (path == nullptr ||
        !writeFileSafely(path, pieces, error_.textFor(ErrorCode::fileAccess), fileError_, files, tick)) {
        if (path == nullptr) error_.set(ErrorCode::fileAccess, "cannot write file");
        if (tick != nullptr && fileError_.code == ECANCELED) throw Cancelled();
        return 0;
    }
    return int64_t(total);
}

}  // namespace orvel
