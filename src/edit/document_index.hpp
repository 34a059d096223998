// What the layer operations must find in a document whose tables have no
// index on the columns they search: the layer tree's links in both
// directions, where each layer hangs, the offscreens of each layer and the
// chunk ids they name, which offscreens mipmap levels and thumbnails use, and
// the external ids in use. Read once, one pass per table, and kept between
// calls while nothing but the writer's own operations changes the database;
// those operations mirror their changes into it, so a call costs what it
// touches instead of the size of the document.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edit/layer_links.hpp"

namespace orvel::edit {

class DocumentIndex {
public:
    // Reads the index; false, with the database's message, when a table
    // cannot be read through. Tables or columns a document lacks read as empty.
    bool load(sqlite3* db, std::string& error);

    // ---- keeping it between calls ----
    // True while the database holds exactly what the index was read from or
    // brought up to date with (no change since stamp(), no schema change).
    bool current(sqlite3* db) const;
    void stamp(sqlite3* db);
    // True when the index may outlive one call: no trigger can change rows
    // behind an operation's back, every layer id is unique and the tree is
    // clean. Otherwise it is read afresh for every call.
    bool keepable() const { return noTriggers_ && links_.unique() && tree_.clean; }

    // ---- the layer tree ----
    int64_t root() const { return root_; }
    const LayerLinks& links() const { return links_; }
    const TreeShape& tree() const { return tree_; }
    // The folder whose child chain holds id, or nullptr when id cannot be
    // reached from the root folder.
    const int64_t* ownerOf(int64_t id) const;

    // ---- rasters ----
    // Offscreens whose LayerId is layer.
    std::vector<int64_t> offscreensOf(int64_t layer) const;
    // True when a MipmapInfo or LayerThumbnail row uses the offscreen.
    bool used(int64_t offscreen) const;
    // True when an Offscreen row's BlockData (text or blob) has these bytes.
    bool named(const std::string& chunk) const;
    // True when the id may be used by an ExternalChunk row or was handed out
    // by the writer (a superset: the caller confirms in the database).
    bool mayBeRecorded(const std::string& id) const;

    // ---- changes made by an operation, mirrored ----
    void drawn(const std::string& externalId) { drawn_.insert(externalId); }
    void recorded(const std::string& externalId) { recorded_.insert(externalId); }
    void offscreenAdded(int64_t id, int64_t layer, const std::string& blockData);
    void levelAdded(int64_t level, int64_t offscreen) { addUse(levels_, level, offscreen); }
    void thumbnailAdded(int64_t thumbnail, int64_t offscreen) { addUse(thumbnails_, thumbnail, offscreen); }
    // The new layer, linked into the chain of parent after `after` (0: as
    // the first child); `following` is the layer that now comes after it.
    void layerAdded(int64_t id, const LayerLink& link, int64_t parent, int64_t after);
    void offscreenDeleted(int64_t id);
    void levelDeleted(int64_t level) { dropUses(levels_, level); }
    void thumbnailDeleted(int64_t thumbnail) { dropUses(thumbnails_, thumbnail); }
    // A link rewritten by a deletion; in a clean tree a chain that now ends
    // early gets its new last child.
    void relinked(const LinkRef& ref, int64_t was, int64_t now);
    void layerDeleted(int64_t id);
    void folderSet(int64_t id, bool folder) { links_.setFolder(id, folder); }

private:
    using Uses = std::unordered_map<int64_t, std::vector<int64_t>>;  // row -> offscreens it uses
    void addUse(Uses& table, int64_t row, int64_t offscreen);
    void dropUses(Uses& table, int64_t row);

    int64_t root_ = 0;
    LayerLinks links_;
    TreeShape tree_;
    // Offscreen rows both ways: MainId -> what its rows hold (a repeated
    // MainId has several), and LayerId / BlockData bytes -> MainIds.
    std::unordered_map<int64_t, std::vector<int64_t>> layersOf_;
    std::unordered_map<int64_t, std::vector<std::string>> namesOf_;
    std::unordered_map<int64_t, std::set<int64_t>> byLayer_;
    std::unordered_map<std::string, std::set<int64_t>> names_;
    Uses levels_, thumbnails_;
    std::unordered_map<int64_t, int64_t> useCount_;  // offscreen -> rows that use it
    std::unordered_set<std::string> recorded_, drawn_;
    bool noTriggers_ = false;
    int64_t changes_ = -1;
    int64_t schema_ = -1;
};

}  // namespace orvel::edit
