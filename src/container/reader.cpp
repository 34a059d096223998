// OrvelFile: loading a container and walking its chunk heads, and the checks
// that the file read later is still the one that was loaded.
#include <sqlite3.h>

#include <string>

#include "container/chunk_codec.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

OrvelFile::OrvelFile() = default;

OrvelFile::~OrvelFile() { clear(); }

void OrvelFile::clear() {
    // The connection reads the database copy, so it goes first.
    db_.reset();
    dbImage_.reset();
    file_ = nullptr;
    source_.reset();
    changedOnDisk_ = false;
    sqliteOffset_ = 0;
    sqliteSize_ = 0;
    externals_.clear();
    layers_.clear();
    layerIndexById_.clear();
    roots_.clear();
    attributeCache_.clear();
    attributeMissing_.clear();
    topOffscreens_.clear();
    canvasWidth_ = 0;
    canvasHeight_ = 0;
    rootFolder_ = 0;
    resolution_ = 72.0;
    pixelWidth_ = 0;
    pixelHeight_ = 0;
    hasTextColumn_ = false;
    blocksDecoded_ = 0;
    renderMemo_.reset();
}

// The file is read through its descriptor, never mapped: whatever happens to
// it later, a read comes back short instead of faulting. A file that changes
// while it is being loaded fails the load.
bool OrvelFile::load(const char* path) {
    clear();
    std::unique_ptr<FileSource> file = FileSource::open(path);
    if (!file) {
        error_.set(ErrorCode::fileAccess, "cannot open/map file");
        return false;
    }
    file_ = file.get();
    source_ = std::move(file);
    const bool parsed = parse();
    if (changedOnDisk_ || !file_->unchanged()) {
        changedOnDisk_ = false;
        error_.set(ErrorCode::fileAccess, "cannot open/map file");
        return false;
    }
    return parsed;
}

bool OrvelFile::loadFromMemory(const uint8_t* data, int64_t length) {
    clear();
    source_ = std::make_unique<MemorySource>(data, length < 0 ? 0 : length);
    return parse();
}

bool OrvelFile::stillLoadedFile() const {
    if (changedOnDisk_) return false;
    if (file_ != nullptr && !file_->unchanged()) markChanged();
    return !changedOnDisk_;
}

void OrvelFile::markChanged() const {
    if (!changedOnDisk_.exchange(true)) error_.set(ErrorCode::changedOnDisk, kChangedOnDiskMessage);
}

bool OrvelFile::finishFileRead(bool ok) const {
    const bool same = stillLoadedFile();
    return same && ok;
}

bool OrvelFile::checkedRead(const std::function<bool()>& read) const {
    return stillLoadedFile() && finishFileRead(read());
}

bool OrvelFile::readBytes(int64_t position, void* destination, int64_t length) const {
    if (!source_ || position < 0 || length < 0 || position > source_->size() || length > source_->size() - position)
        return false;
    if (source_->read(position, destination, length) == length) return true;
    // Within the size the file had at load, yet not readable: it shrank or fails.
    markChanged();
    return false;
}

// Walks the chunk heads, recording where the database image lies and where
// each external chunk starts. Only the heads are read, never a payload, so
// the walk costs the same however much pixel data the file holds.
bool OrvelFile::parse() {
    container::ChunkWalk walk(
        uint64_t(source_->size()),
        [this](uint64_t position, uint8_t* destination, uint64_t length) {
            return readBytes(int64_t(position), destination, int64_t(length));
        },
        container::Payloads::database);
    container::Chunk chunk;
    if (walk.start()) {
        while (walk.next(chunk)) {
            if (chunk.kind == container::ChunkKind::external) {
                // A later chunk with the same id replaces the earlier one.
                externals_[std::string(chunk.id)] = int64_t(chunk.offset);
            } else if (chunk.kind == container::ChunkKind::database) {
                sqliteOffset_ = int64_t(chunk.dataOffset);
                sqliteSize_ = int64_t(chunk.dataLength);
            }
        }
    }
    if (walk.error() == container::WalkError::readFailed) {
        error_.set(ErrorCode::fileAccess, "cannot open/map file");
        return false;
    }
    if (walk.error() != container::WalkError::none) {
        error_.set(ErrorCode::notADocument, container::damageMessage(walk.error()));
        return false;
    }
    if (sqliteSize_ == 0) {
        error_.set(ErrorCode::notADocument, container::kNoDatabaseChunk);
        return false;
    }
    return openDb();
}

}  // namespace orvel
