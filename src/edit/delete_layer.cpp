// Deleting a layer with everything it owns: a folder goes with its whole
// contents, every layer with its image and mask mipmaps, thumbnails, other
// rasters and their chunks; the tree and the current layer stay consistent.
// The document index names every link to a removed layer and every raster of
// it, so the cost follows what is removed, not the size of the document.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/fields.hpp"
#include "db/mipmap_chain.hpp"
#include "db/offscreen_rows.hpp"
#include "db/sql.hpp"
#include "db/tables.hpp"
#include "edit/document_index.hpp"
#include "edit/edit_guard.hpp"
#include "edit/layer_links.hpp"
#include "edit/operation.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

using db::Field;
using db::Table;

// Removes the rows one layer owns, mirrors that into the index and gathers
// the chunk ids of its rasters. A lookup or statement that fails leaves its
// message in error().
class Sweep {
public:
    Sweep(sqlite3* db, edit::DocumentIndex& index)
        : index_(index),
          q_(db, &failures_),
          offscreenValues_(db, failures_),
          level_(db, Table::mipmapInfo),
          mipmap_(db, Table::mipmap),
          thumbnail_(db, Table::layerThumbnail),
          offscreen_(db, Table::offscreen) {}

    bool layer(int64_t id) {
        std::vector<int64_t> offscreens;
        if (!mipmap(q_(Field::layerRenderMipmap, id), offscreens) ||
            !mipmap(q_(Field::layerMaskMipmap, id), offscreens) ||
            !thumbnail(q_(Field::layerRenderThumbnail, id), offscreens) ||
            !thumbnail(q_(Field::layerMaskThumbnail, id), offscreens))
            return false;
        // Rasters outside any chain or thumbnail (a text layer's object raster).
        for (int64_t o : index_.offscreensOf(id))
            if (!index_.used(o)) offscreens.push_back(o);
        for (int64_t o : offscreens) {
            if (o == 0 || !done_.insert(o).second) continue;
            const std::string chunk = offscreenValues_.blockData(o);
            if (failures_.any()) return false;
            if (!chunk.empty()) chunks_.insert(chunk);
            if (!run(offscreen_, o)) return false;
            index_.offscreenDeleted(o);
        }
        return true;
    }

    const std::set<std::string>& chunks() const { return chunks_; }
    const std::string& error() const { return failures_.message(); }

private:
    bool mipmap(int64_t m, std::vector<int64_t>& offscreens) {
        if (failures_.any()) return false;
        if (m == 0) return true;
        const db::ChainLevels chain = db::walkChain(q_, q_(Field::mipmapBaseLevel, m));
        if (failures_.any()) return false;
        for (size_t i = 0; i < chain.levels.size(); ++i) {
            offscreens.push_back(chain.offscreens[i]);
            if (!run(level_, chain.levels[i])) return false;
            index_.levelDeleted(chain.levels[i]);
        }
        return run(mipmap_, m);
    }

    bool thumbnail(int64_t t, std::vector<int64_t>& offscreens) {
        if (failures_.any()) return false;
        if (t == 0) return true;
        offscreens.push_back(q_(Field::thumbnailOffscreen, t));
        if (failures_.any() || !run(thumbnail_, t)) return false;
        index_.thumbnailDeleted(t);
        return true;
    }

    bool run(db::RowRemover& remove, int64_t id) {
        if (remove(id)) return true;
        failures_.note(remove.errorMessage());
        return false;
    }

    edit::DocumentIndex& index_;
    sql::Failures failures_;
    db::Fields q_;
    db::OffscreenValues offscreenValues_;
    db::RowRemover level_, mipmap_, thumbnail_, offscreen_;
    std::set<int64_t> done_;
    std::set<std::string> chunks_;
};

// Where links to each removed layer must point once it is gone, as removing
// the layers one by one in this order would leave them: a link to a removed
// layer takes that layer's next sibling at the moment it is removed (0 for a
// layer that is its own sibling), and a link that so reaches a layer removed
// later follows on from it.
std::map<int64_t, int64_t> replacements(const edit::LayerLinks& links, const std::vector<int64_t>& victims) {
    std::map<int64_t, size_t> order;
    for (size_t i = 0; i < victims.size(); ++i) order.emplace(victims[i], i);
    // A layer's next sibling as it is removed: one removed before it has been
    // replaced by that one's successor, which may itself have gone since.
    std::map<int64_t, int64_t> nextOf;
    for (size_t i = 0; i < victims.size(); ++i) {
        const edit::LayerLink* l = links.find(victims[i]);
        int64_t next = l != nullptr ? l->next : 0;
        for (auto o = order.find(next); o != order.end() && o->second < i; o = order.find(next)) next = nextOf.at(next);
        if (next == victims[i]) next = 0;
        nextOf.emplace(victims[i], next);
    }
    // A link left pointing at a layer removed later is rewritten again:
    // resolved from the last one back.
    std::map<int64_t, int64_t> out;
    for (size_t i = victims.size(); i-- > 0;) {
        const int64_t target = nextOf.at(victims[i]);
        auto later = order.find(target);
        out.emplace(victims[i], later != order.end() && later->second > i ? out.at(target) : target);
    }
    return out;
}

}  // namespace

