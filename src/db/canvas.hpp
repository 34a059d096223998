// The Canvas row as the reader takes it, and the stored canvas preview.
#pragma once

#include <cstdint>
#include <vector>

#include "db/sql.hpp"

namespace orvel::db {

// The first Canvas row's sizes (in the canvas's own unit), root folder and
// resolution.
struct CanvasRow {
    int64_t width = 0;
    int64_t height = 0;
    int64_t rootFolder = 0;
    double resolution = 0.0;
};
// False when there is no row (or no table).
bool readCanvasRow(sqlite3* db, CanvasRow& out);

// The first CanvasPreview row: its size, and its image data when not NULL.
struct PreviewRow {
    int64_t width = 0;
    int64_t height = 0;
    bool hasData = false;
    std::vector<uint8_t> data;
};
// False when there is no row (or no table).
bool readPreviewRow(sqlite3* db, PreviewRow& out);

}  // namespace orvel::db
