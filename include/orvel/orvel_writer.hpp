// The write side: a whole document held in memory as a chunk list plus a
// live writable database, edited and saved back.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvel/attribute.hpp"
#include "orvel/detail/db_handle.hpp"
#include "orvel/error.hpp"
#include "orvel/mipmap.hpp"
#include "orvel/threads.hpp"
#include "orvel/types.hpp"

struct sqlite3;

namespace orvel {

namespace edit {
class DocumentIndex;
}

class FileSystem;  // the system calls a save makes; replaceable in tests

struct ChunkEntry {
    std::string id;              // 40 bytes in every valid file
    std::vector<uint8_t> data;   // block records and trailers
};

// The system's side of the latest failed save: the errno of the call that
// failed and the path it concerned. Code 0 when the save failed for a reason
// of its own (not loaded, the database, the layout) or succeeded.
struct FileError {
    int code = 0;
    std::string path;
};

// Attributes for setLayerAttr; a null name or negative value leaves the column alone.
struct LayerAttr {
    const char* name = nullptr;
    int64_t opacity = -1;
    int64_t visible = -1;
    int64_t composite = -1;
    int64_t clipping = -1;
    int64_t folder = -1;
};

class OrvelWriter {
public:
    OrvelWriter();
    ~OrvelWriter();
    OrvelWriter(const OrvelWriter&) = delete;
    OrvelWriter& operator=(const OrvelWriter&) = delete;

    // ---- container ----
    // Reads the whole file into the chunk list and a writable database; never
    // reads outside the file and rejects lengths that point past its end.
    bool load(const char* path);
    // The same from bytes in memory; they are copied, so the caller's buffer
    // need not outlive the call.
    bool loadFromMemory(const uint8_t* data, uint64_t size);
    // Writes the document (crash-safe: temporary file, flush, rename); the
    // byte count, 0 on failure.
    int64_t save(const char* path);
    // The same, reporting the bytes written through work.tick between slices
    // of the write; a stop from it removes the temporary file, leaves path as
    // it was and throws Cancelled.
    int64_t save(const char* path, const Work& work);
    // The same through the given file system calls.
    int64_t save(const char* path, FileSystem& files, const Work& work = Work{});
    void clear();
    void setExternalIdSeed(uint64_t seed);
    // A fresh "extrnlid" + 32 hex digit id that no chunk, Offscreen.BlockData
    // or ExternalChunk row of the document uses yet.
    std::string newExternalId();
    // Gives the chunk with this id the data (moved in), appending one when
    // none exists; later duplicates of the id are dropped.
    void replaceExternal(const std::string& id, std::vector<uint8_t>&& data);
    void removeExternal(const std::string& id);
    // True when the chunk list, Offscreen.BlockData or ExternalChunk uses id.
    bool externalIdInUse(const std::string& id);

    const std::string& error() const { return error_.text(); }
    // The kind of the failure error() describes.
    ErrorCode errorCode() const { return error_.code(); }
    // What the last load found odd but could read: kept apart from error(),
    // which only holds the last of them as the load warning.
    const std::vector<std::string>& warnings() const { return warnings_; }
    const FileError& fileError() const { return fileError_; }
    sqlite3* db() const { return db_; }
    const std::vector<ChunkEntry>& chunks() const {
        compactChunks();
        return chunks_;
    }
    const std::vector<uint8_t>& headPayload() const { return headPayload_; }
    int64_t headerLength() const { return headerLength_; }
    int64_t footerLength() const { return footerLength_; }

    // ---- rows ----
    int64_t nextId(const char* table);
    bool copyRow(const char* table, const char* keyColumn, int64_t keyValue,
                 const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blobs,
                 const std::vector<std::pair<std::string, std::string>>& texts,
                 const std::vector<std::pair<std::string, int64_t>>& integers,
                 const std::vector<std::string>& nulls);

    // ---- layer edits ----
    // Pixels are width * height * 4 bytes, rows top to bottom, in the given
    // order (R, G, B, A unless said otherwise); they are read during the call
    // only and never changed.
    bool setLayerAttr(int64_t layerId, const LayerAttr& attr);
    bool topOffscreenOf(int64_t layerId, int64_t& offscreenId, std::vector<uint8_t>& attributeBytes,
                        OffscreenAttr& attr);
    // Blocks are compressed by up to work.threads threads (orvel/threads.hpp).
    bool setPixels(int64_t layerId, const uint8_t* pixels, uint32_t width, uint32_t height,
                   PixelOrder order = PixelOrder::rgba, const Work& work = Work{});
    bool dropThumbnail(int64_t layerId);
    int64_t addLayer(int64_t templateId, const char* name, const uint8_t* pixels, uint32_t width,
                     uint32_t height, int64_t after, int64_t parent, PixelOrder order = PixelOrder::rgba,
                     const Work& work = Work{});
    bool deleteLayer(int64_t layerId);
    bool setCanvasPreview(const uint8_t* pixels, uint32_t width, uint32_t height,
                          PixelOrder order = PixelOrder::rgba);
    bool retargetChain(int64_t canvasId, int64_t mipmapId, const LevelList& levels);
    bool resizeCanvas(uint32_t width, uint32_t height, double resolution);

private:
    friend struct WriterAccess;  // internal helpers in src/edit and src/container
    class Operation;             // brackets one public operation (src/edit/operation.hpp)

    bool syncExternalChunkTable(const std::vector<uint64_t>& offsets);
    enum class ThumbnailMark { noThumbnail, marked, failed };
    ThumbnailMark markThumbnailStale(int64_t layerId, std::string& staleChunk);
    // Where the chunks with this id lie in the list (null when none); the
    // positions are found on first use and kept until the list is compacted.
    const std::vector<size_t>* chunkPositions(const std::string& id);
    // Removed chunks are only marked (their data freed at once), so removing
    // many costs what they are, not the length of the list; the list drops
    // them, keeping the others' order, before anything reads it.
    void markChunkRemoved(size_t position);
    void compactChunks() const;
    void dropAllChunks();
    // Removes every chunk whose id is in ids, in one pass over the list.
    void removeExternals(const std::set<std::string>& ids);
    bool externalIdInDatabase(const std::string& id) const;
    // The document index of the running operation, read when there is none;
    // null, with the database's message in error, when it cannot be read.
    edit::DocumentIndex* documentIndex(std::string& error);

    std::vector<uint8_t> headPayload_;
    mutable std::vector<ChunkEntry> chunks_;
    mutable std::vector<bool> removed_;  // marks for a prefix of chunks_; later entries are kept
    mutable size_t removedCount_ = 0;
    int64_t headerLength_ = 0;
    int64_t footerLength_ = 0;
    detail::DbHandle db_;
    uint64_t idState_ = 0;
    bool idSeeded_ = false;
    ErrorState error_;
    std::vector<std::string> warnings_;
    FileError fileError_;
    std::unique_ptr<edit::DocumentIndex> index_;
    int operations_ = 0;  // public operations running (they may call each other)
    bool indexStale_ = false;
    mutable std::unordered_map<std::string, std::vector<size_t>> chunkIds_;
    mutable bool chunkIdsCounted_ = false;
};

}  // namespace orvel
