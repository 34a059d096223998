// The read side: a document read through positioned reads of its file, its
// layer model from a private copy of its database, lazy pixel reads,
// rendering and the block self-check.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvel/attribute.hpp"
#include "orvel/detail/db_handle.hpp"
#include "orvel/error.hpp"
#include "orvel/layer.hpp"
#include "orvel/source.hpp"
#include "orvel/threads.hpp"
#include "orvel/types.hpp"

struct sqlite3;

namespace orvel {

// The error text of every read that finds the loaded file changed.
inline constexpr char kChangedOnDiskMessage[] = "document changed on disk since it was loaded";

namespace pixels {
struct Reader;
}

// Layers drawn as if their visibility were other than stored, for one render
// (by Layer.MainId); the document itself is not changed.
struct VisibilityOverride {
    std::set<int64_t> hidden;
    std::set<int64_t> shown;
};

class OrvelFile {
public:
    OrvelFile();
    ~OrvelFile();
    OrvelFile(const OrvelFile&) = delete;
    OrvelFile& operator=(const OrvelFile&) = delete;

    // ---- container and loading ----
    bool load(const char* path);
    // The caller keeps data alive and unchanged until clear() or destruction.
    bool loadFromMemory(const uint8_t* data, int64_t length);
    void clear();

    const std::string& error() const { return error_.text(); }
    // The kind of the failure error() describes.
    ErrorCode errorCode() const { return error_.code(); }
    // Whether a read found the loaded file changed (see stillLoadedFile);
    // once set, it stays until the next load or clear.
    bool changedOnDisk() const { return changedOnDisk_; }
    // Whether the file a document was loaded from is still the one that was
    // loaded (the same device, inode, size and modification time); true for a
    // document loaded from memory. When it is not, the document is marked
    // changed for good: the error text becomes kChangedOnDiskMessage and
    // every later read of pixels or blocks fails. Every such read checks this
    // before and after it reads, so it never hands out bytes of another file.
    bool stillLoadedFile() const;
    // Copies length bytes at position of the loaded document. False when the
    // range does not lie within the document as loaded; false, marking the
    // document changed, when bytes within it can no longer be read in full.
    bool readBytes(int64_t position, void* destination, int64_t length) const;
    double resolution() const { return resolution_; }
    int64_t canvasWidth() const { return canvasWidth_; }
    int64_t canvasHeight() const { return canvasHeight_; }
    int64_t rootFolder() const { return rootFolder_; }
    int64_t pixelWidth() const { return pixelWidth_; }
    int64_t pixelHeight() const { return pixelHeight_; }
    const std::vector<LayerInfo>& layers() const { return layers_; }
    const std::vector<int32_t>& roots() const { return roots_; }
    const std::map<std::string, int64_t>& externals() const { return externals_; }
    const Source* source() const { return source_.get(); }
    sqlite3* db() const { return db_; }

    // ---- database helpers ----
    bool hasColumn(const char* table, const char* column) const;
    bool layerHasText(int64_t mainId) const;

    // ---- layer model lookups ----
    int32_t layerIndex(int64_t mainId) const;
    int64_t topOffscreen(int64_t mainId, bool mask) const;
    bool hasPixels(int64_t offscreenId) const;
    int64_t objectOffscreen(int64_t mainId) const;
    Rect computeBounds(const LayerInfo& info) const;
    bool textOrigin(int64_t mainId, uint32_t width, uint32_t height, int32_t& x, int32_t& y) const;

    // ---- offscreen attributes (cached per document) ----
    const OffscreenRecord* attribute(int64_t offscreenId) const;

    // ---- pixels ----
    bool readBlock(int64_t offscreenId, uint32_t index, Block& block) const;
    bool readOffscreen(int64_t offscreenId, std::vector<uint8_t>& bytes, uint32_t& width,
                       uint32_t& height) const;
    bool readOffscreen(int64_t offscreenId, Image& image) const;
    bool readOffscreenRegion(int64_t offscreenId, const Rect& rect, Image& image) const;
    bool layerPixels(const LayerInfo& layer, Image& image) const;
    bool layerImage(int32_t index, ImageMode mode, Image& image) const;
    bool layerRegion(int32_t index, const Rect& rect, ImageMode mode, Image& image) const;
    bool previewPng(std::vector<uint8_t>& out, int32_t& width, int32_t& height) const;
    // Number of blocks decompressed since load (lets tests prove laziness).
    uint64_t blocksDecoded() const { return blocksDecoded_; }
    // What the renderer keeps between calls on this document (the programs of
    // its filter layers, costly to build): owned here so it goes with the
    // document, made, read and filled by the render module on the calling
    // thread under the document's use, dropped by clear().
    std::shared_ptr<void>& renderMemo() const { return renderMemo_; }
    // layerImage written into memory the caller allocates once the size is
    // known: allocate(n) returns room for n = width * height * 4 bytes, filled
    // in the given pixel order. The caller's buffer is the only one.
    // Its blocks are decoded by up to work.threads threads (see orvel/threads.hpp).
    bool layerImageInto(int32_t index, ImageMode mode, PixelOrder order,
                        const std::function<uint8_t*(size_t)>& allocate, const Work& work = Work{}) const;
    // layerRegion written the same way: the rectangle's bytes, or none for an
    // empty rectangle or a layer without bounds. A null from allocate fails.
    bool layerRegionInto(int32_t index, const Rect& rect, ImageMode mode, PixelOrder order,
                         const std::function<uint8_t*(size_t)>& allocate, const Work& work = Work{}) const;

