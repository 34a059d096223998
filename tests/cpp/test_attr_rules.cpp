// The names and values the writer refuses: the rules themselves, and the
// editing operations refusing before they change anything, whoever calls them.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "orvel/attr_rules.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

using namespace std::string_literals;

constexpr const char* kNotUtf8 = "layer name is not valid UTF-8";
constexpr const char* kNul = "layer name contains a NUL character";

struct NameCase {
    std::string name;
    const char* why;  // null: accepted
};

TEST(LayerNameRules, StrictUtf8WithoutNul) {
    const NameCase cases[] = {
        {"", nullptr},
        {"Ink", nullptr},
        {"\xC3\x89" "bauche \xE2\x9C\x8F", nullptr},  // two- and three-byte forms
        {"\xF0\x9F\x8E\xA8", nullptr},                // four bytes
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", nullptr},    // the last of three and of four bytes
        {"\xED\x9F\xBF", nullptr},                    // just below the surrogates
        {"a\0b"s, kNul},
        {"\0"s, kNul},
        {"\xFF", kNotUtf8},
        {"\xC0\xAF", kNotUtf8},          // overlong two bytes
        {"\xE0\x80\xAF", kNotUtf8},      // overlong three bytes
        {"\xF0\x8F\xBF\xBF", kNotUtf8},  // overlong four bytes
        {"\xED\xA0\x80", kNotUtf8},      // a surrogate
        {"\xF4\x90\x80\x80", kNotUtf8},  // above U+10FFFF
        {"\xF5\x80\x80\x80", kNotUtf8},
        {"\xE3\x81", kNotUtf8},          // cut short
        {"ok\x80", kNotUtf8},            // a continuation byte alone
        {"\xC2" "A", kNotUtf8},          // a lead byte followed by no continuation
    };
    for (const NameCase& c : cases) {
        std::string why = "untouched";
        EXPECT_EQ(checkLayerName(c.name, why), c.why == nullptr) << c.name;
        EXPECT_EQ(why, c.why ? c.why : "untouched") << c.name;
    }
}

TEST(LayerAttrRules, LimitsOfEachField) {
    std::string why;
    LayerAttr a;
    a.opacity = kMaxLayerOpacity;
    a.composite = std::numeric_limits<int32_t>::max();
    a.visible = a.clipping = a.folder = std::numeric_limits<int64_t>::max();
    EXPECT_TRUE(checkLayerAttr(a, why)) << why;
    a.opacity = a.composite = std::numeric_limits<int64_t>::min();  // negative: left alone
    EXPECT_TRUE(checkLayerAttr(a, why)) << why;
    a.opacity = kMaxLayerOpacity + 1;
    EXPECT_FALSE(checkLayerAttr(a, why));
    EXPECT_EQ(why, "opacity 257 out of range 0..256");
    a.opacity = -1;
    a.composite = int64_t(1) << 31;
    EXPECT_FALSE(checkLayerAttr(a, why));
    EXPECT_EQ(why, "composite 2147483648 out of range 0..2147483647");
}

TEST(ResolutionRules, FiniteAndNotNegative) {
    std::string why;
    for (double ok : {0.0, -0.0, 1e-300, 72.0, 1e300}) EXPECT_TRUE(checkResolution(ok, why)) << ok;
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), -1.0, -1e-300}) {
        why.clear();
        EXPECT_FALSE(checkResolution(bad, why)) << bad;
        EXPECT_EQ(why, "resolution must be a finite number of 0 or more (0 keeps the stored one)");
    }
}

// Every row of the tables an edit could touch, to compare before and after.
std::string dump(sqlite3* db) {
    std::string out;
    for (const char* q : {"SELECT quote(LayerName) || quote(LayerOpacity) || quote(LayerVisibility) || "
                          "quote(LayerComposite) || quote(LayerClip) || quote(LayerFolder) FROM Layer ORDER BY MainId",
                          "SELECT quote(CanvasWidth) || quote(CanvasHeight) || quote(CanvasResolution) FROM Canvas",
                          "SELECT COUNT(*) FROM Mipmap", "SELECT COUNT(*) FROM Offscreen"})
        for (const std::string& row : column(db, q)) out += row + "\n";
    return out;
}

TEST(EditingOperations, RefuseWhatTheRulesRefuseAndChangeNothing) {
    LoadedWriter d(kMinimalSchema);
    const std::string before = dump(d.db());

    LayerAttr attr;
    attr.name = "Fine";
    attr.visible = 0;
    attr.opacity = 300;
    EXPECT_FALSE(d.writer.setLayerAttr(2, attr));
    EXPECT_EQ(d.writer.error(), "opacity 300 out of range 0..256");
    attr.opacity = -1;
    attr.name = "\xFF\xFE";
    EXPECT_FALSE(d.writer.setLayerAttr(2, attr));
    EXPECT_EQ(d.writer.error(), kNotUtf8);

    EXPECT_EQ(d.writer.addLayer(2, "\xC0\xAF", nullptr, 0, 0, -1, 0), 0);
    EXPECT_EQ(d.writer.error(), kNotUtf8);

    EXPECT_FALSE(d.writer.resizeCanvas(600, 400, std::nan("")));
    EXPECT_FALSE(d.writer.resizeCanvas(600, 400, -2.0));
    EXPECT_EQ(d.writer.error(), "resolution must be a finite number of 0 or more (0 keeps the stored one)");
    EXPECT_EQ(dump(d.db()), before);

    // The same attribute set within range is written.
    attr.name = "Fine";
    attr.opacity = 256;
    ASSERT_TRUE(d.writer.setLayerAttr(2, attr)) << d.writer.error();
    EXPECT_EQ(one(d.db(), "SELECT LayerName || '|' || LayerOpacity || '|' || LayerVisibility FROM Layer WHERE MainId=2"),
              "Fine|256|0");
}

}  // namespace
}  // namespace orvel::testing
