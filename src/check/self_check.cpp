// The block self-check: every offscreen's attribute and every block of every
// offscreen with pixel data, reported in Japanese.
#include <string>
#include <vector>

#include "db/tables.hpp"
#include "orvel/blocks.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// True when no anomaly was found; the report (when asked for) lists each
// anomaly line in the order found, then the summary line.
// A file found changed fails the check without a report.
bool OrvelFile::checkAll(std::string* report) const {
    if (!stillLoadedFile()) return false;
    // The whole list first: no statement stays open while blocks are
    // decoded, and a list cut short would check only part of the document.
    const db::IdList offscreenIds = db::allIds(db_, db::Table::offscreen);
    if (!offscreenIds.complete()) return false;
    const std::vector<int64_t>& ids = offscreenIds.ids;

    int32_t offscreens = 0, withPixels = 0, blocks = 0, pixelBlocks = 0, anomalies = 0;
    std::string text;
    Block block;
    for (const int64_t id : ids) {
        const OffscreenRecord* record = attribute(id);
        if (record == nullptr) {
            text += "  Attribute のパース失敗: offscreen " + std::to_string(id) + "\n";
            ++anomalies;
        } else if (hasPixels(id)) {
            ++withPixels;
            const std::vector<uint32_t>& sizes = record->attr.block_sizes;
            for (uint32_t j = 0; j < sizes.size(); ++j) {
                if (!readBlock(id, j, block)) {
                    text += "  ブロック展開失敗: offscreen " + std::to_string(id) + " block " + std::to_string(j) + "\n";
                    ++anomalies;
                } else if (!block.empty) {
                    ++pixelBlocks;
                } else if (sizes[j] != kEmptyBlockRecordSize) {
                    text += "  空ブロックのサイズが 104 でない: offscreen " + std::to_string(id) + " block " +
                            std::to_string(j) + " size " + std::to_string(sizes[j]) + "\n";
                    ++anomalies;
                }
                ++blocks;
            }
        }
        ++offscreens;
    }
    text += "  Offscreen " + std::to_string(offscreens) + " 行 / 実体あり " + std::to_string(withPixels) +
            " / ブロック " + std::to_string(blocks) + " (画素あり " + std::to_string(pixelBlocks) + ")" +
            " / 異常 " + std::to_string(anomalies) + "\n";
    if (!finishFileRead(true)) return false;
    if (report != nullptr) *report = std::move(text);
    return anomalies == 0;
}

}  // namespace orvel
