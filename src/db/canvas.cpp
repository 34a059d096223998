// Reading the Canvas and CanvasPreview rows.
#include "db/canvas.hpp"

namespace orvel::db {

// Copies the first row of Canvas or CanvasPreview into a plain struct, writing to out only once a
// row is found, so a false return leaves it untouched.
bool readCanvasRow(sqlite3* db, CanvasRow& out) {
    sql::Stmt s(db, "SELECT CanvasWidth, CanvasHeight, CanvasRootFolder, CanvasResolution FROM Canvas LIMIT 1");
    if (!s.row()) return false;
    out.width = s.int64(0);
    out.height = s.int64(1);
    out.rootFolder = s.int64(2);
    out.resolution = s.real(3);
    return true;
}

bool readPreviewRow(sqlite3* db, PreviewRow& out) {
    sql::Stmt s(db, "SELECT ImageWidth, ImageHeight, ImageData FROM CanvasPreview LIMIT 1");
    if (!s.ok() || !s.row()) return false;
    out.width = s.int64(0);
    out.height = s.int64(1);
    // Kept apart from the size of data, which cannot tell NULL from a zero-length blob.
    out.hasData = !s.isNull(2);
    const auto data = s.blob(2);
    out.data.assign(data.begin(), data.end());
    return true;
}

}  // namespace orvel::db
