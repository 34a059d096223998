// The per-document cache of decoded offscreen attributes.
#include <cstdint>

#include "db/offscreen_rows.hpp"
#include "orvel/attribute.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

const OffscreenRecord* OrvelFile::attribute(int64_t offscreenId) const {
    auto it = attributeCache_.find(offscreenId);
    if (it != attributeCache_.end()) return &it->second;
    // Misses are remembered too: the database never changes under a loaded
    // document, and a damaged table can offer the same row again and again.
    if (attributeMissing_.count(offscreenId) != 0) return nullptr;
    db::OffscreenStorage stored;
    const db::Stored found = db::offscreenStorage(db_, offscreenId, stored);
    if (found == db::Stored::unavailable) return nullptr;
    OffscreenRecord record;
    // A NULL or empty attribute fails the length test.
    if (found == db::Stored::none || stored.attribute.size() > size_t(INT32_MAX) ||
        !parseAttribute(stored.attribute.data(), int32_t(stored.attribute.size()), record.attr)) {
        attributeMissing_.insert(offscreenId);
        return nullptr;
    }
    record.blockData = std::move(stored.blockData);
    return &attributeCache_.emplace(offscreenId, std::move(record)).first->second;
}

}  // namespace orvel
