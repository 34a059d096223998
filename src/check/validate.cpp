// Referential validation of a written file: every reference between the
// database tables, and between the database and the container, must hold.
#include "orvel/validate.hpp"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

#include "db/fields.hpp"
#include "db/mipmap_chain.hpp"
#include "db/sql.hpp"
#include "orvel/limits.hpp"
#include "db/tables.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

constexpr size_t kMessageBufferSize = 512;

using IdSet = std::set<int64_t>;

class Problems {
public:
    explicit Problems(std::vector<std::string>& out) : out_(out) {}

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        char buffer[kMessageBufferSize];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        out_.emplace_back(buffer);
    }

private:
    std::vector<std::string>& out_;
};

long long ll(int64_t v) { return static_cast<long long>(v); }

IdSet idSet(sqlite3* db, db::Table table, sql::Failures& failures) {
    const db::IdList list = db::allIds(db, table);
    if (!list.failure.empty()) failures.note(list.failure);
    return IdSet(list.ids.begin(), list.ids.end());
}

struct Tables {
    IdSet layers, mipmaps, levels, offscreens, thumbnails;
};

using db::Field;

// Walks the sibling chain from `first` and every child chain below it, depth
// first, in the order a recursive walk would visit them; pending
// continuations live on an explicit stack so nesting depth costs no C stack.
void walkTree(db::Fields& q, const IdSet& layers, int64_t first, IdSet& reached, Problems& problems) {
    std::vector<int64_t> pending{first};
    while (!pending.empty()) {
        int64_t a = pending.back();
        pending.pop_back();
        while (a != 0) {
            if (reached.count(a)) {
                problems.add("layer sibling chain loops at #%lld", ll(a));
                break;
            }
            if (!layers.count(a)) {
                problems.add("chain points at missing layer #%lld", ll(a));
                break;
            }
            reached.insert(a);
            const int64_t child = q(Field::layerFirstChild, a);
            const int64_t next = q(Field::layerNext, a);
            if (child != 0) {
                pending.push_back(next);
                a = child;
            } else {
                a = next;
            }
        }
    }
}

// One mipmap reference of a layer: the chain of levels, each level's
// offscreen, and the declared level count.
void checkMipmap(db::Fields& q, const Tables& t, int64_t layer, const char* column, int64_t mipmap,
                 Problems& problems) {
    if (mipmap == 0) return;
    if (!t.mipmaps.count(mipmap)) {
        problems.add("Layer #%lld.%s=%lld is not in Mipmap", ll(layer), column, ll(mipmap));
        return;
    }
    const int64_t declared = q(Field::mipmapLevelCount, mipmap);
    // Levels met again are walked again: a loop shows as a chain too long.
    const db::ChainLevels chain =
        db::walkChain(q, q(Field::mipmapBaseLevel, mipmap), db::ChainRules{size_t(kMaxChainLevels) + 1, false});
    int n = 0;
    for (size_t i = 0; i < chain.levels.size(); ++i) {
        const int64_t level = chain.levels[i];
        if (!t.levels.count(level)) {
            problems.add("Layer #%lld mipmap chain breaks at MipmapInfo #%lld", ll(layer), ll(level));
            break;
        }
        const int64_t offscreen = chain.offscreens[i];
        if (!t.offscreens.count(offscreen))
            problems.add("MipmapInfo #%lld.Offscreen=%lld is missing", ll(level), ll(offscreen));
        if (++n == kMaxChainLevels + 1) {
            problems.add("Layer #%lld mipmap chain does not terminate", ll(layer));
            break;
        }
    }
    if (declared != n)
        problems.add("Mipmap #%lld.MipmapCount=%lld != actual levels %d (Orvel walks past the end and crashes)",
                     ll(mipmap), ll(declared), n);
}

void checkThumbnail(db::Fields& q, const Tables& t, int64_t layer, const char* column, int64_t thumbnail,
                    Problems& problems) {
    if (thumbnail == 0) return;
    if (!t.thumbnails.count(thumbnail)) {
        problems.add("Layer #%lld.%s=%lld is missing", ll(layer), column, ll(thumbnail));
        return;
    }
    const int64_t offscreen = q(Field::thumbnailOffscreen, thumbnail);
    if (!t.offscreens.count(offscreen))
        problems.add("LayerThumbnail #%lld.ThumbnailOffscreen=%lld is missing", ll(thumbnail), ll(offscreen));
}

// The distinct storage classes of a column pass when there are none or the
// only one is `allowed`.
bool onlyStorageClass(sqlite3* db, const char* text, std::string_view allowed, sql::Failures& failures) {
    std::set<std::string> classes;
    sql::Stmt s(db, text);
    while (s.row()) classes.emplace(s.text(0));
    failures.note(s);
    return classes.empty() || (classes.size() == 1 && *classes.begin() == allowed);
}

}  // namespace

