// Deleting a layer with everything it owns: a folder goes with its whole
// contents, every layer with its image and mask mipmaps, thumbnails, other
// rasters and their chunks; the tree and the current layer stay consistent.
#include <set>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "edit/chain_walk.hpp"
#include "edit/edit_guard.hpp"
#include "edit/layer_links.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

// Runs a one-parameter DELETE or UPDATE. A statement that cannot be prepared
// (the document lacks that table or column) is skipped; one that fails while
// running is an error.
bool run(sqlite3* db, const char* text, int64_t a) {
    sql::Stmt s(db, text);
    if (!s.ok()) return true;
    s.bind(1, a);
    return s.done();
}

bool run(sqlite3* db, const char* text, int64_t a, int64_t b) {
    sql::Stmt s(db, text);
    if (!s.ok()) return true;
    s.bind(1, a).bind(2, b);
    return s.done();
}

std::string blockDataOf(sqlite3* db, int64_t offscreenId) {
    sql::Stmt s(db, "SELECT BlockData FROM Offscreen WHERE MainId=?");
    s.bind(1, offscreenId);
    if (!s.row()) return {};
    const std::string_view t = s.text(0);
    return {t.data() != nullptr ? t.data() : "", t.size()};
}

bool stillNamed(sqlite3* db, const std::string& chunkId) {
    sql::Stmt s(db, "SELECT 1 FROM Offscreen WHERE BlockData=CAST(?1 AS BLOB) OR BlockData=?1 LIMIT 1");
    s.bindText(1, chunkId);
    return s.row();
}

// Removes the rows one layer owns and gathers the chunk ids of its rasters.
class Sweep {
public:
    explicit Sweep(sqlite3* db) : db_(db) {}

    bool layer(int64_t id) {
        std::vector<int64_t> offscreens;
        for (const char* column : {"LayerRenderMipmap", "LayerLayerMaskMipmap"}) {
            const std::string text = std::string("SELECT ") + column + " FROM Layer WHERE MainId=?";
            if (!mipmap(sql::scalar(db_, text.c_str(), id), offscreens)) return false;
        }
        for (const char* column : {"LayerRenderThumbnail", "LayerLayerMaskThumbnail"}) {
            const std::string text = std::string("SELECT ") + column + " FROM Layer WHERE MainId=?";
            if (!thumbnail(sql::scalar(db_, text.c_str(), id), offscreens)) return false;
        }
        // Rasters outside any chain or thumbnail (a text layer's object raster).
        {
            sql::Stmt s(db_,
                        "SELECT MainId FROM Offscreen WHERE LayerId=? "
                        "AND MainId NOT IN (SELECT Offscreen FROM MipmapInfo WHERE Offscreen IS NOT NULL) "
                        "AND MainId NOT IN (SELECT ThumbnailOffscreen FROM LayerThumbnail "
                        "WHERE ThumbnailOffscreen IS NOT NULL)");
            s.bind(1, id);
            while (s.row()) offscreens.push_back(s.int64(0));
        }
        for (int64_t o : offscreens) {
            if (o == 0 || !done_.insert(o).second) continue;
            const std::string chunk = blockDataOf(db_, o);
            if (!chunk.empty()) chunks_.push_back(chunk);
            if (!run(db_, "DELETE FROM Offscreen WHERE MainId=?", o)) return false;
        }
        return true;
    }

    const std::vector<std::string>& chunks() const { return chunks_; }

private:
    bool mipmap(int64_t m, std::vector<int64_t>& offscreens) {
        if (m == 0) return true;
        const edit::ChainLevels chain = edit::walkChain(db_, edit::firstLevelOf(db_, m));
        for (size_t i = 0; i < chain.levels.size(); ++i) {
            offscreens.push_back(chain.offscreens[i]);
            if (!run(db_, "DELETE FROM MipmapInfo WHERE MainId=?", chain.levels[i])) return false;
        }
        return run(db_, "DELETE FROM Mipmap WHERE MainId=?", m);
    }

    bool thumbnail(int64_t t, std::vector<int64_t>& offscreens) {
        if (t == 0) return true;
        offscreens.push_back(sql::scalar(db_, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", t));
        return run(db_, "DELETE FROM LayerThumbnail WHERE MainId=?", t);
    }

    sqlite3* db_;
    std::set<int64_t> done_;
    std::vector<std::string> chunks_;
};

}  // namespace

// Removes the layer (a folder with all its contents), unlinks it from its
// parent's chain and moves the current layer when it was removed. Nothing
// changes when the layer does not exist, is the root folder, or sits in a
// tree that loops below it; a failing statement rolls everything back.
bool OrvelWriter::deleteLayer(int64_t layerId) {
    if (db_ == nullptr) {
        error_ = "not loaded";
        return false;
    }
    {
        sql::Stmt s(db_, "SELECT 1 FROM Layer WHERE MainId=?");
        s.bind(1, layerId);
        // Id 0 means "none" in every link column, so it can never be unlinked.
        if (layerId <= 0 || !s.row()) {
            error_ = "no such layer";
            return false;
        }
    }
    const int64_t root = sql::scalar(db_, "SELECT CanvasRootFolder FROM Canvas");
    if (layerId == root) {
        error_ = "cannot delete the root folder";
        return false;
    }
    edit::LayerLinks links;
    links.load(db_);
    std::vector<int64_t> victims;
    if (!links.descendants(layerId, root, victims)) {
        error_ = "layers below #" + std::to_string(layerId) + " do not form a tree; nothing deleted";
        return false;
    }
    victims.push_back(layerId);
    const std::set<int64_t> gone(victims.begin(), victims.end());

    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return false;
    auto failed = [&]() { return guard.failWithDatabaseMessage(); };
    Sweep sweep(db_);
    for (int64_t v : victims)
        if (!sweep.layer(v)) return failed();

    // Point every link to a removed layer past it; links inside the removed
    // subtree vanish with their rows.
    for (int64_t v : victims) {
        int64_t next = sql::scalar(db_, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", v);
        if (next == v) next = 0;
        if (!run(db_, "UPDATE Layer SET LayerNextIndex=? WHERE LayerNextIndex=?", next, v) ||
            !run(db_, "UPDATE Layer SET LayerFirstChildIndex=? WHERE LayerFirstChildIndex=?", next, v))
            return failed();
    }
    for (int64_t v : victims)
        if (!run(db_, "DELETE FROM Layer WHERE MainId=?", v)) return failed();

    const int64_t current = sql::scalar(db_, "SELECT CanvasCurrentLayer FROM Canvas");
    if (gone.count(current) != 0) {
        // The topmost remaining top-level layer, or the root folder when none is left.
        edit::LayerLinks after;
        after.load(db_);
        std::vector<int64_t> top;
        int64_t at = 0;
        after.children(root, top, at);
        const int64_t canvasId = sql::scalar(db_, "SELECT MainId FROM Canvas");
        if (!run(db_, "UPDATE Canvas SET CanvasCurrentLayer=? WHERE MainId=?", top.empty() ? root : top.back(),
                 canvasId))
            return failed();
    }
    if (!guard.commit()) return false;

    for (const std::string& chunk : sweep.chunks())
        if (!stillNamed(db_, chunk)) removeExternal(chunk);
    return true;
}

}  // namespace orvel
