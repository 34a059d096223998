// Shared pieces of the writer's C++ tests: documents as files in a private
// directory, loaded into a writer, and read back with plain SQLite.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel::testing {

namespace fs = std::filesystem;

// A fresh directory removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orvel-writer-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

inline void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs one query on the writer's live database and returns column 0 of every
// row as text ("NULL" for NULL).
inline std::vector<std::string> column(sqlite3* db, const std::string& query) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "query failed: " << query << ": " << sqlite3_errmsg(db);
        return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(s, 0);
        out.push_back(t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, 0))) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
}

inline std::string one(sqlite3* db, const std::string& query) {
    auto v = column(db, query);
    return v.empty() ? "<none>" : v.front();
}

// A writer loaded from the container built around the SQL script.
struct LoadedWriter {
    TempDir dir;
    OrvelWriter writer;
    std::string path;

    explicit LoadedWriter(const std::string& script, const std::vector<std::pair<std::string, Bytes>>& externals = {}) {
        path = dir.file("doc.orvel");
        writeBytes(path, container(databaseImage(script), externals));
        EXPECT_TRUE(writer.load(path.c_str())) << writer.error();
    }
    sqlite3* db() const { return writer.db(); }
};

// An Offscreen.Attribute value for a w x h surface in 256x256 blocks.
inline Bytes attributeValue(uint32_t w, uint32_t h, uint32_t numChannels = 4, size_t trailing = 0) {
    const uint32_t cols = (w + 255) / 256, rows = (h + 255) / 256, n = cols * rows;
    Bytes param, init, sizes;
    detail::appendName(param, "Parameter");
    for (uint32_t v : {w, h, cols, rows, 0u, 0u, numChannels, 8u, 0u}) detail::appendBe32(param, v);
    param.resize(78, 0);
    detail::appendBe32(param, 256);  // block height
    detail::appendBe32(param, 256);  // block width
    param.resize(102, 0);
    detail::appendName(init, "InitColor");
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u}) detail::appendBe32(init, v);
    detail::appendName(sizes, "BlockSize");
    detail::appendBe32(sizes, 12);
    detail::appendBe32(sizes, n);
    detail::appendBe32(sizes, 4);
    for (uint32_t i = 0; i < n; ++i) detail::appendBe32(sizes, 104);
    Bytes out;
    for (uint32_t v : {16u, uint32_t(param.size()), uint32_t(init.size()), uint32_t(sizes.size())})
        detail::appendBe32(out, v);
    out.insert(out.end(), param.begin(), param.end());
    out.insert(out.end(), init.begin(), init.end());
    out.insert(out.end(), sizes.begin(), sizes.end());
    out.insert(out.end(), trailing, 0xEE);
    return out;
}

inline std::string hexBlob(const Bytes& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s = "X'";
    for (uint8_t c : b) { s.push_back(d[c >> 4]); s.push_back(d[c & 15]); }
    return s + "'";
}

// The 40-byte ids the container fixture pads to.
inline std::string paddedId(std::string id) {
    id.resize(40, '0');
    return id;
}

}  // namespace orvel::testing
