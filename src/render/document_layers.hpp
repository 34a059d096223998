// A loaded document as the compositor sees it.
#pragma once

#include <optional>
#include <vector>

#include "orvel/orvel_file.hpp"
#include "pixels/layer_source.hpp"
#include "render/compositor.hpp"

namespace orvel::render {

class DocumentLayers final : public LayerSource {
public:
    explicit DocumentLayers(const OrvelFile& file) : file_(file) {}
    // The document with the visibility of the layers the override names
    // replaced (a copy of the layer list, for this render only).
    DocumentLayers(const OrvelFile& file, const VisibilityOverride& visibility);
    const std::vector<LayerInfo>& layers() const override { return overridden_ ? *overridden_ : file_.layers(); }
    const std::vector<int32_t>* childrenOf(int64_t parentId) const override;
    bool pixels(const LayerInfo& layer, Image& out) const override;
    bool mask(const LayerInfo& layer, Image& out) const override;
    bool filterRecord(const LayerInfo& layer, std::vector<uint8_t>& out) const override;
    int64_t regionSource(const LayerInfo& layer, bool mask, uint32_t& width, uint32_t& height) const override;
    bool region(int64_t id, const Rect& rect, Image& out) const override;
    bool paintedRegion(int64_t id, const Rect& rect, Image& out, Rect& painted) const override;
    bool regionInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, Rect& painted) const override;
    bool regionAndAlphaInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, uint8_t* alpha, Rect& painted,
                            bool& alphaWritten) const override;
    std::unique_ptr<LayerSource> worker(pixels::HugeSlab* scratch) const override;
    FilterMemo* filterMemo() const override;

private:
    const OrvelFile& file_;
    std::optional<std::vector<LayerInfo>> overridden_;
    // The sources regionSource named (id: position + 1), for one render.
    mutable std::vector<orvel::pixels::PixelSource> sources_;
};

}  // namespace orvel::render
