// The stored canvas preview, handed out as it is.
#include "db/canvas.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// True when the first CanvasPreview row holds image data; width and height are
// set from that row even when its data is empty.
bool OrvelFile::previewPng(std::vector<uint8_t>& out, int32_t& width, int32_t& height) const {
    db::PreviewRow row;
    if (!db::readPreviewRow(db_, row)) return false;
    width = int32_t(row.width);
    height = int32_t(row.height);
    if (!row.hasData || row.data.empty()) return false;
    out = std::move(row.data);
    return true;
}

}  // namespace orvel
