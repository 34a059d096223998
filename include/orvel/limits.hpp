// Every limit the library puts on what a document may make it do: sizes it
// allocates, counts it walks, work it lets the database do. Each is far above
// what a real document needs and far below what a crafted one could use to
// exhaust memory, the stack or time. A limit is named here once and used
// from here; a new limit belongs here too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel {

// ---- images and pixel storage ----

// Largest image any read or write may allocate, in pixels (1 GiPx, 4 GiB of
// RGBA): far above any real canvas, small enough that a lying attribute
// cannot make us allocate without bound. Also keeps every block count and
// attribute section length within its 32-bit field.
inline constexpr uint64_t kMaxImagePixels = uint64_t(1) << 30;

// Widest and tallest block the decoder reads: the 256 by 256 of every real
// document (the four-channel layout is defined for that size only).
inline constexpr uint32_t kMaxDecodedBlockSide = 256;

// Widest and tallest block the encoder builds from an attribute.
inline constexpr uint64_t kMaxEncodedBlockSide = 4096;

// Most blocks the encoder builds for one offscreen (a 1 GiPx surface of
// 256 by 256 blocks has 2^14 of them).
inline constexpr uint64_t kMaxEncodedBlocks = uint64_t(1) << 20;

// Largest decompressed block the decoder accepts: the four-channel layout of
// the largest block, (256 + 64) * 4 * 256 bytes, more than any other layout
// needs. Larger size fields are lies.
inline constexpr uint32_t kMaxBlockRawSize = (kMaxDecodedBlockSide + 64) * 4 * kMaxDecodedBlockSide;

// Largest compressed stream of one block the decoder accepts: no zlib stream
// of at most kMaxBlockRawSize bytes needs this many, even stored uncompressed.
inline constexpr uint32_t kMaxBlockCompressedSize = 2 * kMaxBlockRawSize;

// ---- the database ----

// Longest string or blob a connection accepts (SQLITE_LIMIT_LENGTH).
// Documents keep pixels in chunks outside the database; the largest value
// inside is the canvas preview PNG, tens of megabytes even for the largest
// canvas we accept.
inline constexpr int kMaxValueLength = 512 << 20;

// Longest statement text (SQLITE_LIMIT_SQL_LENGTH). The schema statements of
// a document are parsed under it too: room for names of several megabytes.
inline constexpr int kMaxSqlLength = 16 << 20;

// Deepest expression tree (SQLITE_LIMIT_EXPR_DEPTH), most terms of a compound
// SELECT (SQLITE_LIMIT_COMPOUND_SELECT), deepest trigger recursion
// (SQLITE_LIMIT_TRIGGER_DEPTH) and attached databases (SQLITE_LIMIT_ATTACHED):
// bounds on what a document's own schema (views, triggers) can make the
// engine do.
inline constexpr int kMaxExprDepth = 100;
inline constexpr int kMaxCompoundSelect = 64;
inline constexpr int kMaxTriggerDepth = 16;
inline constexpr int kMaxAttached = 0;

// Work one statement may do before it is stopped, in virtual machine steps,
// counted every kStepBudgetInterval steps. The engine runs roughly 50 million
// simple steps a second, so a runaway statement stops within about a second;
// the largest real document's biggest statement (a scan of every offscreen
// row) needs a few hundred thousand.
inline constexpr uint64_t kStatementStepBudget = 50'000'000;
inline constexpr int kStepBudgetInterval = 100'000;

// Zero-filled room behind the reader's copy of the database image. A
// malformed image could make the engine look a little past the image's end,
// which must land in readable zeros rather than outside the allocation.
inline constexpr int64_t kDatabaseGuardBytes = 64 * 1024;

// The writer's database may grow to kDatabaseGrowthFactor times its loaded
// size, and at least to kDatabaseGrowthFloor bytes (1 GiB), whatever its
// starting size: edits grow it in memory, a crafted document must not make it
// grow without bound.
inline constexpr int64_t kDatabaseGrowthFactor = 4;
inline constexpr int64_t kDatabaseGrowthFloor = int64_t(1) << 30;

// ---- the layer tree and mipmap chains ----

// A mipmap chain of more levels than this does not end: the writer refuses to
// copy it and validation reports it.
inline constexpr size_t kMaxChainLevels = 64;

// Entries of the flat layer list: a chain in a hostile file may share
// subtrees many times over, so listing stops at kMaxListedPerRow entries per
// Layer row plus kMaxListedSlack.
inline constexpr size_t kMaxListedPerRow = 16;
inline constexpr size_t kMaxListedSlack = 1024;

// ---- rendering ----

// Nested levels of the compositor that may hold pixels of their own at the
// same time: at most this many open isolated folders with something drawn
// hold their own image (4 bytes a tile pixel), and at most this many open
// levels a clipping base (1 byte); 80 MiB of level buffers at the full tile
// size. A document nested deeper is refused before anything is drawn.
inline constexpr uint64_t kMaxHeldLevels = 256;

// Bytes of whole layer images kept for the length of one render (layers that
// cannot be read by rectangles); past this they are read again for every tile.
inline constexpr size_t kWholeImageBudget = size_t(256) << 20;

// Bytes of layer pixels read ahead for a render of fewer tiles than threads
// (a viewer's or tile server's rectangle), whose tiles are then drawn in
// bands by all the threads at once; past this its tiles are drawn whole.
inline constexpr size_t kReadAheadBudget = size_t(64) << 20;

// ---- saving ----

// Symbolic links followed to find the file a save replaces: as many as the
// kernel follows in one path. A link text longer than kMaxLinkText is refused.
inline constexpr int kMaxLinkHops = 40;
inline constexpr size_t kMaxLinkText = size_t(1) << 20;

// Names tried for the temporary file a save writes before renaming it.
inline constexpr int kTempNameAttempts = 64;

}  // namespace orvel