    // ---- rendering ----
    bool mergedImage(Image& image) const;
    // mergedImage written into memory from allocate (the canvas's bytes),
    // in the given pixel order; a null from allocate fails. A failure with
    // a reason worth telling (a document nested too deeply to draw within
    // bounded memory) leaves it in reason, when given.
    // Its tiles are composited by up to work.threads threads. With
    // visibility, the layers it names are drawn as hidden or shown.
    bool mergedImageInto(PixelOrder order, const std::function<uint8_t*(size_t)>& allocate,
                         std::string* reason = nullptr, const Work& work = Work{},
                         const VisibilityOverride* visibility = nullptr) const;
    // The same crop of the composite as rect (canvas coordinates) of
    // mergedImageInto's result, transparent outside the canvas: rect's bytes,
    // none for an empty rectangle. Only the blocks under the rectangle are
    // decompressed.
    bool mergedRegionInto(const Rect& rect, PixelOrder order, const std::function<uint8_t*(size_t)>& allocate,
                          std::string* reason = nullptr, const Work& work = Work{},
                          const VisibilityOverride* visibility = nullptr) const;
    bool compositeInto(int64_t parentId, Image& image) const;
    void applyFilter(Image& image, const uint8_t* record, int32_t size) const;

    // ---- self-check ----
    bool checkAll(std::string* report) const;

    // Scratch state of the pixel reader (decompressor, reusable buffers);
    // defined with the block decoder.
    struct PixelScratch;
    struct PixelScratchDeleter {
        void operator()(PixelScratch* p) const;
    };

private:
    friend struct pixels::Reader;  // the pixel reads share the scratch and the block counter

    bool parse();
    bool openDb();
    bool buildLayerModel();
    PixelScratch& scratch() const;
    void markChanged() const;
    // The end of a read of the file: ok, unless the file changed meanwhile.
    bool finishFileRead(bool ok) const;
    // read() between the two checks of the file: false when it failed or the
    // file is not, or no longer, the one loaded.
    bool checkedRead(const std::function<bool()>& read) const;

    // Reads of a const document may find the file changed and say so.
    mutable ErrorState error_;
    // Set by whichever worker of a call first finds the file changed; the
    // error text is written by that one only and read after the call.
    mutable std::atomic<bool> changedOnDisk_ = false;
    std::unique_ptr<Source> source_;
    // The file source_ reads, when the document was loaded from a path.
    const FileSource* file_ = nullptr;
    // The private copy of the database image the connection works on, with
    // zero bytes behind it (see openDb); released after the connection.
    std::unique_ptr<uint8_t[]> dbImage_;
    detail::DbHandle db_;
    int64_t sqliteOffset_ = 0;
    int64_t sqliteSize_ = 0;
    std::map<std::string, int64_t> externals_;

    int64_t canvasWidth_ = 0;
    int64_t canvasHeight_ = 0;
    int64_t rootFolder_ = 0;
    double resolution_ = 72.0;
    int64_t pixelWidth_ = 0;
    int64_t pixelHeight_ = 0;
    bool hasTextColumn_ = false;
    std::vector<LayerInfo> layers_;
    std::map<int64_t, int32_t> layerIndexById_;
    std::vector<int32_t> roots_;

    mutable std::map<int64_t, OffscreenRecord> attributeCache_;
    mutable std::set<int64_t> attributeMissing_;
    // topOffscreen's answers by (layer id, mask): each costs two queries, and
    // every render asks them again for every layer.
    mutable std::map<std::pair<int64_t, bool>, int64_t> topOffscreens_;
    mutable uint64_t blocksDecoded_ = 0;
    mutable std::shared_ptr<void> renderMemo_;
    mutable std::unique_ptr<PixelScratch, PixelScratchDeleter> scratch_;
};

}  // namespace orvel
