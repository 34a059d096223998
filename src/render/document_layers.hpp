// A loaded document as the compositor sees it.
#pragma once

#include "orvel/orvel_file.hpp"
#include "render/compositor.hpp"

namespace orvel::render {

class DocumentLayers final : public LayerSource {
public:
    explicit DocumentLayers(const OrvelFile& file) : file_(file) {}
    const std::vector<LayerInfo>& layers() const override { return file_.layers(); }
    const std::vector<int32_t>* childrenOf(int64_t parentId) const override;
    bool pixels(const LayerInfo& layer, Image& out) const override;
    bool mask(const LayerInfo& layer, Image& out) const override;
    bool filterRecord(const LayerInfo& layer, std::vector<uint8_t>& out) const override;

private:
    const OrvelFile& file_;
};

}  // namespace orvel::render
