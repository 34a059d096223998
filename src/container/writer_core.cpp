// OrvelWriter lifetime and its list of external chunks, including the
// generator of new external ids.
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "container/regular_file.hpp"
#include "db/sql.hpp"
#include "edit/document_index.hpp"
#include "edit/operation.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

constexpr char kIdPrefix[] = "extrnlid";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kIdHexDigits = 32;
constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ull;

// Two 32-bit words from the system random device, r1 in the high half. When
// the device cannot be read, the clock and an address stand in for it.
uint64_t randomSeed() {
    uint64_t value = 0;
    const Descriptor fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    bool ok = false;
    if (fd.get() >= 0) {
        uint8_t b[8];
        ok = ::read(fd.get(), b, sizeof b) == ssize_t(sizeof b);
        // r1 then r2, each as the machine stores a 32-bit value.
        uint32_t r1 = 0, r2 = 0;
        std::memcpy(&r1, b, 4);
        std::memcpy(&r2, b + 4, 4);
        value = (uint64_t(r1) << 32) | r2;
    }
    if (!ok) {
        value = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                uint64_t(reinterpret_cast<uintptr_t>(&value));
    }
    return value ^ kGoldenRatio64;
}

}  // namespace

OrvelWriter::OrvelWriter() = default;

OrvelWriter::~OrvelWriter() { clear(); }

void OrvelWriter::clear() {
    index_.reset();
    db_.reset();
    warnings_.clear();
    headPayload_.clear();
    headPayload_.shrink_to_fit();
    dropAllChunks();
    chunks_.shrink_to_fit();
    headerLength_ = 0;
    footerLength_ = 0;
    error_.clear();
}

void OrvelWriter::setExternalIdSeed(uint64_t seed) {
    idState_ = seed;
    idSeeded_ = true;
}

const std::vector<size_t>* OrvelWriter::chunkPositions(const std::string& id) {
    if (!chunkIdsCounted_) {
        compactChunks();
        chunkIds_.clear();
        for (size_t i = 0; i < chunks_.size(); ++i) chunkIds_[chunks_[i].id].push_back(i);
        chunkIdsCounted_ = true;
    }
    auto it = chunkIds_.find(id);
    return it == chunkIds_.end() ? nullptr : &it->second;
}

void OrvelWriter::markChunkRemoved(size_t position) {
    if (removed_.size() < chunks_.size()) removed_.resize(chunks_.size(), false);
    if (removed_[position]) return;
    removed_[position] = true;
    ++removedCount_;
    std::vector<uint8_t>().swap(chunks_[position].data);
}

void OrvelWriter::compactChunks() const {
    if (removedCount_ != 0) {
        size_t i = 0;
        std::erase_if(chunks_, [&](const ChunkEntry&) {
            const bool gone = i < removed_.size() && removed_[i];
            ++i;
            return gone;
        });
        // Positions have moved.
        chunkIds_.clear();
        chunkIdsCounted_ = false;
    }
    removed_.clear();
    removedCount_ = 0;
}

void OrvelWriter::dropAllChunks() {
    chunks_.clear();
    removed_.clear();
    removedCount_ = 0;
    chunkIds_.clear();
    chunkIdsCounted_ = false;
}

edit::DocumentIndex* OrvelWriter::documentIndex(std::string& error) {
    if (index_) return index_.get();
    if (db_ == nullptr) {
        error = "not loaded";
        return nullptr;
    }
    auto index = std::make_unique<edit::DocumentIndex>();
    if (!index->load(db_, error)) return nullptr;
    index_ = std::move(index);
    return index_.get();
}

// Stored as blob or as text, either must count; a missing table uses nothing.
// A lookup that fails while running counts as not in use: the id is random,
// and a document whose tables cannot be read is refused by the next step.
bool OrvelWriter::externalIdInDatabase(const std::string& id) const {
    if (db_ == nullptr) return false;
    for (const char* text : {"SELECT 1 FROM Offscreen WHERE BlockData=?1 OR BlockData=CAST(?1 AS BLOB) LIMIT 1",
                             "SELECT 1 FROM ExternalChunk WHERE ExternalID=?1 OR ExternalID=CAST(?1 AS BLOB) LIMIT 1"}) {
        sql::Stmt s(db_, text);
        s.bindText(1, id);
        if (s.row()) return true;
    }
    return false;
}

bool OrvelWriter::externalIdInUse(const std::string& id) {
    if (chunkPositions(id) != nullptr) return true;
    if (db_ == nullptr) return false;
    Operation op(*this);
    op.succeeded();  // it only reads
    std::string unread;  // the lookups below then report for themselves
    const edit::DocumentIndex* index = op.index(unread);
    if (index == nullptr) return externalIdInDatabase(id);
    // Offscreen rows are indexed by their bytes; ExternalChunk rows and ids
    // handed out (whose rows may have been undone since) only as candidates.
    return index->named(id) || (index->mayBeRecorded(id) && externalIdInDatabase(id));
}

// xorshift64 over the seeded state, four bits per digit. A state of 0 would
// stay 0 forever and give the same id every time, so it is replaced by a
// fixed non-zero value (the same seed still gives the same ids). Ids already
// used by the document are skipped, so two rasters never share a chunk.
std::string OrvelWriter::newExternalId() {
    if (!idSeeded_) {
        idState_ = randomSeed();
        idSeeded_ = true;
    }
    if (idState_ == 0) idState_ = kGoldenRatio64;
    Operation op(*this);
    op.succeeded();
    std::string id;
    do {
        id.assign(kIdPrefix);
        uint64_t x = idState_;
        for (int i = 0; i < kIdHexDigits; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            id.push_back(kHexDigits[(x >> 28) & 15]);
        }
        idState_ = x;
    } while (externalIdInUse(id));
    std::string unread;
    if (edit::DocumentIndex* index = db_ != nullptr ? op.index(unread) : nullptr) index->drawn(id);
    return id;
}

void OrvelWriter::replaceExternal(const std::string& id, std::vector<uint8_t>&& data) {
    const std::vector<size_t>* positions = chunkPositions(id);
    if (positions == nullptr) {  // the common case, a new chunk: no search
        chunks_.push_back(ChunkEntry{id, std::move(data)});
        chunkIds_[id].push_back(chunks_.size() - 1);
        data = {};
        return;
    }
    const size_t first = positions->front();
    chunks_[first].data = std::move(data);
    data = {};
    // A second chunk with the same id would be the one a reader finds (the
    // later chunk wins), hiding the new data.
    for (size_t i = 1; i < positions->size(); ++i) markChunkRemoved((*positions)[i]);
    chunkIds_[id] = {first};
}

void OrvelWriter::removeExternal(const std::string& id) {
    const std::vector<size_t>* positions = chunkPositions(id);
    if (positions == nullptr) return;
    for (size_t p : *positions) markChunkRemoved(p);
    chunkIds_.erase(id);
}

void OrvelWriter::removeExternals(const std::set<std::string>& ids) {
    for (const std::string& id : ids) removeExternal(id);
}

}  // namespace orvel
