// Reading and walking the layer tree's links with every walk bounded.
#include "edit/layer_links.hpp"

#include <algorithm>

#include "db/sql.hpp"

namespace orvel::edit {

// Holds the layer tree as two maps that must agree: each layer's outgoing links, and for each
// target the links that name it. Loading fills both from one query, the walks follow the outgoing
// links and remember visited layers so bad data cannot trap them, and the mutators change both
// maps together. The value 0 ends a chain and is never stored as a target.
bool LayerLinks::load(sqlite3* db, std::string* error) {
    links_.clear();
    linksTo_.clear();
    unique_ = true;
    sql::Stmt s(db, "SELECT MainId, LayerFirstChildIndex, LayerNextIndex, LayerFolder FROM Layer");
    // Leaves error untouched, which is how a caller tells a query that could not be prepared from
    // a read that broke off.
    if (!s.ok()) return false;
    std::vector<std::pair<int64_t, LayerLink>> rows;
    while (s.row()) rows.emplace_back(s.int64(0), LayerLink{s.int64(1), s.int64(2), (s.int64(3) & 1) != 0});
    if (s.runFailed()) {
        if (error != nullptr) *error = s.errorMessage();
        links_.clear();
        return false;
    }
    for (const auto& [id, link] : rows) {
        // The insertion stands left of && so that it still runs once unique_ is false.
        unique_ = links_.insert_or_assign(id, link).second && unique_;
        // Links of every row count, also of a row whose MainId repeats.
        noteLink(link.firstChild, {id, true});
        noteLink(link.next, {id, false});
    }
    return true;
}

const LayerLink* LayerLinks::find(int64_t id) const {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : &it->second;
}

const std::vector<LinkRef>& LayerLinks::linksTo(int64_t id) const {
    static const std::vector<LinkRef> kNone;
    auto it = linksTo_.find(id);
    return it == linksTo_.end() ? kNone : it->second;
}

ChainEnd LayerLinks::children(int64_t parent, std::vector<int64_t>& out, int64_t& at) const {
    out.clear();
    at = 0;
    const LayerLink* p = find(parent);
    if (p == nullptr) return ChainEnd::ok;
    // Seeding the set with the parent makes a chain that leads back to its own folder count as a
    // loop.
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

std::map<int64_t, int64_t> LayerLinks::reachable(int64_t root) const { return shape(root).owner; }

TreeShape LayerLinks::shape(int64_t root) const {
    TreeShape out;
    if (!has(root)) return out;
    out.owner[root] = 0;
    // Pending chains as (first layer, owner); explicit so deep trees need no stack.
    std::vector<std::pair<int64_t, int64_t>> pending{{find(root)->firstChild, root}};
    while (!pending.empty()) {
        auto [c, owner] = pending.back();
        pending.pop_back();
        int64_t last = 0;
        while (c != 0) {
            const LayerLink* l = find(c);
            // emplace() refuses a layer that already has an owner, so the first chain to reach it
            // keeps it and the walk ends there. Root 1 with first child 2, followed by 3, gives
            // owners 1:0, 2:1, 3:1 and last child 1:3.
            if (l == nullptr || !out.owner.emplace(c, owner).second) {
                out.clean = false;
                break;
            }
            if (l->firstChild != 0) pending.emplace_back(l->firstChild, c);
            last = c;
            c = l->next;
        }
        // A chain cut short by a repeated or missing layer gets no last child, as its true end is
        // unknown.
        if (c == 0 && last != 0) out.lastChild[owner] = last;
    }
    return out;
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
            // On this return out holds just the layers met so far, so it is not a full list.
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

void LayerLinks::noteLink(int64_t to, const LinkRef& ref) {
    if (to == 0) return;
    std::vector<LinkRef>& refs = linksTo_[to];
    // A row read twice under one MainId could bring the same link again; each is kept once, so
    // linksTo() has no duplicates.
    if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
}

void LayerLinks::dropLink(int64_t to, const LinkRef& ref) {
    auto it = linksTo_.find(to);
    if (it == linksTo_.end()) return;
    std::erase(it->second, ref);
    if (it->second.empty()) linksTo_.erase(it);
}

void LayerLinks::add(int64_t id, const LayerLink& link) {
    unique_ = links_.insert_or_assign(id, link).second && unique_;
    noteLink(link.firstChild, {id, true});
    noteLink(link.next, {id, false});
}

void LayerLinks::relink(const LinkRef& ref, int64_t was, int64_t now) {
    auto it = links_.find(ref.from);
    if (it == links_.end()) return;
    int64_t& link = ref.firstChild ? it->second.firstChild : it->second.next;
    // A link that no longer holds the expected value leaves both maps as they are.
    if (link != was) return;
    link = now;
    dropLink(was, ref);
    noteLink(now, ref);
}

// Links from other layers to this id remain in linksTo_ until relink() moves them.
void LayerLinks::erase(int64_t id) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    dropLink(it->second.firstChild, {id, true});
    dropLink(it->second.next, {id, false});
    links_.erase(it);
}

void LayerLinks::setFolder(int64_t id, bool folder) {
    auto it = links_.find(id);
    if (it != links_.end()) it->second.folder = folder;
}

}  // namespace orvel::edit
