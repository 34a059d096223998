// The layer tree as links (first child, next sibling) read in one query, so
// edits can check positions and walk chains without looping on bad data, and
// find every link to a layer without scanning the table.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::edit {

struct LayerLink {
    int64_t firstChild = 0;
    int64_t next = 0;
    bool folder = false;  // bit 0 of LayerFolder
};

// One link to a layer: the first-child link or the next-sibling link of `from`.
struct LinkRef {
    int64_t from = 0;
    bool firstChild = false;
    bool operator==(const LinkRef&) const = default;
};

enum class ChainEnd {
    ok,       // the chain ends with 0
    loops,    // it comes back to a layer already walked
    missing,  // it names a layer that has no row
};

// Where every layer reachable from the root folder hangs, as one walk finds
// it: each layer maps to the layer whose child chain holds it (0 for the
// root), each of them to the last layer of its child chain (when it has
// children). clean: the walk met no layer twice and no missing layer, so the
// reachable part is a tree.
struct TreeShape {
    std::map<int64_t, int64_t> owner;
    std::map<int64_t, int64_t> lastChild;
    bool clean = true;
};

class LayerLinks {
public:
    // Reads every Layer row; false when the table cannot be read (error then
    // holds the database's message when the rows could not be read through).
    bool load(sqlite3* db, std::string* error = nullptr);

    const LayerLink* find(int64_t id) const;
    bool has(int64_t id) const { return find(id) != nullptr; }
    // False when two rows share a MainId (the later one is the one kept).
    bool unique() const { return unique_; }
    // Every link of every row that names id.
    const std::vector<LinkRef>& linksTo(int64_t id) const;

    // The direct children of parent in chain order (bottom to top). On a loop
    // or a missing layer, stops there and names the offending id in at.
    ChainEnd children(int64_t parent, std::vector<int64_t>& out, int64_t& at) const;

    // Every layer reachable from root through first-child and sibling links
    // (the root included), mapped to the layer whose child chain holds it
    // (0 for the root). Each layer is entered once, so loops end the walk.
    std::map<int64_t, int64_t> reachable(int64_t root) const;
    // The same walk with the last child of every chain and whether it was clean.
    TreeShape shape(int64_t root) const;

    // Every layer below id (its children, their children, ...). False when a
    // walk meets a layer twice or meets stop: the tree there is not a tree.
    bool descendants(int64_t id, int64_t stop, std::vector<int64_t>& out) const;

    // Changes made to the table, mirrored: a new row, a link of `from` that
    // held `was` now holding `now` (as "UPDATE ... WHERE MainId=from AND
    // link=was" does), a row removed with its links, a folder flag.
    void add(int64_t id, const LayerLink& link);
    void relink(const LinkRef& ref, int64_t was, int64_t now);
    void erase(int64_t id);
    void setFolder(int64_t id, bool folder);

private:
    void noteLink(int64_t to, const LinkRef& ref);
    void dropLink(int64_t to, const LinkRef& ref);

    std::map<int64_t, LayerLink> links_;
    std::map<int64_t, std::vector<LinkRef>> linksTo_;
    bool unique_ = true;
};

}  // namespace orvel::edit