// Removes the layer (a folder with all its contents), unlinks it from its
// parent's chain and moves the current layer when it was removed. Nothing
// changes when the layer does not exist, is the root folder, or sits in a
// tree that loops below it; a failing statement rolls everything back.
bool OrvelWriter::deleteLayer(int64_t layerId) {
    if (db_ == nullptr) {
        error_.set(ErrorCode::notLoaded, "not loaded");
        return false;
    }
    Operation op(*this);
    sql::Failures failures;
    // Id 0 means "none" in every link column, so it can never be unlinked.
    if (layerId <= 0 || !db::rowExists(db_, Table::layer, layerId, failures)) {
        error_.set(failures.any() ? ErrorCode::database : ErrorCode::refused,
                   failures.any() ? failures.message() : "no such layer");
        return false;
    }
    const int64_t root = db::fieldOf(db_, Field::canvasRootFolder, &failures);
    if (failures.any()) {
        error_.set(ErrorCode::database, failures.message());
        return false;
    }
    if (layerId == root) {
        error_.set(ErrorCode::refused, "cannot delete the root folder");
        return false;
    }
    edit::DocumentIndex* index = op.index(error_.textFor(ErrorCode::database));
    if (index == nullptr) return false;
    const edit::LayerLinks& links = index->links();
    std::vector<int64_t> victims;
    if (!links.descendants(layerId, root, victims)) {
        error_.set(ErrorCode::refused, "layers below #" + std::to_string(layerId) + " do not form a tree; nothing deleted");
        return false;
    }
    victims.push_back(layerId);
    const std::set<int64_t> gone(victims.begin(), victims.end());
    const std::map<int64_t, int64_t> replacement = replacements(links, victims);

    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return false;
    Sweep sweep(db_, *index);
    for (int64_t v : victims)
        if (!sweep.layer(v)) return guard.fail(ErrorCode::database, sweep.error());

    // Point every link to a removed layer past it; links inside the removed
    // subtree vanish with their rows.
    {
        sql::Stmt next(db_, "UPDATE Layer SET LayerNextIndex=? WHERE MainId=? AND LayerNextIndex=?");
        sql::Stmt first(db_, "UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=? AND LayerFirstChildIndex=?");
        for (int64_t v : victims) {
            const int64_t now = replacement.at(v);
            const std::vector<edit::LinkRef> refs = links.linksTo(v);  // a copy: relinking edits the list
            for (const edit::LinkRef& ref : refs) {
                if (gone.count(ref.from) != 0) continue;
                sql::Stmt& s = ref.firstChild ? first : next;
                if (!s.ok()) continue;  // the document lacks that column
                s.reset();
                s.bind(1, now).bind(2, ref.from).bind(3, v);
                if (!s.done()) return guard.fail(ErrorCode::database, s.errorMessage());
                index->relinked(ref, v, now);
            }
        }
    }
    {
        db::RowRemover layer(db_, Table::layer);
        for (int64_t v : victims) {
            if (!layer(v)) return guard.fail(ErrorCode::database, layer.errorMessage());
            index->layerDeleted(v);
        }
    }

    const int64_t current = db::fieldOf(db_, Field::canvasCurrentLayer, &failures);
    if (gone.count(current) != 0) {
        // The topmost remaining top-level layer, or the root folder when none is left.
        std::vector<int64_t> top;
        int64_t at = 0;
        links.children(root, top, at);
        const int64_t canvasId = db::fieldOf(db_, Field::canvasId, &failures);
        sql::Stmt s(db_, "UPDATE Canvas SET CanvasCurrentLayer=? WHERE MainId=?");
        s.bind(1, top.empty() ? root : top.back()).bind(2, canvasId);
        if (s.ok() && !s.done()) return guard.fail(ErrorCode::database, s.errorMessage());
    }
    if (failures.any()) return guard.fail(ErrorCode::database, failures.message());
    if (!guard.commit()) return false;
    op.succeeded();

    // A chunk another offscreen still names stays.
    std::set<std::string> unnamed;
    for (const std::string& chunk : sweep.chunks())
        if (!index->named(chunk)) unnamed.insert(chunk);
    removeExternals(unnamed);
    return true;
}

}  // namespace orvel
