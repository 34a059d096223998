// How many nested levels of a walk hold pixels at once, found by walking the
// tree as the compositor does without drawing.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "render/blend_modes.hpp"
#include "render/compositor.hpp"

namespace orvel::render {

NestingTooDeep::NestingTooDeep()
    : std::runtime_error("folders nested too deeply: more than " + std::to_string(kMaxHeldLevels) +
                         " nested levels would hold pixels of their own at once") {}

namespace {

struct Frame {
    const std::vector<int32_t>* kids;
    size_t next = 0;
    int64_t id = 0;
    size_t owner = 0;  // the frame whose image this level draws into (0: the caller's)
    bool isolated = false;
    bool opened = false;  // this frame put its folder id into the open set
    bool baseHeld = false;
    bool imageHeld = false;
};

// The compositor's walk, keeping count of what the open levels hold: a
// level's clipping base from the first layer drawn at that level, an isolated
// folder's image from the first layer drawn into it (at its own level or
// through pass-through folders inside it), both until the level closes. A
// base is let go early when the folder opened above it will not read it.
class Walk {
public:
    explicit Walk(const LayerSource& source) : source_(source) {}

    // True when at no point more than the bound of levels hold an image, or a base.
    bool fits(int64_t parentId) {
        const std::vector<int32_t>* kids = source_.childrenOf(parentId);
        if (kids == nullptr) return true;
        stack_.push_back(Frame{kids, 0, parentId, 0, false, false});
        open_.insert(parentId);
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            if (tooMany_) return false;
            if (f.next >= f.kids->size()) {
                close();
                continue;
            }
            const LayerInfo& l = source_.layers()[size_t((*f.kids)[f.next++])];
            const bool passThrough = l.isFolder && isPassThrough(modeOf(l));
            if (l.visibility == 0 || (l.isFilter && !passThrough)) continue;
            if (l.isFolder)
                open(l, !passThrough);
            else
                drawAt(stack_.size() - 1);
        }
        return !tooMany_;
    }

private:
    void open(const LayerInfo& folder, bool isolated) {
        const size_t parent = stack_.size() - 1;
        if (!isolated || folder.clipping == 0) letBaseGo(stack_[parent]);
        // A folder inside itself is walked empty, as it is drawn.
        const bool opened = open_.insert(folder.mainId).second;
        const std::vector<int32_t>* kids = opened ? source_.childrenOf(folder.mainId) : nullptr;
        const size_t owner = isolated ? parent + 1 : stack_[parent].owner;
        stack_.push_back(Frame{kids != nullptr ? kids : &none_, 0, folder.mainId, owner, isolated, opened});
    }

    // A closing isolated folder is drawn onto its parent before its own image goes.
    void close() {
        Frame& done = stack_.back();
        if (done.isolated) drawAt(stack_.size() - 2);
        letBaseGo(done);
        if (done.imageHeld) --images_;
        if (done.opened) open_.erase(done.id);
        stack_.pop_back();
    }

    void drawAt(size_t level) {
        Frame& f = stack_[level];
        if (!f.baseHeld) ++bases_;
        f.baseHeld = true;
        if (f.owner != 0) {  // 0: the caller's image, which costs nothing here
            Frame& target = stack_[f.owner];
            if (!target.imageHeld) ++images_;
            target.imageHeld = true;
        }
        tooMany_ = tooMany_ || images_ > kMaxHeldLevels || bases_ > kMaxHeldLevels;
    }

    void letBaseGo(Frame& f) {
        if (f.baseHeld) --bases_;
        f.baseHeld = false;
    }

    const LayerSource& source_;
    const std::vector<int32_t> none_;
    std::vector<Frame> stack_;
    std::unordered_set<int64_t> open_;
    uint64_t images_ = 0, bases_ = 0;
    bool tooMany_ = false;
};

}  // namespace

void checkNesting(const LayerSource& source, int64_t parentId) {
    if (!Walk(source).fits(parentId)) throw NestingTooDeep();
}

}  // namespace orvel::render
