// Hand-assembled documents for the pixel reader's C++ tests: attributes,
// block records in every layout (with damage knobs), and a small document
// whose layers point at chosen offscreens. Independent of the library's own
// block encoder.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel::testing::px {

using detail::appendBe32;
using detail::appendLe32;
using detail::appendName;

struct Attr {
    uint32_t width = 256, height = 256, cols = 1, rows = 1;
    uint32_t channels = 4, bitDepth = 8, planeBytes = 0;
    uint32_t blockWidth = 256, blockHeight = 256;
    bool init = false;
    uint32_t initColor = 0;  // 0xRRGGBBAA
    std::vector<uint32_t> sizes;
};

inline void appendSection(Bytes& out, const char* name) {
    appendBe32(out, 9);
    for (int i = 0; i < 9; ++i) {
        out.push_back(0);
        out.push_back(uint8_t(name[i]));
    }
}

inline Bytes attribute(const Attr& a) {
    Bytes param, init, block;
    appendSection(param, "Parameter");
    for (uint32_t v : {a.width, a.height, a.cols, a.rows, 1u, 0u, a.channels, a.bitDepth, a.planeBytes})
        appendBe32(param, v);
    param.resize(78, 0);
    appendBe32(param, a.blockHeight);
    appendBe32(param, a.blockWidth);
    param.resize(102, 0);
    appendSection(init, "InitColor");
    for (uint32_t v : {0u, a.init ? 1u : 0u, a.initColor, 0u, 0u}) appendBe32(init, v);
    appendSection(block, "BlockSize");
    for (uint32_t v : {12u, uint32_t(a.sizes.size()), 0u}) appendBe32(block, v);
    for (uint32_t v : a.sizes) appendBe32(block, v);
    Bytes out;
    for (uint32_t v : {16u, uint32_t(param.size()), uint32_t(init.size()), uint32_t(block.size())})
        appendBe32(out, v);
    for (const Bytes* p : {&param, &init, &block}) out.insert(out.end(), p->begin(), p->end());
    return out;
}

inline Bytes zlib(const Bytes& raw, int level = 6) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
    out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// One block record; raw (and compressed) empty gives the 104-byte empty record.
struct Record {
    uint32_t index = 0;
    Bytes raw;
    uint32_t width = 256, height = 256;
    std::optional<uint32_t> sizeField, indexField, rawSizeField, flag, nameLength;
    int32_t beDelta = 0;  // added to the big-endian C + 4
    std::optional<Bytes> compressed;
    const char* name = "BlockDataBeginChunk";
};

inline Bytes record(const Record& r) {
    const bool data = !r.raw.empty() || r.compressed.has_value();
    Bytes body;
    appendBe32(body, r.nameLength.value_or(uint32_t(std::string(r.name).size())));
    for (const char* p = r.name; *p; ++p) {
        body.push_back(0);
        body.push_back(uint8_t(*p));
    }
    appendBe32(body, r.indexField.value_or(r.index));
    appendBe32(body, r.rawSizeField.value_or(data ? uint32_t(r.raw.size()) : 327680u));
    appendBe32(body, r.width);
    appendBe32(body, r.height);
    appendBe32(body, r.flag.value_or(data ? 1u : 0u));
    if (data) {
        const Bytes c = r.compressed ? *r.compressed : zlib(r.raw);
        appendBe32(body, uint32_t(int64_t(c.size()) + 4 + r.beDelta));
        appendLe32(body, uint32_t(c.size()));
        body.insert(body.end(), c.begin(), c.end());
    }
    appendName(body, "BlockDataEndChunk");
    Bytes out;
    appendBe32(out, r.sizeField.value_or(uint32_t(body.size() + 4)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Records back to back, then the status and checksum trailers.
inline Bytes payload(const std::vector<Bytes>& records) {
    Bytes out;
    for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
    appendName(out, "BlockStatus");
    for (uint32_t v : {12u, uint32_t(records.size()), 4u}) appendBe32(out, v);
    for (size_t i = 0; i < records.size(); ++i) appendBe32(out, 1);
    appendName(out, "BlockCheckSum");
    for (uint32_t v : {12u, uint32_t(records.size()), 4u}) appendBe32(out, v);
    for (size_t i = 0; i < records.size(); ++i) appendBe32(out, 0);
    return out;
}

inline std::vector<uint32_t> sizesOf(const std::vector<Bytes>& records) {
    std::vector<uint32_t> out;
    for (const Bytes& r : records) out.push_back(uint32_t(r.size()));
    return out;
}

// RGBA pixels (W x H) in the four-channel layout: alpha of (x, y) at
// (y div 4) * 4W + (y mod 4) * 256 + x, colour row y (B, G, R, A) at (64 + y) * 4W.
inline Bytes rgbaLayout(const Bytes& rgba, uint32_t w, uint32_t h) {
    size_t need = size_t(h + 64) * 4 * w;
    for (uint32_t y = h >= 4 ? h - 4 : 0; y < h; ++y)
        need = std::max(need, size_t(y / 4) * 4 * w + size_t(y % 4) * 256 + w);
    Bytes out(need, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            uint8_t* c = &out[(size_t(64 + y) * w + x) * 4];
            c[0] = p[2];
            c[1] = p[1];
            c[2] = p[0];
            c[3] = p[3];
            out[size_t(y / 4) * 4 * w + size_t(y % 4) * 256 + x] = p[3];
        }
    return out;
}

// Deterministic varied RGBA pixels.
inline Bytes pattern(uint32_t w, uint32_t h, uint32_t seed) {
    Bytes out(size_t(w) * h * 4);
    uint32_t s = seed * 2654435761u + 1;
    for (auto& b : out) {
        s = s * 1664525u + 1013904223u;
        b = uint8_t(s >> 24);
    }
    return out;
}

// A block of one colour in the four-channel layout.
inline Bytes solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint32_t w = 256, uint32_t h = 256) {
    Bytes rgba;
    for (size_t i = 0; i < size_t(w) * h; ++i) rgba.insert(rgba.end(), {r, g, b, a});
    return rgbaLayout(rgba, w, h);
}

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "X'";
    for (uint8_t v : b) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out + "'";
}

inline std::string externalId(int n) {
    char buf[41];
    std::snprintf(buf, sizeof buf, "extrnlid%032d", n);
    return buf;
}

// The minimal schema without its rows, plus the preview table.
inline const std::string kSchema = std::string(kMinimalSchema) + R"sql(
DELETE FROM Canvas;
DELETE FROM Layer;
CREATE TABLE CanvasPreview (MainId INTEGER PRIMARY KEY, ImageWidth INTEGER, ImageHeight INTEGER,
  ImageData BLOB);
)sql";

