// The stored canvas preview, handed out as it is.
#include "db/sql.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// True when the first CanvasPreview row holds image data; width and height are
// set from that row even when its data is empty.
bool OrvelFile::previewPng(std::vector<uint8_t>& out, int32_t& width, int32_t& height) const {
    sql::Stmt s(db_, "SELECT ImageWidth, ImageHeight, ImageData FROM CanvasPreview LIMIT 1");
    if (!s.ok() || !s.row()) return false;
    width = int32_t(s.int64(0));
    height = int32_t(s.int64(1));
    if (s.isNull(2)) return false;
    const auto data = s.blob(2);
    if (data.empty()) return false;
    out.assign(data.begin(), data.end());
    return true;
}

}  // namespace orvel
