// The layer tree as links (first child, next sibling) read in one query, so
// edits can check positions and walk chains without looping on bad data.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace orvel::edit {

struct LayerLink {
    int64_t firstChild = 0;
    int64_t next = 0;
    bool folder = false;  // bit 0 of LayerFolder
};

enum class ChainEnd {
    ok,       // the chain ends with 0
    loops,    // it comes back to a layer already walked
    missing,  // it names a layer that has no row
};

class LayerLinks {
public:
    // Reads every Layer row; false when the table cannot be read.
    bool load(sqlite3* db);

    const LayerLink* find(int64_t id) const;
    bool has(int64_t id) const { return find(id) != nullptr; }

    // The direct children of parent in chain order (bottom to top). On a loop
    // or a missing layer, stops there and names the offending id in at.
    ChainEnd children(int64_t parent, std::vector<int64_t>& out, int64_t& at) const;

    // Every layer reachable from root through first-child and sibling links
    // (the root included), mapped to the layer whose child chain holds it
    // (0 for the root). Each layer is entered once, so loops end the walk.
    std::map<int64_t, int64_t> reachable(int64_t root) const;

    // Every layer below id (its children, their children, ...). False when a
    // walk meets a layer twice or meets stop: the tree there is not a tree.
    bool descendants(int64_t id, int64_t stop, std::vector<int64_t>& out) const;

private:
    std::map<int64_t, LayerLink> links_;
};

}  // namespace orvel::edit
