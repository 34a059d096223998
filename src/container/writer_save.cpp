// OrvelWriter::save: new chunk offsets, the ExternalChunk table brought in
// line with the chunk list, and the container written crash-safely.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "container/chunk_tags.hpp"
#include "container/writer_output.hpp"
#include "db/sql.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

using detail::putBe64;

constexpr size_t kRowCountMessageSize = 128;

void putTag(uint8_t* p, const char* tag) { std::memcpy(p, tag, 8); }

iovec piece(const void* data, size_t size) { return iovec{const_cast<void*>(data), size}; }

// Runs a fixed statement; on failure leaves the database's message in error.
bool exec(sqlite3* db, const char* text, std::string& error) {
    if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sql::errmsg(db);
    return false;
}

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

// Updates the rows of ids already recorded, inserts the others and deletes
// rows of ids no longer in the list, all in one transaction. A statement that
// cannot be prepared or does not complete rolls everything back.
bool OrvelWriter::syncExternalChunkTable(const std::vector<uint64_t>& offsets) {
    std::set<std::string> recorded;
    {
        sql::Stmt s(db_, "SELECT ExternalID FROM ExternalChunk");
        while (s.row()) recorded.emplace(s.text(0));
    }
    if (!exec(db_, "BEGIN", error_)) return false;
    auto fail = [&] {
        error_ = sql::errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    std::set<std::string> kept;
    std::unique_ptr<sql::Stmt> update, insert;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const std::string& id = chunks_[i].id;
        kept.insert(id);
        const bool known = recorded.count(id) != 0;
        auto& stmt = known ? update : insert;
        if (!stmt) {
            stmt = std::make_unique<sql::Stmt>(db_, known ? "UPDATE ExternalChunk SET Offset=? WHERE ExternalID=?"
                                                          : "INSERT INTO ExternalChunk (Offset, ExternalID) VALUES (?, ?)");
        }
        if (!stmt->ok()) return fail();
        stmt->reset();
        stmt->bind(1, int64_t(offsets[i])).bindText(2, id);
        if (!stmt->done()) return fail();
    }
    sql::Stmt remove(db_, "DELETE FROM ExternalChunk WHERE ExternalID=?");
    if (remove.ok()) {
        for (const std::string& id : recorded) {  // std::set: ascending byte order
            if (kept.count(id)) continue;
            remove.reset();
            remove.bindText(1, id);
            if (!remove.done()) return fail();
        }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
    return true;
}

int64_t OrvelWriter::save(const char* path) {
    FileSystem files;
    return save(path, files);
}

int64_t OrvelWriter::save(const char* path, FileSystem& files) {
    fileError_ = {};
    if (db_ == nullptr) {
        error_ = "not loaded";
        return 0;
    }
    // The output always has a 24-byte header and 40-byte ids; a document that
    // would not fit that layout is refused before anything changes.
    bool layoutOk = headerLength_ == int64_t(kWrittenHeaderLength);
    for (const ChunkEntry& c : chunks_) layoutOk = layoutOk && c.id.size() == kExternalIdLength;
    if (!layoutOk) {
        error_ = "internal: binary section size mismatch";
        return 0;
    }

    std::vector<uint64_t> offsets(chunks_.size());
    uint64_t pos = kWrittenHeaderLength + kChunkHeadSize + headPayload_.size();
    for (size_t i = 0; i < chunks_.size(); ++i) {
        offsets[i] = pos;
        if (!detail::addU64(pos, kExtaFixedSize + chunks_[i].data.size(), pos)) {
            error_ = "internal: binary section size mismatch";
            return 0;
        }
    }
    const uint64_t sqliOffset = pos;

    if (!syncExternalChunkTable(offsets)) return 0;
    const int64_t rows = sql::scalar(db_, "SELECT COUNT(*) FROM ExternalChunk");
    if (rows < 0 || uint64_t(rows) != chunks_.size()) {
        char message[kRowCountMessageSize];
        std::snprintf(message, sizeof message, "ExternalChunk rows %lld != chunks %zu", static_cast<long long>(rows),
                      chunks_.size());
        error_ = message;
        return 0;
    }

    SerializedImage image;
    if (!serializeMain(db_, image)) {
        error_ = "sqlite3_serialize failed";
        return 0;
    }

    std::vector<uint8_t> head = headPayload_;
    if (head.size() >= kHeadSqliOffsetField + 8) putBe64(head.data() + kHeadSqliOffsetField, sqliOffset);

    // Fixed fields of every chunk, in one buffer that does not move while the
    // pieces point into it; chunk data is written from where it lies.
    uint8_t fileHeader[kWrittenHeaderLength];
    uint8_t headHead[kChunkHeadSize];
    uint8_t sqliHead[kChunkHeadSize];
    uint8_t footer[kChunkHeadSize];
    std::vector<uint8_t> extaHeads(chunks_.size() * kExtaFixedSize);
    std::vector<iovec> pieces;
    pieces.reserve(2 * chunks_.size() + 6);

    putTag(headHead, kTagHead);
    putBe64(headHead + 8, head.size());
    pieces.push_back(piece(fileHeader, sizeof fileHeader));
    pieces.push_back(piece(headHead, sizeof headHead));
    pieces.push_back(piece(head.data(), head.size()));
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const ChunkEntry& c = chunks_[i];
        uint8_t* h = extaHeads.data() + i * kExtaFixedSize;
        putTag(h, kTagExta);
        putBe64(h + 8, c.data.size() + kExtaPayloadOverhead);
        putBe64(h + kExtaIdLengthOffset, kExternalIdLength);
        std::memcpy(h + kExtaIdOffset, c.id.data(), kExternalIdLength);
        putBe64(h + kExtaDataLengthOffset, c.data.size());
        pieces.push_back(piece(h, kExtaFixedSize));
        pieces.push_back(piece(c.data.data(), c.data.size()));
    }
    putTag(sqliHead, kTagSqli);
    putBe64(sqliHead + 8, uint64_t(image.size));
    pieces.push_back(piece(sqliHead, sizeof sqliHead));
    pieces.push_back(piece(image.data, size_t(image.size)));
    // The footer never carries a payload, so its length is always 0: a source
    // footer that claimed bytes would otherwise make the output claim bytes
    // that are not there.
    putTag(footer, kTagFoot);
    putBe64(footer + 8, 0);
    pieces.push_back(piece(footer, sizeof footer));

    uint64_t total = 0;
    if (!detail::addU64(sqliOffset, kChunkHeadSize + uint64_t(image.size) + kChunkHeadSize, total)) {
        error_ = "internal: binary section size mismatch";
        return 0;
    }
    std::memcpy(fileHeader, kSignature, 8);
    putBe64(fileHeader + kSizeFieldOffset, total);
    putBe64(fileHeader + kHeaderLengthOffset, kWrittenHeaderLength);

    if (path == nullptr || !writeFileSafely(path, pieces, error_, fileError_, files)) {
        if (path == nullptr) error_ = "cannot write file";
        return 0;
    }
    return int64_t(total);
}

}  // namespace orvel