// Loads the file with a private writer and appends one line per broken
// reference, in the order of the checks. The mask mipmap and mask thumbnail
// of each layer get the same checks as its render ones, right after them. A
// table that cannot be read through (a statement failing while it runs, not
// one the document's schema cannot prepare) adds a last line saying why.
bool validate(const char* path, std::vector<std::string>& out) {
    out.clear();
    Problems problems(out);
    OrvelWriter writer;
    if (!writer.load(path)) {
        problems.add("cannot load: %s", writer.error().c_str());
        return false;
    }
    sqlite3* db = writer.db();
    sql::Failures failures;
    // The lookups made for every layer and level, each prepared once for the
    // whole run; one that fails while running is noted (a document whose
    // tables cannot be read through must not pass).
    db::Fields q(db, &failures);
    Tables t;
    t.layers = idSet(db, db::Table::layer, failures);
    t.mipmaps = idSet(db, db::Table::mipmap, failures);
    t.levels = idSet(db, db::Table::mipmapInfo, failures);
    t.offscreens = idSet(db, db::Table::offscreen, failures);
    t.thumbnails = idSet(db, db::Table::layerThumbnail, failures);

    const int64_t root = db::fieldOf(db, Field::canvasRootFolder, &failures);
    const int64_t current = db::fieldOf(db, Field::canvasCurrentLayer, &failures);
    if (!t.layers.count(root)) problems.add("Canvas.CanvasRootFolder=%lld is not in Layer", ll(root));
    if (current != 0 && !t.layers.count(current))
        problems.add("Canvas.CanvasCurrentLayer=%lld is not in Layer (points at a deleted layer)", ll(current));

    IdSet reached;
    if (t.layers.count(root)) {
        reached.insert(root);
        walkTree(q, t.layers, q(Field::layerFirstChild, root), reached, problems);
    }
    for (int64_t id : t.layers)
        if (!reached.count(id)) problems.add("layer #%lld is unreachable from the tree", ll(id));

    {
        // Rows first, lookups after: lookups made inside a row loop would
        // count against that one statement's work budget.
        struct Row {
            int64_t layer, mipmap, thumbnail;
        };
        std::vector<Row> rows;
        {
            sql::Stmt s(db, "SELECT MainId, LayerRenderMipmap, LayerRenderThumbnail FROM Layer");
            IdSet seen;
            while (s.row()) {
                // MainId is the table's key: a repeat means a damaged table that may repeat forever.
                if (!seen.insert(s.int64(0)).second) break;
                rows.push_back({s.int64(0), s.int64(1), s.int64(2)});
            }
            failures.note(s);
        }
        for (const Row& r : rows) {
            checkMipmap(q, t, r.layer, "LayerRenderMipmap", r.mipmap, problems);
            checkThumbnail(q, t, r.layer, "LayerRenderThumbnail", r.thumbnail, problems);
            // Looked up on their own, so a document without mask columns
            // still gets every check above.
            checkMipmap(q, t, r.layer, "LayerLayerMaskMipmap", q(Field::layerMaskMipmap, r.layer), problems);
            checkThumbnail(q, t, r.layer, "LayerLayerMaskThumbnail", q(Field::layerMaskThumbnail, r.layer), problems);
        }
    }

    for (const char* table : {"Offscreen", "Mipmap", "MipmapInfo", "LayerThumbnail"}) {
        const std::string text = std::string("SELECT COUNT(*) FROM [") + table +
                                 "] WHERE LayerId NOT IN (SELECT MainId FROM Layer)";
        sql::Stmt s(db, text);
        if (s.row() && s.int64(0) != 0)
            problems.add("%s has %lld orphan rows (LayerId not in Layer)", table, ll(s.int64(0)));
        failures.note(s);
    }

    if (!onlyStorageClass(db, "SELECT DISTINCT typeof(BlockData) FROM Offscreen", "blob", failures))
        problems.add("Offscreen.BlockData must be stored as blob");
    if (!onlyStorageClass(db, "SELECT DISTINCT typeof(ExternalID) FROM ExternalChunk", "text", failures))
        problems.add("ExternalChunk.ExternalID must be stored as text");

    const int64_t rows = db::fieldOf(db, Field::externalChunkRows, &failures);
    const int64_t chunks = int64_t(writer.chunks().size());
    if (rows != chunks) problems.add("ExternalChunk has %lld rows but the file has %lld chunks", ll(rows), ll(chunks));
    if (failures.any()) problems.add("cannot read the database: %s", failures.message().c_str());
    return out.empty();
}

}  // namespace orvel