// A document: canvas (root folder 1 whose 100% level is offscreen 1, of the
// canvas size, without blocks) and raster layers added bottom to top.
class Doc {
public:
    Doc(uint32_t width, uint32_t height) {
        sql_ = kSchema;
        sql_ += "INSERT INTO Canvas VALUES (1, " + std::to_string(width) + ", " + std::to_string(height) +
                ", 0, 72.0, 1, 0);\n";
        Attr root;
        root.width = width;
        root.height = height;
        root.cols = (width + 255) / 256;
        root.rows = (height + 255) / 256;
        root.sizes.assign(size_t(root.cols) * root.rows, 104);
        offscreen(1, 1, attribute(root), "");
        mipmap(1, 1, 1);
    }

    // Offscreen row; ext names the BlockData id ("" for NULL) and data, when
    // given, becomes that external chunk.
    void offscreen(int64_t id, int64_t layer, const Bytes& attr, const std::string& ext,
                   const Bytes* data = nullptr) {
        sql_ += "INSERT INTO Offscreen VALUES (" + std::to_string(id) + ", " + hex(attr) + ", " +
                (ext.empty() ? "NULL" : "'" + ext + "'") + ", " + std::to_string(layer) + ", 1);\n";
        if (data) externals_.emplace_back(ext, *data);
    }

    // An offscreen of the given attribute and records, with its chunk.
    void blocks(int64_t id, int64_t layer, Attr a, const std::vector<Bytes>& records) {
        a.sizes = sizesOf(records);
        const Bytes data = payload(records);
        offscreen(id, layer, attribute(a), externalId(int(id)), &data);
    }

    // Mipmap id with level id (same number) whose offscreen is given.
    void mipmap(int64_t id, int64_t offscreenId, int64_t layer) {
        sql_ += "INSERT INTO Mipmap VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ", 1, 1, " +
                std::to_string(layer) + ");\n";
        sql_ += "INSERT INTO MipmapInfo VALUES (" + std::to_string(id) + ", " + std::to_string(offscreenId) +
                ", 0, 100.0, 1, " + std::to_string(layer) + ");\n";
    }

    // A raster layer whose 100% level is offscreen render (mask: mask offscreen, 0 for none).
    void layer(int64_t id, int64_t render, int64_t mask = 0, int64_t thumbnail = 0, int64_t type = 0) {
        layers_.push_back(id);
        mipmap(id * 10, render, id);
        if (mask) mipmap(id * 10 + 1, mask, id);
        sql_ += "INSERT INTO Layer (MainId, LayerName, LayerType, LayerFolder, LayerVisibility, LayerOpacity, "
                "LayerRenderMipmap, LayerLayerMaskMipmap, LayerRenderThumbnail) VALUES (" +
                std::to_string(id) + ", 'L" + std::to_string(id) + "', " + std::to_string(type | (mask ? 2 : 0)) +
                ", 0, 1, 256, " + std::to_string(id * 10) + ", " + (mask ? std::to_string(id * 10 + 1) : "0") +
                ", " + std::to_string(thumbnail) + ");\n";
    }

    void sql(const std::string& text) { sql_ += text + "\n"; }

    // The file bytes (the root folder's chain links the layers in order).
    Bytes bytes() const {
        std::string s = sql_;
        s += "INSERT INTO Layer (MainId, LayerName, LayerFolder, LayerVisibility, LayerOpacity, "
             "LayerRenderMipmap, LayerFirstChildIndex) VALUES (1, 'root', 1, 1, 256, 1, " +
             std::to_string(layers_.empty() ? 0 : layers_[0]) + ");\n";
        for (size_t i = 0; i + 1 < layers_.size(); ++i)
            s += "UPDATE Layer SET LayerNextIndex=" + std::to_string(layers_[i + 1]) +
                 " WHERE MainId=" + std::to_string(layers_[i]) + ";\n";
        return container(databaseImage(s), externals_);
    }

private:
    std::string sql_;
    std::vector<std::pair<std::string, Bytes>> externals_;
    std::vector<int64_t> layers_;
};

// A loaded document that owns its bytes.
struct Loaded {
    explicit Loaded(const Doc& doc) : bytes(doc.bytes()) {
        ok = file.loadFromMemory(bytes.data(), int64_t(bytes.size()));
    }
    Bytes bytes;
    OrvelFile file;
    bool ok = false;
};

// Pixel (x, y) of an RGBA buffer of the given width.
inline std::vector<int> at(const Bytes& rgba, uint32_t width, uint32_t x, uint32_t y) {
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace orvel::testing::px
