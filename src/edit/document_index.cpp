// Reading the document index in one pass per table, and keeping it in step
// with the writer's own changes.
#include "edit/document_index.hpp"

#include "db/fields.hpp"
#include "db/sql.hpp"

namespace orvel::edit {

namespace {

// Runs a statement of two columns over every row; a statement that cannot be
// prepared (a table or column the document lacks) gives no rows.
template <class Row>
bool eachRow(sqlite3* db, const char* text, std::string& error, Row row) {
    sql::Stmt s(db, text);
    while (s.row()) row(s);
    // row() returns false both after the last row and on an error partway, so runFailed() tells a
    // complete read from one cut short.
    if (!s.runFailed()) return true;
    error = s.errorMessage();
    return false;
}

// Pairs with the change counter: sqlite3_total_changes64 counts inserted, updated and deleted rows
// but not a CREATE or ALTER, which moves schema_version instead.
int64_t schemaVersion(sqlite3* db) { return sql::scalar(db, "PRAGMA schema_version"); }

}  // namespace

// Starts from an empty index, so nothing survives from an earlier read. A failed load leaves
// changes_ at -1, which the change counter never equals, so current() stays false for it.
bool DocumentIndex::load(sqlite3* db, std::string& error) {
    *this = DocumentIndex{};
    sql::Failures failures;
    root_ = db::fieldOf(db, db::Field::canvasRootFolder, &failures);
    noTriggers_ = sql::scalar(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='trigger'", &failures) == 0;
    if (failures.any()) {
        error = failures.message();
        return false;
    }
    // A false result with an empty message means the Layer query could not be prepared; that
    // passes as an empty tree, and only a real read error ends the load. The separate string keeps
    // old text in error from being taken for one.
    std::string linkError;
    if (!links_.load(db, &linkError) && !linkError.empty()) {
        error = linkError;
        return false;
    }
    tree_ = links_.shape(root_);
    // The passes are joined with &&, so the first one that fails stops the rest and its message is
    // the one left in error.
    const bool read =
        eachRow(db, "SELECT MainId, LayerId FROM Offscreen WHERE typeof(LayerId)='integer'", error,
                [&](sql::Stmt& s) {
                    layersOf_[s.int64(0)].push_back(s.int64(1));
                    byLayer_[s.int64(1)].insert(s.int64(0));
                }) &&
        eachRow(db, "SELECT MainId, BlockData FROM Offscreen WHERE typeof(BlockData) IN ('text','blob')", error,
                [&](sql::Stmt& s) {
                    std::string name(s.text(1));
                    // The name is copied as the key here first, because the push into namesOf_
                    // moves it away.
                    names_[name].insert(s.int64(0));
                    namesOf_[s.int64(0)].push_back(std::move(name));
                }) &&
        eachRow(db, "SELECT MainId, Offscreen FROM MipmapInfo WHERE Offscreen IS NOT NULL", error,
                [&](sql::Stmt& s) { addUse(levels_, s.int64(0), s.int64(1)); }) &&
        eachRow(db, "SELECT MainId, ThumbnailOffscreen FROM LayerThumbnail WHERE ThumbnailOffscreen IS NOT NULL",
                error, [&](sql::Stmt& s) { addUse(thumbnails_, s.int64(0), s.int64(1)); }) &&
        eachRow(db, "SELECT ExternalID FROM ExternalChunk WHERE typeof(ExternalID) IN ('text','blob')", error,
                [&](sql::Stmt& s) { recorded_.emplace(s.text(0)); });
    if (!read) return false;
    stamp(db);
    return true;
}

bool DocumentIndex::current(sqlite3* db) const {
    return changes_ == sqlite3_total_changes64(db) && schema_ == schemaVersion(db);
}

void DocumentIndex::stamp(sqlite3* db) {
    changes_ = sqlite3_total_changes64(db);
    schema_ = schemaVersion(db);
}

const int64_t* DocumentIndex::ownerOf(int64_t id) const {
    auto it = tree_.owner.find(id);
    return it == tree_.owner.end() ? nullptr : &it->second;
}

// Returns a copy in ascending id order, so a caller can go on looping over it while
// offscreenDeleted() shrinks the set behind it.
std::vector<int64_t> DocumentIndex::offscreensOf(int64_t layer) const {
    auto it = byLayer_.find(layer);
    return it == byLayer_.end() ? std::vector<int64_t>{} : std::vector<int64_t>(it->second.begin(), it->second.end());
}

bool DocumentIndex::used(int64_t offscreen) const {
    auto it = useCount_.find(offscreen);
    return it != useCount_.end() && it->second > 0;
}

bool DocumentIndex::named(const std::string& chunk) const {
    auto it = names_.find(chunk);
    return it != names_.end() && !it->second.empty();
}

// Neither set loses an id until the next load, so a true answer can outlive the row it came from,
// while a false one needs no query.
bool DocumentIndex::mayBeRecorded(const std::string& id) const {
    return recorded_.count(id) != 0 || drawn_.count(id) != 0;
}

void DocumentIndex::addUse(Uses& table, int64_t row, int64_t offscreen) {
    table[row].push_back(offscreen);
    ++useCount_[offscreen];
}

// Takes back one count for each entry addUse() pushed. If levels 7 and 8 both use offscreen 3, its
// count is 2; dropping level 7 leaves 1 and used(3) stays true, and dropping level 8 removes the
// entry.
void DocumentIndex::dropUses(Uses& table, int64_t row) {
    auto it = table.find(row);
    if (it == table.end()) return;
    for (int64_t offscreen : it->second)
        if (auto c = useCount_.find(offscreen); c != useCount_.end() && --c->second <= 0) useCount_.erase(c);
    table.erase(it);
}

void DocumentIndex::offscreenAdded(int64_t id, int64_t layer, const std::string& blockData) {
    layersOf_[id].push_back(layer);
    byLayer_[layer].insert(id);
    namesOf_[id].push_back(blockData);
    names_[blockData].insert(id);
}

// Finds the reverse entries through the id's own lists instead of scanning both maps. The comma
// expressions erase the id first and then test for an empty set, so a layer or name without
// offscreens keeps no entry.
void DocumentIndex::offscreenDeleted(int64_t id) {
    if (auto it = layersOf_.find(id); it != layersOf_.end()) {
        for (int64_t layer : it->second)
            if (auto l = byLayer_.find(layer); l != byLayer_.end() && (l->second.erase(id), l->second.empty()))
                byLayer_.erase(l);
        layersOf_.erase(it);
    }
    if (auto it = namesOf_.find(id); it != namesOf_.end()) {
        for (const std::string& name : it->second)
            if (auto n = names_.find(name); n != names_.end() && (n->second.erase(id), n->second.empty()))
                names_.erase(n);
        namesOf_.erase(it);
    }
}

void DocumentIndex::layerAdded(int64_t id, const LayerLink& link, int64_t parent, int64_t after) {
    const LinkRef into = after == 0 ? LinkRef{parent, true} : LinkRef{after, false};
    const LayerLink* holder = links_.find(into.from);
    // The old target must be read before relink() overwrites it, since relink() acts only when the
    // link still holds that value. Adding 12 after 5 in the chain 5, 9 gives was = 9; 5 then
    // points to 12, and link.next has to be 9 to keep the chain whole.
    const int64_t was = holder == nullptr ? 0 : into.firstChild ? holder->firstChild : holder->next;
    links_.relink(into, was, id);
    links_.add(id, link);
    tree_.owner.emplace(id, parent);
    if (link.next == 0) tree_.lastChild[parent] = id;
}

void DocumentIndex::relinked(const LinkRef& ref, int64_t was, int64_t now) {
    links_.relink(ref, was, now);
    // Only a link that becomes 0 moves the end of a chain. With the chain 5, 9, removing 9 sets
    // the sibling link of 5 to 0, so 5 becomes its owner's last child; a first-child link set to 0
    // means the folder is now empty.
    if (now != 0) return;
    if (ref.firstChild) {
        tree_.lastChild.erase(ref.from);
    } else if (const int64_t* owner = ownerOf(ref.from)) {
        tree_.lastChild[*owner] = ref.from;
    }
}

// Removes the layer's own entries and outgoing links only. Links that point to it, and its owner's
// last child, are brought up to date by relinked().
void DocumentIndex::layerDeleted(int64_t id) {
    links_.erase(id);
    tree_.owner.erase(id);
    tree_.lastChild.erase(id);
}

}  // namespace orvel::edit
