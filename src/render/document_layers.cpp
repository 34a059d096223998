// The compositor's reads from a loaded document: what each layer reads is
// resolved by the plan of pixels/layer_source.hpp, never decided here.
#include "render/document_layers.hpp"

#include "db/layer_table.hpp"

namespace orvel::render {

namespace {
constexpr size_t kMinFilterRecord = 8;
namespace px = orvel::pixels;  // DocumentLayers::pixels hides the namespace
}  // namespace

// The root folder's id selects the top level; any other id its layer's children.
DocumentLayers::DocumentLayers(const OrvelFile& file, const VisibilityOverride& visibility)
    : file_(file), overridden_(file.layers()) {
    for (LayerInfo& layer : *overridden_) {
        if (visibility.hidden.count(layer.mainId) != 0)
            layer.visibility = 0;
        else if (visibility.shown.count(layer.mainId) != 0 && layer.visibility == 0)
            layer.visibility = 1;
    }
}

const std::vector<int32_t>* DocumentLayers::childrenOf(int64_t parentId) const {
    if (parentId == file_.rootFolder()) return &file_.roots();
    const int32_t i = file_.layerIndex(parentId);
    if (i < 0) return nullptr;
    return &file_.layers()[size_t(i)].children;
}

bool DocumentLayers::pixels(const LayerInfo& layer, Image& out) const { return file_.layerPixels(layer, out); }

// The layer's mask, whole, when its plan has one that reads.
bool DocumentLayers::mask(const LayerInfo& layer, Image& out) const {
    const px::PixelSource s = px::maskSource(file_, layer);
    if (s.status != px::Status::ok) return false;
    px::Reader rd(file_);
    readWholeSource(rd, s, out);
    return true;
}

// The FilterLayerInfo blob of the layer's row, when it has at least 8 bytes.
bool DocumentLayers::filterRecord(const LayerInfo& layer, std::vector<uint8_t>& out) const {
    std::vector<uint8_t> record;
    if (!db::filterLayerInfo(file_.db(), layer.mainId, record) || record.size() < kMinFilterRecord) return false;
    out = std::move(record);
    return true;
}

// Kept with the document, so that the next render of it (a tile server asks
// for many small rectangles) builds no filter program again.
FilterMemo* DocumentLayers::filterMemo() const {
    std::shared_ptr<void>& memo = file_.renderMemo();
    if (!memo) memo = std::make_shared<FilterMemo>();
    return static_cast<FilterMemo*>(memo.get());
}

// Every source a layer's pixels or mask can come from reads by rectangles
// exactly as the whole read would give them; a source of no pixels at all is
// left to the whole read.
int64_t DocumentLayers::regionSource(const LayerInfo& layer, bool mask, uint32_t& width, uint32_t& height) const {
    const px::PixelSource s = mask ? px::maskSource(file_, layer) : px::layerSource(file_, layer);
    if (s.status != px::Status::ok || s.width == 0 || s.height == 0) return 0;
    width = s.width;
    height = s.height;
    sources_.push_back(s);
    return int64_t(sources_.size());
}

namespace {

// The window of source id (position + 1 in sources) that rect names; false
// when there is none or it reaches past the source.
bool regionWindow(const std::vector<px::PixelSource>& sources, int64_t id, const Rect& rect, px::Window& win) {
    if (id < 1 || uint64_t(id) > sources.size() || rect.empty() || rect.x < 0 || rect.y < 0) return false;
    const px::PixelSource& s = sources[size_t(id - 1)];
    win = px::Window{uint32_t(rect.x), uint32_t(rect.y), uint32_t(rect.x) + uint32_t(rect.width),
                     uint32_t(rect.y) + uint32_t(rect.height)};
    return win.x1 <= s.width && win.y1 <= s.height;
}

// Rectangle win of source id into rows of win.width() * 4 bytes at out (and
// its alphas into rows of win.width() bytes at alpha, if set); with
// `painted`, only the pixels inside it are written (LayerSource::paintedRegion).
void readInto(px::Reader& rd, const std::vector<px::PixelSource>& sources, int64_t id, const px::Window& win,
              uint8_t* out, Rect* painted, uint8_t* alpha = nullptr) {
    px::Window box;
    readSource(rd, sources[size_t(id - 1)], win,
               px::Rows{out, size_t(win.width()) * 4, PixelOrder::rgba, false, alpha, win.width()},
               painted != nullptr ? &box : nullptr);
    if (painted != nullptr)
        *painted = Rect{int32_t(box.x0), int32_t(box.y0), int32_t(box.width()), int32_t(box.height())};
}

bool readRegion(px::Reader& rd, const std::vector<px::PixelSource>& sources, int64_t id, const Rect& rect,
                Image& out, Rect* painted) {
    px::Window win;
    if (!regionWindow(sources, id, rect, win)) return false;
    out.width = win.width();
    out.height = win.height();
    out.pixels.resize(size_t(out.width) * out.height * 4);  // every byte that is read is written
    readInto(rd, sources, id, win, out.pixels.data(), painted);
    return true;
}

bool readRegionInto(px::Reader& rd, const std::vector<px::PixelSource>& sources, int64_t id, const Rect& rect,
                    bool mask, uint8_t* out, Rect& painted, uint8_t* alpha = nullptr) {
    px::Window win;
    if (!regionWindow(sources, id, rect, win)) return false;
    painted = Rect{0, 0, rect.width, rect.height};
    readInto(rd, sources, id, win, out, mask ? nullptr : &painted, alpha);
    return true;
}

// A worker's view: the sources the render named, read with the worker's own
// scratch and block count; nothing that would query the database.
class WorkerLayers final : public LayerSource {
public:
    WorkerLayers(const DocumentLayers& whole, const OrvelFile& file, const std::vector<px::PixelSource>& sources,
                 px::HugeSlab* scratch)
        : whole_(whole), reads_(file, scratch), sources_(sources) {}
    const std::vector<LayerInfo>& layers() const override { return whole_.layers(); }
    const std::vector<int32_t>* childrenOf(int64_t parentId) const override { return whole_.childrenOf(parentId); }
    bool pixels(const LayerInfo&, Image&) const override { return false; }
    bool mask(const LayerInfo&, Image&) const override { return false; }
    bool filterRecord(const LayerInfo&, std::vector<uint8_t>&) const override { return false; }
    bool region(int64_t id, const Rect& rect, Image& out) const override {
        px::Reader rd = reads_.reader();
        return readRegion(rd, sources_, id, rect, out, nullptr);
    }
    bool paintedRegion(int64_t id, const Rect& rect, Image& out, Rect& painted) const override {
        px::Reader rd = reads_.reader();
        return readRegion(rd, sources_, id, rect, out, &painted);
    }
    bool regionInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, Rect& painted) const override {
        px::Reader rd = reads_.reader();
        return readRegionInto(rd, sources_, id, rect, mask, out, painted);
    }
    bool regionAndAlphaInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, uint8_t* alpha, Rect& painted,
                            bool& alphaWritten) const override {
        px::Reader rd = reads_.reader();
        alphaWritten = alpha != nullptr;
        return readRegionInto(rd, sources_, id, rect, mask, out, painted, alpha);
    }

private:
    const DocumentLayers& whole_;
    mutable px::WorkerReader reads_;
    const std::vector<px::PixelSource>& sources_;
};

}  // namespace

bool DocumentLayers::region(int64_t id, const Rect& rect, Image& out) const {
    px::Reader rd(file_);
    return readRegion(rd, sources_, id, rect, out, nullptr);
}

bool DocumentLayers::paintedRegion(int64_t id, const Rect& rect, Image& out, Rect& painted) const {
    px::Reader rd(file_);
    return readRegion(rd, sources_, id, rect, out, &painted);
}

bool DocumentLayers::regionInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, Rect& painted) const {
    px::Reader rd(file_);
    return readRegionInto(rd, sources_, id, rect, mask, out, painted);
}

bool DocumentLayers::regionAndAlphaInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, uint8_t* alpha,
                                        Rect& painted, bool& alphaWritten) const {
    px::Reader rd(file_);
    alphaWritten = alpha != nullptr;
    return readRegionInto(rd, sources_, id, rect, mask, out, painted, alpha);
}

std::unique_ptr<LayerSource> DocumentLayers::worker(px::HugeSlab* scratch) const {
    return std::make_unique<WorkerLayers>(*this, file_, sources_, scratch);
}

}  // namespace orvel::render
