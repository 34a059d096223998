// Loads a document, renders it and encodes the result as PNG: the reader, the
// compositor, SQLite and libdeflate all have to link from the installed tree.
#include <cstdio>
#include <vector>

#include "orvel/orvel_file.hpp"
#include "orvel/png.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer DOCUMENT\n");
        return 2;
    }
    orvel::OrvelFile doc;
    if (!doc.load(argv[1])) {
        std::fprintf(stderr, "load: %s\n", doc.error().c_str());
        return 1;
    }
    orvel::Image image;
    std::vector<uint8_t> png;
    if (!doc.mergedImage(image) || !orvel::encodePng(image.pixels.data(), image.width, image.height, png)) {
        std::fprintf(stderr, "render failed\n");
        return 1;
    }
    std::printf("%zu layers %ux%u png %zu bytes\n", doc.layers().size(), image.width, image.height, png.size());
    return 0;
}
