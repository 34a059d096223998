// Minimal in-memory document assembly for C++ tests: a database made from SQL
// text, serialised, and wrapped in a container with chosen chunks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/detail/byteorder.hpp"

namespace orvel::testing {

using Bytes = std::vector<uint8_t>;

// Runs the SQL script on a fresh in-memory database and returns its image.
inline Bytes databaseImage(const std::string& script) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    char* err = nullptr;
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // Copy the message before freeing it, since SQLite allocated the buffer; the connection is
        // closed before the throw, as nothing else would close it.
        std::string m = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(db);
        throw std::runtime_error("fixture SQL failed: " + m);
    }
    sqlite3_int64 n = 0;
    // With flags 0 SQLite returns a separately allocated copy and puts its length in n, so the
    // bytes are copied out and the buffer is freed here.
    unsigned char* p = sqlite3_serialize(db, "main", &n, 0);
    Bytes out(p, p + n);
    sqlite3_free(p);
    sqlite3_close(db);
    return out;
}

// Copies exactly 8 characters without a terminator, so the tag must have at least that many.
inline void appendTag(Bytes& out, const char* tag) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(tag[i]));
}

// The length field counts the payload alone, not the 16 bytes of tag and length: a 16-byte payload
// makes a 32-byte chunk.
inline void appendChunk(Bytes& out, const char* tag, const Bytes& payload) {
    appendTag(out, tag);
    detail::appendBe64(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

inline void appendExta(Bytes& out, const std::string& id, const Bytes& data) {
    appendTag(out, "CHNKExta");
    // The 56 extra bytes are the 8-byte id length, the 40-byte id and the 8-byte data length, so
    // 100 bytes of data give a chunk length of 156.
    detail::appendBe64(out, data.size() + 56);
    detail::appendBe64(out, 40);
    std::string padded = id;
    // Short ids are filled with '0' on the right and longer ones cut, which keeps the id at the 40
    // bytes declared just above. Two ids that differ only after character 40 become equal.
    padded.resize(40, '0');
    out.insert(out.end(), padded.begin(), padded.end());
    detail::appendBe64(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

// Header, a 16-byte head chunk, the given external chunks, the database and a footer.
inline Bytes container(const Bytes& db, const std::vector<std::pair<std::string, Bytes>>& externals = {}) {
    Bytes out;
    appendTag(out, "VXFCHUNK");
    // Placeholder for the total size, which is known only once the footer is in.
    detail::appendBe64(out, 0);
    // Equals the length of this header, three 8-byte fields, and so the position of the head chunk
    // that follows.
    detail::appendBe64(out, 24);
    appendChunk(out, "CHNKHead", Bytes(16, 0));
    for (const auto& [id, data] : externals) appendExta(out, id, data);
    appendChunk(out, "CHNKSQLi", db);
    appendTag(out, "CHNKFoot");
    detail::appendBe64(out, 0);
    // Overwrites the placeholder after the 8-byte tag. It has to come last so that the footer is
    // counted: without external chunks the total is 24 + 32 + 16 + 16 = 88 bytes plus the
    // database.
    detail::putBe64(out.data() + 8, out.size());
    return out;
}

// The smallest schema the reader needs: a canvas and a root folder with one raster layer.
inline const char* kMinimalSchema = R"sql(
CREATE TABLE Canvas (MainId INTEGER PRIMARY KEY, CanvasWidth INTEGER, CanvasHeight INTEGER,
  CanvasUnit INTEGER, CanvasResolution REAL, CanvasRootFolder INTEGER, CanvasCurrentLayer INTEGER);
CREATE TABLE Layer (MainId INTEGER PRIMARY KEY, LayerName TEXT, LayerType INTEGER, LayerFolder INTEGER,
  LayerVisibility INTEGER, LayerOpacity INTEGER, LayerComposite INTEGER, LayerClip INTEGER,
  LayerFirstChildIndex INTEGER, LayerNextIndex INTEGER, LayerRenderMipmap INTEGER,
  LayerLayerMaskMipmap INTEGER, LayerRenderThumbnail INTEGER, LayerLayerMaskThumbnail INTEGER,
  TextLayerString TEXT, TextLayerAttributes BLOB, FilterLayerInfo BLOB);
CREATE TABLE Mipmap (MainId INTEGER PRIMARY KEY, BaseMipmapInfo INTEGER, MipmapCount INTEGER,
  CanvasId INTEGER, LayerId INTEGER);
CREATE TABLE MipmapInfo (MainId INTEGER PRIMARY KEY, Offscreen INTEGER, NextIndex INTEGER,
  ThisScale REAL, CanvasId INTEGER, LayerId INTEGER);
CREATE TABLE Offscreen (MainId INTEGER PRIMARY KEY, Attribute BLOB, BlockData BLOB, LayerId INTEGER,
  CanvasId INTEGER);
CREATE TABLE LayerThumbnail (MainId INTEGER PRIMARY KEY, ThumbnailOffscreen INTEGER, LayerId INTEGER);
INSERT INTO Canvas VALUES (1, 300, 200, 0, 350.0, 1, 2);
INSERT INTO Layer (MainId, LayerName, LayerFolder, LayerVisibility, LayerOpacity, LayerFirstChildIndex)
  VALUES (1, 'root', 1, 1, 256, 2);
INSERT INTO Layer (MainId, LayerName, LayerType, LayerFolder, LayerVisibility, LayerOpacity, LayerComposite,
  LayerClip, LayerFirstChildIndex, LayerNextIndex) VALUES (2, 'Paper', 0, 0, 1, 256, 0, 0, 0, 0);
)sql";

}  // namespace orvel::testing
