// Writer fuzz target. Input: one byte n, then n four-byte edit steps, then a
// document. The document is validated, loaded for writing, edited as the
// steps say, saved to a temporary file, and the result read back and
// validated. Any step may fail; none may crash or read out of bounds. The
// same edits made with three threads must save the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvel/orvel_file.hpp"
#include "orvel/orvel_writer.hpp"
#include "orvel/validate.hpp"

namespace {

constexpr size_t kStepBytes = 4;
constexpr size_t kMaxSteps = 8;
// Pixel buffers the steps hand in are kept small: a fuzzing process has
// little memory and an edit's cost grows with the canvas.
constexpr uint32_t kMaxEditSide = 512;
constexpr uint64_t kMaxReadPixels = uint64_t(1) << 20;

enum Op : uint8_t { kAttr, kPixels, kThumb, kAdd, kDelete, kPreview, kResize, kOpCount };

struct Step {
    uint8_t op, a, b, c;
};

// One temporary path per process, removed when the process ends normally.
class TempPath {
public:
    explicit TempPath(const char* tag) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/orvel-fuzz-" + tag + "-" + std::to_string(::getpid());
    }
    ~TempPath() { ::unlink(path_.c_str()); }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

bool writeBytes(const char* path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> readBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> pattern(uint32_t width, uint32_t height, uint8_t seed) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (size_t k = 0; k < rgba.size(); ++k) rgba[k] = uint8_t(k * 13 + seed);
    return rgba;
}

void runStep(orvel::OrvelWriter& w, const std::vector<int64_t>& ids, uint32_t width, uint32_t height,
             const Step& s, const orvel::Work& work) {
    // Ids are mostly listed layers, now and then an arbitrary value.
    auto id = [&](uint8_t k) -> int64_t {
        if (ids.empty() || k >= 0xF0) return int64_t(k) - 0xF8;
        return ids[k % ids.size()];
    };
    const bool sized = width >= 1 && height >= 1;
    switch (s.op % kOpCount) {
    case kAttr: {
        orvel::LayerAttr attr;
        const std::string name(size_t(s.c % 5), char('a' + s.b % 26));
        if (s.b & 1) attr.name = name.c_str();
        attr.opacity = (s.b & 2) ? int64_t(s.c) * 2 : -1;
        attr.visible = (s.b & 4) ? int64_t(s.c & 1) : -1;
        attr.composite = (s.b & 8) ? int64_t(s.c % 40) : -1;
        attr.clipping = (s.b & 16) ? int64_t(s.c & 1) : -1;
        attr.folder = (s.b & 32) ? int64_t(s.c & 1) : -1;
        w.setLayerAttr(id(s.a), attr);
        break;
    }
    case kPixels:
        if (sized) w.setPixels(id(s.a), pattern(width, height, s.b).data(), width, height, orvel::PixelOrder::rgba, work);
        break;
    case kThumb:
        w.dropThumbnail(id(s.a));
        break;
    case kAdd: {
        const bool withPixels = sized && (s.c & 1);
        const auto rgba = withPixels ? pattern(width, height, s.c) : std::vector<uint8_t>{};
        w.addLayer(id(s.a), "new", withPixels ? rgba.data() : nullptr, withPixels ? width : 0,
                   withPixels ? height : 0, (s.c & 2) ? id(s.b) : -1, (s.c & 4) ? id(s.b) : 0,
                   orvel::PixelOrder::rgba, work);
        break;
    }
    case kDelete:
        w.deleteLayer(id(s.a));
        break;
    case kPreview: {
        const uint32_t pw = 1 + s.a % 64, ph = 1 + s.b % 64;
        w.setCanvasPreview(pattern(pw, ph, s.c).data(), pw, ph);
        break;
    }
    default:
        w.resizeCanvas(1 + uint32_t(s.a) * 3, 1 + uint32_t(s.b) * 3, (s.c & 1) ? 0.0 : double(s.c));
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t steps = std::min<size_t>(data[0], kMaxSteps);
    if (size < 1 + steps * kStepBytes) return 0;
    const uint8_t* doc = data + 1 + steps * kStepBytes;
    const size_t docSize = size - 1 - steps * kStepBytes;

    static const TempPath input("in"), output("out"), threaded("threaded");
    if (!writeBytes(input.c_str(), doc, docSize)) return 0;
    std::vector<std::string> problems;
    orvel::validate(input.c_str(), problems);

    std::vector<int64_t> ids;
    uint32_t width = 0, height = 0;
    {
        orvel::OrvelFile file;
        if (file.loadFromMemory(doc, int64_t(docSize))) {
            for (const orvel::LayerInfo& layer : file.layers()) ids.push_back(layer.mainId);
            if (file.pixelWidth() > 0 && file.pixelHeight() > 0 && file.pixelWidth() <= kMaxEditSide &&
                file.pixelHeight() <= kMaxEditSide) {
                width = uint32_t(file.pixelWidth());
                height = uint32_t(file.pixelHeight());
            }
        }
    }

    // The edits on one thread, then on three: the same file or the same failure.
    const auto edited = [&](const char* path, unsigned threads) {
        orvel::OrvelWriter writer;
        writer.setExternalIdSeed(1);
        if (!writer.loadFromMemory(doc, docSize)) return false;
        for (size_t k = 0; k < steps; ++k) {
            const uint8_t* p = data + 1 + k * kStepBytes;
            runStep(writer, ids, width, height, Step{p[0], p[1], p[2], p[3]}, orvel::Work{threads, {}});
        }
        return writer.save(path) != 0;
    };
    const bool one = edited(output.c_str(), 1);
    const bool many = edited(threaded.c_str(), 3);
    if (one != many || (one && readBytes(output.c_str()) != readBytes(threaded.c_str()))) std::abort();
    if (!one) return 0;

    orvel::OrvelFile saved;
    if (saved.load(output.c_str())) {
        orvel::Image image;
        for (int32_t i = 0; i < int32_t(saved.layers().size()); ++i)
            saved.layerRegion(i, orvel::Rect{0, 0, 64, 64}, orvel::ImageMode::masked, image);
        if (saved.pixelWidth() > 0 && saved.pixelHeight() > 0 &&
            uint64_t(saved.pixelWidth()) * uint64_t(saved.pixelHeight()) <= kMaxReadPixels) saved.mergedImage(image);
    }
    orvel::validate(output.c_str(), problems);
    return 0;
}
