// The position rules of the layer tree and the link writes that place a layer.
#include "edit/tree_position.hpp"

#include <vector>

#include "db/sql.hpp"

namespace orvel::edit {

namespace {

std::string idText(int64_t id) { return "#" + std::to_string(id); }

// The last child of folder, 0 when it has none; false, with the reason, when
// its chain loops or names a missing layer.
bool lastChildOf(const DocumentIndex& index, int64_t folder, int64_t& last, std::string& error) {
    if (index.tree().clean) {
        // Every chain of a clean tree ends: its last child is known.
        const auto it = index.tree().lastChild.find(folder);
        last = it == index.tree().lastChild.end() ? 0 : it->second;
        return true;
    }
    std::vector<int64_t> kids;
    int64_t at = 0;
    switch (index.links().children(folder, kids, at)) {
        case ChainEnd::loops:
            error = "children of folder " + idText(folder) + " loop at layer " + idText(at);
            return false;
        case ChainEnd::missing:
            error = "children of folder " + idText(folder) + " lead to missing layer " + idText(at);
            return false;
        case ChainEnd::ok:
            break;
    }
    last = kids.empty() ? 0 : kids.back();
    return true;
}

}  // namespace

bool resolvePosition(const DocumentIndex& index, int64_t after, int64_t parent, Position& out, std::string& error) {
    const int64_t root = index.root();
    if (index.ownerOf(root) == nullptr) {
        error = "canvas has no root folder";
        return false;
    }
    if (after > 0) {
        // The sibling decides; a parent given as well must be the sibling's.
        const int64_t* owner = index.ownerOf(after);
        if (owner == nullptr || after == root) {
            error = "after " + idText(after) + " names no layer in the tree";
            return false;
        }
        if (parent != 0 && *owner != parent) {
            error = "after " + idText(after) + " is not a child of parent " + idText(parent);
            return false;
        }
        out = Position{*owner, after};
        return true;
    }
    const int64_t folder = parent != 0 ? parent : root;
    const LayerLink* link = index.links().find(folder);
    if (index.ownerOf(folder) == nullptr || link == nullptr || (folder != root && !link->folder)) {
        error = "parent " + idText(folder) + " names no folder in the tree";
        return false;
    }
    int64_t last = 0;
    if (!lastChildOf(index, folder, last, error)) return false;
    out = Position{folder, after < 0 ? last : 0};
    return true;
}

bool linkAt(sqlite3* db, const LayerLinks& links, const Position& pos, int64_t layer, int64_t& following,
            std::string& error) {
    auto setLink = [&](const char* text, int64_t value, int64_t row) {
        sql::Stmt s(db, text);
        s.bind(1, value).bind(2, row);
        if (s.done()) return true;
        error = s.errorMessage();
        return false;
    };
    following = pos.after == 0 ? links.find(pos.parent)->firstChild : links.find(pos.after)->next;
    const bool linked = pos.after == 0
                            ? setLink("UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=?", layer, pos.parent)
                            : setLink("UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", layer, pos.after);
    return linked && setLink("UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", following, layer);
}

}  // namespace orvel::edit
