// Reads of the Layer table beyond its single integers (db/fields.hpp): every
// row at once for the layer model, and a layer's text and filter values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "orvel/layer.hpp"

namespace orvel::db {

// One Layer row: its LayerInfo fields (parent, children, bounds and hasText
// are left for the model) and its two tree links.
struct LayerRow {
    LayerInfo info;
    int64_t firstChild = 0;  // LayerFirstChildIndex
    int64_t next = 0;        // LayerNextIndex
};

// Every Layer row, in the order the database returns them. False, with the
// message, when the table cannot be read (or read through): the rows are
// then not all known.
bool readLayerRows(sqlite3* db, std::vector<LayerRow>& rows, std::string& error);

// Whether the layer's TextLayerString holds more than 0 bytes (false when the
// column does not exist).
bool layerHasText(sqlite3* db, int64_t layerId);

// The layer's TextLayerAttributes bytes; false when the statement cannot be
// prepared or there is no row.
bool textLayerAttributes(sqlite3* db, int64_t layerId, std::vector<uint8_t>& out);

// The layer's FilterLayerInfo when it is stored as a blob; false otherwise.
bool filterLayerInfo(sqlite3* db, int64_t layerId, std::vector<uint8_t>& out);

}  // namespace orvel::db
