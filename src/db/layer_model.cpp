// Building the flat layer list from the Layer table.
#include <map>
#include <unordered_set>

#include "db/fields.hpp"
#include "db/layer_table.hpp"
#include "db/mipmap_chain.hpp"
#include "orvel/limits.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

namespace {

using db::LayerRow;

struct Frame {
    int64_t folderId;
    int64_t cursor;                       // the child being visited
    bool awaitingKids = false;            // cursor is a folder whose contents are being listed
    std::vector<int32_t> result;          // list positions of the direct children so far
    std::unordered_set<int64_t> seen;     // ids already visited in this sibling chain
};

}  // namespace

// Canvas pixel size, then one query for every Layer row, then a walk from the
// root folder that lists a folder's contents before the folder. The walk uses
// an explicit stack (deep nesting) and stops a chain at a row already seen in
// it or at a folder that contains itself (loops).
bool OrvelFile::buildLayerModel() {
    const int64_t rootMipmap = db::fieldOf(db_, db::Field::layerRenderMipmap, rootFolder_);
    if (const int64_t off = db::baseOffscreen(db_, rootMipmap); off != 0) {
        if (const OffscreenRecord* r = attribute(off)) {
            pixelWidth_ = r->attr.width;
            pixelHeight_ = r->attr.height;
        }
    }
    if (pixelWidth_ == 0) {
        pixelWidth_ = canvasWidth_;
        pixelHeight_ = canvasHeight_;
    }

    std::map<int64_t, LayerRow> rows;
    {
        std::vector<LayerRow> read;
        std::string failure;
        // A table that cannot be read through would list only some layers.
        if (!db::readLayerRows(db_, read, failure)) {
            error_.set(ErrorCode::database, "Layer query failed: " + failure);
            return false;
        }
        // A second row with the same MainId replaces the first.
        for (LayerRow& row : read) rows[row.info.mainId] = std::move(row);
    }
    hasTextColumn_ = hasColumn("Layer", "TextLayerString");

    // A chain in a hostile file may share subtrees many times over; listing is
    // capped so such a file cannot make us build an unbounded list.
    const size_t cap = rows.size() * kMaxListedPerRow + kMaxListedSlack;
    auto firstChildOf = [&](int64_t id) -> int64_t {
        auto it = rows.find(id);
        return it == rows.end() ? 0 : it->second.firstChild;
    };
    auto place = [&](const LayerRow& row, std::vector<int32_t> kids) -> int32_t {
        const auto i = int32_t(layers_.size());
        layers_.push_back(row.info);
        layerIndexById_[row.info.mainId] = i;
        for (int32_t k : kids) layers_[size_t(k)].parent = i;
        layers_[size_t(i)].children = std::move(kids);
        return i;
    };

    if (rows.count(rootFolder_) != 0) {
        std::vector<Frame> stack;
        std::unordered_set<int64_t> ancestors{rootFolder_};
        stack.push_back(Frame{rootFolder_, firstChildOf(rootFolder_), false, {}, {}});
        std::vector<int32_t> finished;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.awaitingKids) {
                const LayerRow& row = rows.at(f.cursor);
                f.result.push_back(place(row, std::move(finished)));
                finished = {};
                ancestors.erase(f.cursor);
                f.awaitingKids = false;
                f.cursor = row.next;
                continue;
            }
            auto it = f.cursor == 0 ? rows.end() : rows.find(f.cursor);
            const bool stop = it == rows.end() || f.seen.count(f.cursor) != 0 ||
                              ancestors.count(f.cursor) != 0 || layers_.size() >= cap;
            if (stop) {
                finished = std::move(f.result);
                stack.pop_back();
                continue;
            }
            f.seen.insert(f.cursor);
            const LayerRow& row = it->second;
            if (row.info.isFolder) {
                f.awaitingKids = true;
                ancestors.insert(f.cursor);
                const int64_t child = row.firstChild;
                const int64_t folder = f.cursor;
                stack.push_back(Frame{folder, child, false, {}, {}});  // f is invalid from here on
                continue;
            }
            f.result.push_back(place(row, {}));
            f.cursor = row.next;
        }
        roots_ = std::move(finished);
    }
    for (int32_t i : roots_) layers_[size_t(i)].parent = -1;

    for (LayerInfo& li : layers_) {
        li.hasText = hasTextColumn_ && layerHasText(li.mainId);
        li.bounds = computeBounds(li);
    }
    return true;
}

int32_t OrvelFile::layerIndex(int64_t mainId) const {
    auto it = layerIndexById_.find(mainId);
    return it == layerIndexById_.end() ? -1 : it->second;
}

}  // namespace orvel
