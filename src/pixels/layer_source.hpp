// What a layer's pixels come from: the one place that decides it. A layer's
// own pixels come from, in this order of preference,
//   1. its raster: the 100% level of its render mipmap, when that has blocks
//      or an initial colour;
//   2. its object raster (a text layer whose raster holds nothing), when the
//      layer has bounds;
//   3. its thumbnail, when that has blocks, scaled to the layer's bounds by
//      nearest neighbour;
// and its layer mask from the 100% level of its mask mipmap, when the layer
// says it has a mask and that level has blocks. The pixels are placed with
// their top left at the layer's bounds.x, bounds.y; the mask at the canvas
// origin.
//
// layerImage, layerRegion (pixels/layer_read.cpp), layerPixels and the
// compositor's reads (render/document_layers.cpp) all resolve a layer through
// this plan and read any window of a source exactly as the same window of its
// whole read, so the three cannot disagree.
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

// The source of the layer's own pixels (steps 1 to 3 above).
PixelSource layerSource(const OrvelFile& f, const LayerInfo& layer);

// The source of the layer's mask.
PixelSource maskSource(const OrvelFile& f, const LayerInfo& layer);

// The sources one read of a layer uses: its pixels unless it shows only the
// mask, its mask unless it shows only the plain pixels.
struct LayerPlan {
    PixelSource pixels;
    PixelSource mask;
};

// The plan of a read in mode; refused when a source it needs is refused.
Status planLayer(const OrvelFile& f, const LayerInfo& layer, ImageMode mode, LayerPlan& out);

// Window win (inside the source's width x height) of a source that resolved
// to ok, into out (pixel (win.x0, win.y0) at out's pixel (0, 0)). With
// `painted`, as readWindow: only the pixels inside it are to be read.
void readSource(Reader& rd, const PixelSource& source, const Window& win, const Rows& out,
                Window* painted = nullptr);

// The whole of a source that resolved to ok, as an RGBA image of its size.
void readWholeSource(Reader& rd, const PixelSource& source, Image& image);

}  // namespace orvel::pixels
