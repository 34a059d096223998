// OrvelWriter lifetime and its list of external chunks, including the
// generator of new external ids.
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "db/sql.hpp"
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
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = false;
    if (fd >= 0) {
        uint8_t b[8];
        ok = ::read(fd, b, sizeof b) == ssize_t(sizeof b);
        ::close(fd);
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
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    headPayload_.clear();
    headPayload_.shrink_to_fit();
    chunks_.clear();
    chunks_.shrink_to_fit();
    headerLength_ = 0;
    footerLength_ = 0;
    error_.clear();
}

void OrvelWriter::setExternalIdSeed(uint64_t seed) {
    idState_ = seed;
    idSeeded_ = true;
}

bool OrvelWriter::externalIdInUse(const std::string& id) const {
    for (const ChunkEntry& c : chunks_)
        if (c.id == id) return true;
    if (db_ == nullptr) return false;
    // Stored as blob or as text, either must count; a missing table uses nothing.
    for (const char* text : {"SELECT 1 FROM Offscreen WHERE BlockData=?1 OR BlockData=CAST(?1 AS BLOB) LIMIT 1",
                             "SELECT 1 FROM ExternalChunk WHERE ExternalID=?1 OR ExternalID=CAST(?1 AS BLOB) LIMIT 1"}) {
        sql::Stmt s(db_, text);
        s.bindText(1, id);
        if (s.row()) return true;
    }
    return false;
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
    return id;
}

void OrvelWriter::replaceExternal(const std::string& id, std::vector<uint8_t>&& data) {
    auto first = std::find_if(chunks_.begin(), chunks_.end(), [&](const ChunkEntry& c) { return c.id == id; });
    if (first == chunks_.end()) {
        chunks_.push_back(ChunkEntry{id, std::move(data)});
        data = {};
        return;
    }
    first->data = std::move(data);
    data = {};
    // A second chunk with the same id would be the one a reader finds (the
    // later chunk wins), hiding the new data.
    chunks_.erase(std::remove_if(first + 1, chunks_.end(), [&](const ChunkEntry& c) { return c.id == id; }),
                  chunks_.end());
}

void OrvelWriter::removeExternal(const std::string& id) {
    chunks_.erase(std::remove_if(chunks_.begin(), chunks_.end(), [&](const ChunkEntry& c) { return c.id == id; }),
                  chunks_.end());
}

}  // namespace orvel
