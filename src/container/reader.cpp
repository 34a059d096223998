// OrvelFile: loading a container in place and walking its chunk heads.
#include <sqlite3.h>

#include <cstring>

#include "container/chunk_tags.hpp"
#include "container/mapping.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

using detail::be64;

OrvelFile::OrvelFile() = default;

OrvelFile::~OrvelFile() { clear(); }

void OrvelFile::clear() {
    // The connection reads the mapped bytes, so it goes first.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    source_.reset();
    if (mapping_) releaseMapping(*mapping_);
    mapping_.reset();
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

bool OrvelFile::load(const char* path) {
    clear();
    mapping_ = std::make_unique<FileMapping>();
    if (!mapFile(path, *mapping_)) {
        error_ = "cannot open/map file";
        return false;
    }
    source_ = std::make_unique<MemorySource>(static_cast<const uint8_t*>(mapping_->address), mapping_->length);
    return parse();
}

bool OrvelFile::loadFromMemory(const uint8_t* data, int64_t length) {
    clear();
    source_ = std::make_unique<MemorySource>(data, length < 0 ? 0 : length);
    return parse();
}

// Walks the chunk heads from the header length on, recording where the
// database image lies and where each external chunk starts. Lengths come from
// an untrusted file: every sum is checked before it is used.
bool OrvelFile::parse() {
    const uint8_t* p = source_->data();
    const uint64_t n = uint64_t(source_->size());
    if (n < kMinContainerSize || p == nullptr || std::memcmp(p, kSignature, 8) != 0) {
        error_ = "not a .orvel file";
        return false;
    }
    uint64_t off = be64(p + kHeaderLengthOffset);
    while (off <= n && n - off >= kChunkHeadSize) {
        const uint8_t* tag = p + off;
        const uint64_t length = be64(p + off + 8);
        uint64_t next = 0;
        if (std::memcmp(tag, kTagHead, 8) == 0) {
            if (!detail::addU64(off + kChunkHeadSize, length, next)) {
                error_ = "damaged file: chunk length overflows";
                return false;
            }
        } else if (std::memcmp(tag, kTagExta, 8) == 0) {
            if (n - off < kExtaFixedSize) {
                error_ = "damaged file: external chunk header truncated";
                return false;
            }
            const uint64_t dataLength = be64(p + off + kExtaDataLengthOffset);
            if (!detail::addU64(off + kExtaFixedSize, dataLength, next)) {
                error_ = "damaged file: chunk length overflows";
                return false;
            }
            std::string id(reinterpret_cast<const char*>(p + off + kExtaIdOffset), kExternalIdLength);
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
