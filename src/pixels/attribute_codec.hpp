// The byte layout of Offscreen.Attribute: a 16-byte header of four section
// lengths, then the sections "Parameter", "InitColor" and "BlockSize", each
// starting with its name. Every offset is from the start of its section
// unless said otherwise. parseAttribute, retargetAttribute and
// patchBlockSizes (attribute_codec.cpp, declared in orvel/attribute.hpp) are
// the only code that reads or writes these bytes.
#pragma once

#include <cstdint>

namespace orvel::pixels {

// ---- header (offsets from the start of the value) ----
inline constexpr uint64_t kAttrHeaderSize = 16;      // the first section starts here
inline constexpr uint64_t kAttrHeaderLength = 0;     // the header length (16)
inline constexpr uint64_t kAttrParameterLength = 4;  // length of each section
inline constexpr uint64_t kAttrInitColorLength = 8;
inline constexpr uint64_t kAttrBlockSizeLength = 12;

// ---- every section: a name of 9 UTF-16 units, then the section's data ----
inline constexpr uint64_t kSectionNameUnits = 9;
inline constexpr uint64_t kSectionNameText = 4;  // after the 32-bit unit count
inline constexpr uint64_t kSectionNameSize = kSectionNameText + 2 * kSectionNameUnits;  // 22
inline constexpr char kParameterName[] = "Parameter";
inline constexpr char kInitColorName[] = "InitColor";
inline constexpr char kBlockSizeName[] = "BlockSize";

// ---- "Parameter", always 102 bytes ----
inline constexpr uint64_t kParameterSize = 102;
inline constexpr uint64_t kParamWidth = 22;
inline constexpr uint64_t kParamHeight = 26;
inline constexpr uint64_t kParamCols = 30;
inline constexpr uint64_t kParamRows = 34;
inline constexpr uint64_t kParamGeometryEnd = 38;  // the name and the four geometry fields
inline constexpr uint64_t kParamColorMode = 38;
inline constexpr uint64_t kParamNumChannels = 46;
inline constexpr uint64_t kParamBitDepth = 50;
inline constexpr uint64_t kParamPlaneBytes = 54;
inline constexpr uint64_t kParamBlockHeight = 78;  // the height is stored before the width
inline constexpr uint64_t kParamBlockWidth = 82;

// ---- "InitColor", 42 + 4K bytes ----
inline constexpr uint64_t kInitColorFixed = 42;
inline constexpr uint64_t kInitFlag = 26;   // non-zero: the initial colour is set
inline constexpr uint64_t kInitColor = 30;  // 0xRRGGBBAA
inline constexpr uint64_t kInitCount = 34;  // K values that follow the fixed part

// ---- "BlockSize", 34 + 4N bytes ----
inline constexpr uint64_t kBlockSizeFixed = 34;
inline constexpr uint64_t kBlockSizeWord = 22;  // the writer stores 12 here; not read
inline constexpr uint32_t kBlockSizeWordValue = 12;
inline constexpr uint64_t kBlockCount = 26;     // N
inline constexpr uint64_t kBlockSizeKept = 30;  // not interpreted; every rewrite keeps it
inline constexpr uint64_t kBlockSizes = 34;     // N sizes, in block index order

}  // namespace orvel::pixels
