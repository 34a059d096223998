// The Layer table's row query and its blob and text columns.
#include "db/layer_table.hpp"

namespace orvel::db {

// Reads Layer rows through statements that live for one call and share nothing but the connection.
// The whole-table read steps one statement to its end and appends a row per step. The per-layer
// reads bind an id, step once and copy the column's bytes out before the statement is finalised.
bool readLayerRows(sqlite3* db, std::vector<LayerRow>& rows, std::string& error) {
    rows.clear();
    sql::Stmt s(db,
                "SELECT MainId, LayerName, LayerType, LayerFolder, LayerVisibility, LayerOpacity, "
                "LayerComposite, LayerClip, LayerFirstChildIndex, LayerNextIndex, LayerRenderMipmap, "
                "LayerLayerMaskMipmap, LayerRenderThumbnail, LayerLayerMaskThumbnail FROM Layer");
    if (!s.ok()) {
        error = sql::errmsg(db);
        return false;
    }
    while (s.row()) {
        LayerRow row;
        LayerInfo& li = row.info;
        li.mainId = s.int64(0);
        if (!s.isNull(1)) li.name = std::string(s.text(1));
        li.type = s.int64(2);
        li.folder = s.int64(3);
        li.visibility = s.int64(4);
        li.opacity = s.int64(5);
        li.composite = s.int64(6);
        li.clipping = s.int64(7);
        row.firstChild = s.int64(8);
        row.next = s.int64(9);
        li.renderMipmap = s.int64(10);
        li.maskMipmap = s.int64(11);
        li.renderThumbnail = s.int64(12);
        li.maskThumbnail = s.int64(13);
        // Independent bit tests, so one row can be both a filter and masked. A NULL type or folder
        // reads as 0 and sets no flag.
        li.isFolder = (li.folder & kLayerFolderBit) != 0;
        li.isFilter = (li.type & kLayerTypeFilterBit) != 0;
        li.hasMask = (li.type & kLayerTypeMaskBit) != 0;
        rows.push_back(std::move(row));
    }
    // row() is false at the end of the table and on an error alike, so only this check tells them
    // apart. Rows read before the error stay in the vector.
    if (s.runFailed()) {
        error = s.errorMessage();
        return false;
    }
    return true;
}

bool layerHasText(sqlite3* db, int64_t layerId) {
    sql::Stmt s(db, "SELECT TextLayerString FROM Layer WHERE MainId=?");
    s.bind(1, layerId);
    // The order matters: a column may be read only while a row is current, and a statement that
    // failed to prepare yields no row.
    return s.row() && sqlite3_column_bytes(s.get(), 0) > 0;
}

bool textLayerAttributes(sqlite3* db, int64_t layerId, std::vector<uint8_t>& out) {
    sql::Stmt s(db, "SELECT TextLayerAttributes FROM Layer WHERE MainId=?");
    if (!s.ok()) return false;
    s.bind(1, layerId);
    if (!s.row()) return false;
    const auto blob = s.blob(0);
    out.assign(blob.begin(), blob.end());
    return true;
}

bool filterLayerInfo(sqlite3* db, int64_t layerId, std::vector<uint8_t>& out) {
    sql::Stmt s(db, "SELECT FilterLayerInfo FROM Layer WHERE MainId=?");
    if (!s.ok()) return false;
    s.bind(1, layerId);
    // The type is tested before blob() because that call would also hand over the bytes of a text
    // value. A NULL is refused here too, while a zero-length blob gives true and an empty vector.
    if (!s.row() || s.type(0) != SQLITE_BLOB) return false;
    const auto blob = s.blob(0);
    out.assign(blob.begin(), blob.end());
    return true;
}

}  // namespace orvel::db
