// Small decoders on their own: the first byte picks the decoder (and, for the
// block record, the plane layout), the rest is its input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/text_box.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/attribute.hpp"
#include "orvel/blocks.hpp"
#include "orvel/orvel_file.hpp"
#include "pixels/block_reader.hpp"
#include "pixels/block_record.hpp"
#include "pixels/deflate.hpp"

namespace {

enum Decoder : uint8_t { kAttribute, kFilter, kRgbaLayout, kBlockRecord, kTextBox, kDecoderCount };

// The plane layouts an offscreen can declare, picked by the selector's high bits.
orvel::OffscreenAttr layoutAttr(uint8_t selector) {
    orvel::OffscreenAttr a;
    switch ((selector / kDecoderCount) % 4) {
    case 0: a.num_channels = 4; a.bit_depth = 8; break;
    case 1: a.num_channels = 0; a.bit_depth = 8; break;
    case 2: a.num_channels = 1; a.bit_depth = 1; a.plane_bytes = 8192; break;
    default: a.num_channels = 1; a.bit_depth = 8; a.plane_bytes = 65536; break;
    }
    return a;
}

// A record parsed as the reader would, then inflated and decoded whole.
void blockRecord(uint8_t selector, const uint8_t* body, size_t length) {
    const orvel::OffscreenAttr a = layoutAttr(selector);
    const uint32_t declared = length >= 4 ? orvel::detail::be32(body) : 0;
    orvel::pixels::RawBlock block;
    const uint8_t* stream = nullptr;
    uint32_t compressed = 0;
    if (!orvel::pixels::parseBlockRecord(a, body, length, 0, declared, block, stream, compressed)) return;
    if (block.empty) return;
    std::vector<uint8_t> raw(block.size ? block.size : 1);
    orvel::deflate::Decompressor inflater;
    if (!inflater.inflateExact(stream, compressed, raw.data(), block.size)) return;
    block.data = raw.data();
    std::vector<uint8_t> out(size_t(block.width) * block.height * 4 + 1);
    orvel::pixels::decodeRect(a, block, 0, 0, block.width, block.height, out.data(), size_t(block.width) * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const uint8_t which = data[0];
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    switch (which % kDecoderCount) {
    case kAttribute: {
        orvel::OffscreenAttr attr;
        orvel::parseAttribute(body, int32_t(length), attr);
        break;
    }
    case kFilter: {
        // A filter record applied to a small image of every channel value.
        orvel::OrvelFile file;
        orvel::Image image;
        image.width = 64;
        image.height = 16;
        image.pixels.resize(size_t(64) * 16 * 4);
        for (size_t k = 0; k < image.pixels.size(); ++k) image.pixels[k] = uint8_t(k * 7);
        file.applyFilter(image, body, int32_t(length));
        break;
    }
    case kRgbaLayout: {
        if (length < orvel::kRgbaBlockRawSize) return 0;
        std::vector<uint8_t> out;
        orvel::decodeRgbaBlock(body, 256, uint32_t(which) % 257, out);
        break;
    }
    case kBlockRecord:
        blockRecord(which, body, length);
        break;
    default: {
        // The width the record must match comes from the input too.
        if (length < 4) return 0;
        int32_t x = 0, y = 0;
        orvel::findTextBox(body + 4, length - 4, orvel::detail::be32(body), x, y);
        break;
    }
    }
    return 0;
}
