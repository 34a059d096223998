// OrvelWriter::setLayerAttr: a layer's name and scalar attributes.
#include <sqlite3.h>

#include "db/sql.hpp"
#include "db/tables.hpp"
#include "edit/document_index.hpp"
#include "edit/edit_guard.hpp"
#include "edit/operation.hpp"
#include "orvel/attr_rules.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

// Writes every given field (a negative value or a null name is absent), all
// or none: a statement that cannot be prepared, refuses a value (a name
// longer than the database takes) or does not complete undoes the fields
// written before it and reports the database's message.
bool OrvelWriter::setLayerAttr(int64_t layerId, const LayerAttr& attr) {
    if (!checkLayerAttr(attr, error_.textFor(ErrorCode::refused))) return false;
    Operation op(*this);
    {
        sql::Failures failures;
        if (!db::rowExists(db_, db::Table::layer, layerId, failures)) {
            error_.set(failures.any() ? ErrorCode::database : ErrorCode::refused,
                       failures.any() ? failures.message() : "no such layer");
            return false;
        }
    }
    const std::pair<const char*, int64_t> fields[] = {
        {"UPDATE Layer SET LayerOpacity=? WHERE MainId=?", attr.opacity},
        {"UPDATE Layer SET LayerVisibility=? WHERE MainId=?", attr.visible},
        {"UPDATE Layer SET LayerComposite=? WHERE MainId=?", attr.composite},
        {"UPDATE Layer SET LayerClip=? WHERE MainId=?", attr.clipping},
        {"UPDATE Layer SET LayerFolder=? WHERE MainId=?", attr.folder},
    };
    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return false;
    for (const auto& [text, value] : fields) {
        if (value < 0) continue;
        sql::Stmt s(db_, text);
        s.bind(1, value).bind(2, layerId);
        if (!s.done()) return guard.fail(ErrorCode::database, s.errorMessage());
    }
    if (attr.name != nullptr) {
        sql::Stmt s(db_, "UPDATE Layer SET LayerName=? WHERE MainId=?");
        s.bindText(1, attr.name).bind(2, layerId);
        if (!s.done()) return guard.fail(ErrorCode::database, s.errorMessage());
    }
    if (!guard.commit()) return false;
    if (attr.folder >= 0 && index_) index_->folderSet(layerId, (attr.folder & 1) != 0);
    return true;
}

}  // namespace orvel
