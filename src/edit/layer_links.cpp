// Reading and walking the layer tree's links with every walk bounded.
#include "edit/layer_links.hpp"

#include "db/sql.hpp"

namespace orvel::edit {

bool LayerLinks::load(sqlite3* db) {
    links_.clear();
    sql::Stmt s(db, "SELECT MainId, LayerFirstChildIndex, LayerNextIndex, LayerFolder FROM Layer");
    if (!s.ok()) return false;
    while (s.row()) links_[s.int64(0)] = LayerLink{s.int64(1), s.int64(2), (s.int64(3) & 1) != 0};
    return true;
}

const LayerLink* LayerLinks::find(int64_t id) const {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : &it->second;
}

ChainEnd LayerLinks::children(int64_t parent, std::vector<int64_t>& out, int64_t& at) const {
    out.clear();
    at = 0;
    const LayerLink* p = find(parent);
    if (p == nullptr) return ChainEnd::ok;
    std::set<int64_t> seen{parent};
    for (int64_t c = p->firstChild; c != 0;) {
        const LayerLink* l = find(c);
        if (l == nullptr) { at = c; return ChainEnd::missing; }
        if (!seen.insert(c).second) { at = c; return ChainEnd::loops; }
        out.push_back(c);
        c = l->next;
    }
    return ChainEnd::ok;
}

std::map<int64_t, int64_t> LayerLinks::reachable(int64_t root) const {
    std::map<int64_t, int64_t> parentOf;
    if (!has(root)) return parentOf;
    parentOf[root] = 0;
    // Pending chains as (first layer, owner); explicit so deep trees need no stack.
    std::vector<std::pair<int64_t, int64_t>> pending{{find(root)->firstChild, root}};
    while (!pending.empty()) {
        auto [c, owner] = pending.back();
        pending.pop_back();
        while (c != 0) {
            const LayerLink* l = find(c);
            if (l == nullptr || !parentOf.emplace(c, owner).second) break;
            if (l->firstChild != 0) pending.emplace_back(l->firstChild, c);
            c = l->next;
        }
    }
    return parentOf;
}

bool LayerLinks::descendants(int64_t id, int64_t stop, std::vector<int64_t>& out) const {
    out.clear();
    const LayerLink* top = find(id);
    if (top == nullptr) return true;
    std::set<int64_t> seen{id};
    std::vector<int64_t> pending{top->firstChild};
    while (!pending.empty()) {
        int64_t c = pending.back();
        pending.pop_back();
        while (c != 0) {
            if (c == stop || !seen.insert(c).second) return false;
            const LayerLink* l = find(c);
            if (l == nullptr) break;  // nothing stored there to delete
            out.push_back(c);
            if (l->firstChild != 0) pending.push_back(l->firstChild);
            c = l->next;
        }
    }
    return true;
}

}  // namespace orvel::edit
