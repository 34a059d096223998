// PNG encoding (structure, image data, CRCs) and the stored preview.
#include "test_pixels_support.hpp"

#include "orvel/png.hpp"

namespace orvel::testing::px {
namespace {

using detail::be32;

// One chunk as it stands in the file. The crc is the stored value; chunks() does not verify it.
struct PngChunk {
    std::string type;
    Bytes data;
    uint32_t crc;
};

std::vector<PngChunk> chunks(const Bytes& png) {
    std::vector<PngChunk> out;
    // Skips the signature. A chunk is a 4-byte big-endian length, a 4-byte type, n data bytes and
    // a 4-byte CRC, so it takes 12 + n bytes and at least 12.
    size_t p = 8;
    while (p + 12 <= png.size()) {
        const uint32_t n = be32(&png[p]);
        PngChunk c{std::string(png.begin() + long(p) + 4, png.begin() + long(p) + 8),
                   Bytes(png.begin() + long(p) + 8, png.begin() + long(p + 8 + n)), be32(&png[p + 8 + n])};
        out.push_back(c);
        p += 12 + n;
    }
    // The last chunk must end exactly at the end of the buffer; trailing bytes or a cut tail leave
    // p somewhere else.
    EXPECT_EQ(p, png.size());
    return out;
}

Bytes inflateAll(const Bytes& z, size_t expected) {
    // The 16 spare bytes let a slightly too long stream inflate anyway, so the caller sees the
    // surplus in the returned size.
    Bytes out(expected + 16);
    size_t actual = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    EXPECT_EQ(libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &actual), LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    out.resize(actual);
    return out;
}

TEST(Png, OnePixel) {
    const Bytes rgba{200, 100, 50, 25};
    Bytes png;
    ASSERT_TRUE(encodePng(rgba.data(), 1, 1, png));
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{137, 80, 78, 71, 13, 10, 26, 10}));
    const auto c = chunks(png);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].type, "IHDR");
    // Width 1 and height 1 as big-endian words, then 8 bits per channel, colour type 6 (RGBA) and
    // three zero method bytes.
    EXPECT_EQ(c[0].data, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
    EXPECT_EQ(c[1].type, "IDAT");
    EXPECT_EQ(inflateAll(c[1].data, 5), (Bytes{0, 200, 100, 50, 25}));
    EXPECT_EQ(c[2].type, "IEND");
    EXPECT_TRUE(c[2].data.empty());
    EXPECT_EQ(c[2].crc, 0xAE426082u);  // the well-known CRC of "IEND"
}

TEST(Png, RowsAreFilteredWithZero) {
    const Bytes rgba = pattern(3, 2, 9);
    Bytes png;
    ASSERT_TRUE(encodePng(rgba.data(), 3, 2, png));
    // A row is one filter byte plus 3 * 4 pixel bytes, 13 in all, so two rows make 26 and the
    // second filter byte is at 13.
    const Bytes raw = inflateAll(chunks(png)[1].data, 26);
    ASSERT_EQ(raw.size(), 26u);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[13], 0);
    EXPECT_EQ(Bytes(raw.begin() + 1, raw.begin() + 13), Bytes(rgba.begin(), rgba.begin() + 12));
    EXPECT_EQ(Bytes(raw.begin() + 14, raw.end()), Bytes(rgba.begin() + 12, rgba.end()));
}

TEST(Png, EveryCrcCoversTypeAndData) {
    const Bytes rgba = pattern(40, 30, 2);
    Bytes png;
    ASSERT_TRUE(encodePng(rgba.data(), 40, 30, png));
    for (const PngChunk& c : chunks(png)) {
        // The CRC leaves out the length field, so the type and data are joined again before
        // hashing.
        Bytes typed(c.type.begin(), c.type.end());
        typed.insert(typed.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(libdeflate_crc32(0, typed.data(), typed.size()), c.crc) << c.type;
    }
}

TEST(Png, LargeImageHasOneIdat) {
    const Bytes rgba = pattern(700, 500, 4);
    Bytes png;
    ASSERT_TRUE(encodePng(rgba.data(), 700, 500, png));
    const auto c = chunks(png);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1].type, "IDAT");
    // Each row inflates to 1 + 700 * 4 = 2801 bytes. About 1.4 MB of image data must still sit in
    // a single IDAT.
    EXPECT_EQ(inflateAll(c[1].data, 500 * 2801).size(), 500u * 2801u);
}

TEST(Png, EitherPixelOrderGivesTheSameFile) {
    const Bytes rgba = pattern(37, 11, 6);
    Bytes bgra = rgba;
    for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    const Bytes before = bgra;
    Bytes fromRgba, fromBgra;
    ASSERT_TRUE(encodePng(rgba.data(), 37, 11, fromRgba));
    ASSERT_TRUE(encodePng(bgra.data(), 37, 11, fromBgra, PixelOrder::bgra));
    EXPECT_EQ(fromBgra, fromRgba);
    // The encoder has to reorder the channels on its own side; the caller's pixels stay as they
    // were.
    EXPECT_EQ(bgra, before);
}

TEST(Png, ZeroSizeLeavesTheOutputAlone) {
    const Bytes rgba{1, 2, 3, 4};
    Bytes png{42};
    EXPECT_FALSE(encodePng(rgba.data(), 0, 1, png));
    EXPECT_FALSE(encodePng(rgba.data(), 1, 0, png));
    EXPECT_EQ(png, Bytes{42});
}

TEST(Png, OutputIsReplaced) {
    const Bytes rgba{1, 2, 3, 4};
    // Old bytes left behind the new image would make chunks() miss the end of the buffer.
    Bytes png(100, 7);
    ASSERT_TRUE(encodePng(rgba.data(), 1, 1, png));
    EXPECT_EQ(png[0], 137);
    EXPECT_EQ(chunks(png).size(), 3u);
}

TEST(Preview, Cases) {
    struct Case {
        const char* sql;
        bool found;
        int32_t w, h;
        Bytes data;
    };
    // A row with an empty or NULL blob is not found, yet its width and height are still reported.
    // Without the table the caller's -1 values survive.
    const Case cases[] = {
        {"", false, -1, -1, {}},
        {"INSERT INTO CanvasPreview VALUES (1, 640, 480, X'89504E47AA');", true, 640, 480, {0x89, 'P', 'N', 'G', 0xAA}},
        {"INSERT INTO CanvasPreview VALUES (1, 64, 48, X'');", false, 64, 48, {}},
        {"INSERT INTO CanvasPreview VALUES (1, 64, 48, NULL);", false, 64, 48, {}},
        {"DROP TABLE CanvasPreview;", false, -1, -1, {}},
    };
    for (const Case& c : cases) {
        Doc doc(16, 16);
        doc.sql(c.sql);
        Loaded l(doc);
        ASSERT_TRUE(l.ok);
        Bytes out{1};
        int32_t w = -1, h = -1;
        EXPECT_EQ(l.file.previewPng(out, w, h), c.found) << c.sql;
        EXPECT_EQ(w, c.w) << c.sql;
        EXPECT_EQ(h, c.h) << c.sql;
        // What a miss leaves in out is not pinned down.
        if (c.found) EXPECT_EQ(out, c.data);
    }
}

}  // namespace
}  // namespace orvel::testing::px
