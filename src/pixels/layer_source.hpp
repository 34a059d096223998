// Where a layer's own pixels and its mask come from, resolved once, and any
// window of them read exactly as the same window of the whole read. The layer
// reads (whole and by rectangle) and the compositor's tiles share it.
#pragma once

#include "pixels/offscreen_read.hpp"

namespace orvel::pixels {

struct PixelSource {
    Status status = Status::absent;
    Offscreen offscreen;  // the raster, the object raster (text) or the thumbnail
    bool scaled = false;  // the thumbnail, scaled to width x height by nearest neighbour
    uint32_t width = 0;   // the pixels' size; their top left is the layer's bounds.x, bounds.y
    uint32_t height = 0;
};

// The source layerPixels reads: the raster offscreen when it has blocks or an
// initial colour, else the object raster, else the thumbnail.
PixelSource layerSource(const OrvelFile& f, const LayerInfo& layer);

// The layer mask's 100% raster when the layer says it has one with blocks.
PixelSource maskSource(const OrvelFile& f, const LayerInfo& layer);

// Window win (inside the source's width x height) of a source that resolved
// to ok, into out (pixel (win.x0, win.y0) at out's pixel (0, 0)).
void readSource(Reader& rd, const PixelSource& source, const Window& win, const Rows& out);

}  // namespace orvel::pixels
