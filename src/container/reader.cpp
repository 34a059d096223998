// OrvelFile: loading a container and walking its chunk heads, and the checks
// that the file read later is still the one that was loaded.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "container/chunk_tags.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

using detail::be64;

namespace {
constexpr uint64_t kFileHeaderBytes = 24;  // signature, size field, header length
}  // namespace

OrvelFile::OrvelFile() = default;

OrvelFile::~OrvelFile() { clear(); }

void OrvelFile::clear() {
    // The connection reads the database copy, so it goes first.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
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
    canvasWidth_ = 0;
    canvasHeight_ = 0;
    rootFolder_ = 0;
    resolution_ = 72.0;
    pixelWidth_ = 0;
    pixelHeight_ = 0;
    hasTextColumn_ = false;
    blocksDecoded_ = 0;
}

// The file is read through its descriptor, never mapped: whatever happens to
// it later, a read comes back short instead of faulting. A file that changes
// while it is being loaded fails the load.
bool OrvelFile::load(const char* path) {
    clear();
    std::unique_ptr<FileSource> file = FileSource::open(path);
    if (!file) {
        error_ = "cannot open/map file";
        return false;
    }
    file_ = file.get();
    source_ = std::move(file);
    const bool parsed = parse();
    if (changedOnDisk_ || !file_->unchanged()) {
        changedOnDisk_ = false;
        error_ = "cannot open/map file";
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
    changedOnDisk_ = true;
    error_ = kChangedOnDiskMessage;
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

// Walks the chunk heads from the header length on, recording where the
// database image lies and where each external chunk starts. Only the heads
// are read, never a payload, so the walk costs the same however much pixel
// data the file holds. Lengths come from an untrusted file: every sum is
// checked before it is used.
bool OrvelFile::parse() {
    const uint64_t n = uint64_t(source_->size());
    uint8_t head[kExtaFixedSize];
    if (n >= kMinContainerSize && !readBytes(0, head, kFileHeaderBytes)) {
        error_ = "cannot open/map file";
        return false;
    }
    if (n < kMinContainerSize || std::memcmp(head, kSignature, 8) != 0) {
        error_ = "not a .orvel file";
        return false;
    }
    uint64_t off = be64(head + kHeaderLengthOffset);
    while (off <= n && n - off >= kChunkHeadSize) {
        // One read takes the head and, where the file has room for it, the
        // rest of an external chunk's fixed part.
        const uint64_t got = std::min<uint64_t>(n - off, kExtaFixedSize);
        if (!readBytes(int64_t(off), head, int64_t(got))) {
            error_ = "cannot open/map file";
            return false;
        }
        const uint8_t* tag = head;
        const uint64_t length = be64(head + 8);
        uint64_t next = 0;
        if (std::memcmp(tag, kTagHead, 8) == 0) {
            if (!detail::addU64(off + kChunkHeadSize, length, next)) {
                error_ = "damaged file: chunk length overflows";
                return false;
            }
        } else if (std::memcmp(tag, kTagExta, 8) == 0) {
            if (got < kExtaFixedSize) {
                error_ = "damaged file: external chunk header truncated";
                return false;
            }
            const uint64_t dataLength = be64(head + kExtaDataLengthOffset);
            if (!detail::addU64(off + kExtaFixedSize, dataLength, next)) {
                error_ = "damaged file: chunk length overflows";
                return false;
            }
            std::string id(reinterpret_cast<const char*>(head + kExtaIdOffset), kExternalIdLength);
            externals_[std::move(id)] = int64_t(off);
        } else if (std::memcmp(tag, kTagSqli, 8) == 0) {
            if (!detail::addU64(off + kChunkHeadSize, length, next)) {
                error_ = "damaged file: chunk length overflows";
                return false;
            }
            if (next > n) {
                error_ = "damaged file: database chunk extends past the end";
                return false;
            }
            sqliteOffset_ = int64_t(off + kChunkHeadSize);
            sqliteSize_ = int64_t(length);
        } else if (std::memcmp(tag, kTagFoot, 8) == 0) {
            break;
        } else {
            error_ = "unknown chunk";
            return false;
        }
        off = next;
    }
    if (sqliteSize_ == 0) {
        error_ = "no CHNKSQLi chunk";
        return false;
    }
    return openDb();
}

}  // namespace orvel
