// Replacing the stored canvas preview with a PNG of the given pixels.
#include <vector>

#include "db/fields.hpp"
#include "db/sql.hpp"
#include "edit/edit_guard.hpp"
#include "edit/operation.hpp"
#include "orvel/orvel_writer.hpp"
#include "orvel/png.hpp"

namespace orvel {

// Updates the first CanvasPreview row, or inserts row 1 when there is none.
// A statement that fails, or a preview the database refuses (larger than the
// longest value it takes), reports the database's message and changes nothing.
bool OrvelWriter::setCanvasPreview(const uint8_t* pixels, uint32_t width, uint32_t height, PixelOrder order) {
    if (db_ == nullptr) {
        error_.set(ErrorCode::notLoaded, "not loaded");
        return false;
    }
    Operation op(*this);
    std::vector<uint8_t> png;
    if (pixels == nullptr || !encodePng(pixels, width, height, png, order)) {
        error_.set(ErrorCode::internal, "encodePng failed");
        return false;
    }
    sql::Failures failures;
    const int64_t canvasId = db::fieldOf(db_, db::Field::canvasId, &failures);
    bool found = false;
    int64_t previewId = 0;
    {
        sql::Stmt s(db_, "SELECT MainId FROM CanvasPreview");
        if (s.row()) {
            found = true;
            previewId = s.int64(0);
        }
        failures.note(s);
    }
    if (failures.any()) {
        error_.set(ErrorCode::database, failures.message());
        return false;
    }
    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return false;
    sql::Stmt s(db_, found ? "UPDATE CanvasPreview SET ImageType=1, ImageWidth=?, ImageHeight=?, ImageData=? "
                             "WHERE MainId=?"
                           : "INSERT INTO CanvasPreview (MainId, CanvasId, ImageType, ImageWidth, ImageHeight, "
                             "ImageData) VALUES (1, ?, 1, ?, ?, ?)");
    if (found)
        s.bind(1, width).bind(2, height).bindBlob(3, png.data(), png.size()).bind(4, previewId);
    else
        s.bind(1, canvasId).bind(2, width).bind(3, height).bindBlob(4, png.data(), png.size());
    if (!s.done()) return guard.fail(ErrorCode::database, s.errorMessage());
    return guard.commit();
}

}  // namespace orvel
