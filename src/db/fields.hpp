// The one-value lookups of the schema: every integer the program reads from
// one row by its MainId (a layer's mipmap, a level's next level, ...) and the
// few it reads from the document as a whole (the canvas row, the chunk
// count), each with its statement text written once here.
//
// Every lookup follows the scalar rule: the id is bound only when it is not
// negative (a negative id finds nothing), the first row's column 0 is the
// value, and no row, NULL or a statement that cannot be prepared give 0. A
// statement that fails while running also gives 0 and is noted in the
// failures given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "db/sql.hpp"

namespace orvel::db {

enum class Field {
    // Layer, by Layer.MainId
    layerRenderMipmap,     // LayerRenderMipmap: Mipmap of the layer's pixels
    layerMaskMipmap,       // LayerLayerMaskMipmap: Mipmap of its mask
    layerRenderThumbnail,  // LayerRenderThumbnail: LayerThumbnail of its pixels
    layerMaskThumbnail,    // LayerLayerMaskThumbnail
    layerFolder,           // LayerFolder: bit 0 marks a folder
    layerType,             // LayerType: bit flags
    layerFirstChild,       // LayerFirstChildIndex: a folder's bottom child
    layerNext,             // LayerNextIndex: the next layer up in the same folder
    // Mipmap, by Mipmap.MainId
    mipmapBaseLevel,   // BaseMipmapInfo: the 100% level, first of the chain
    mipmapLevelCount,  // MipmapCount: the number of levels it declares
    // MipmapInfo (one level), by MipmapInfo.MainId
    levelOffscreen,  // Offscreen: the level's pixels
    levelNext,       // NextIndex: the next, smaller level; 0 ends the chain
    levelLayer,      // LayerId: the owner
    // LayerThumbnail, by LayerThumbnail.MainId
    thumbnailOffscreen,  // ThumbnailOffscreen: the thumbnail's pixels
    // The document (no id)
    canvasId,            // Canvas.MainId
    canvasRootFolder,    // Canvas.CanvasRootFolder: the invisible folder of the top-level layers
    canvasCurrentLayer,  // Canvas.CanvasCurrentLayer: the layer selected in the application
    externalChunkRows,   // the number of ExternalChunk rows
};
inline constexpr size_t kFieldCount = size_t(Field::externalChunkRows) + 1;

// The statement text of a field.
const char* fieldQuery(Field field);

// One lookup, prepared for this call only.
int64_t fieldOf(sqlite3* db, Field field, int64_t id, sql::Failures* failures = nullptr);
// A field of the document as a whole.
int64_t fieldOf(sqlite3* db, Field field, sql::Failures* failures = nullptr);

// Lookups for callers that make many: each field's statement is prepared on
// its first use and kept until the object goes.
class Fields {
public:
    explicit Fields(sqlite3* db, sql::Failures* failures = nullptr) : db_(db), failures_(failures) {}
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;

    int64_t operator()(Field field, int64_t id = -1) { return lookup(field)(id); }
    // The same, telling a missing row from a value of 0.
    sql::Found find(Field field, int64_t id) { return lookup(field).find(id); }

private:
    sql::Lookup& lookup(Field field);

    sqlite3* db_;
    sql::Failures* failures_;
    std::array<std::optional<sql::Lookup>, kFieldCount> lookups_;
};

}  // namespace orvel::db
