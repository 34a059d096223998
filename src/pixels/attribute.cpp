// The per-document cache of decoded offscreen attributes.
#include <cstdint>

#include "db/sql.hpp"
#include "orvel/attribute.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

const OffscreenRecord* OrvelFile::attribute(int64_t offscreenId) const {
    auto it = attributeCache_.find(offscreenId);
    if (it != attributeCache_.end()) return &it->second;
    // Misses are remembered too: the database never changes under a loaded
    // document, and a damaged table can offer the same row again and again.
    if (attributeMissing_.count(offscreenId) != 0) return nullptr;
    sql::Stmt s(db_, "SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?");
    if (!s.ok()) return nullptr;
    s.bind(1, offscreenId);
    OffscreenRecord record;
    // An empty blob has no data pointer; it fails the length test either way.
    if (!s.row() || s.isNull(0) || s.blob(0).size() > size_t(INT32_MAX) ||
        !parseAttribute(s.blob(0).data(), int32_t(s.blob(0).size()), record.attr)) {
        attributeMissing_.insert(offscreenId);
        return nullptr;
    }
    const std::string_view id = s.text(1);
    record.blockData.assign(id.data() ? id.data() : "", id.size());
    return &attributeCache_.emplace(offscreenId, std::move(record)).first->second;
}

}  // namespace orvel
