#pragma once

// A large generated catalogue for benchmarks and the demo: thousands of
// products with pictures, each with an archive of its own name served from
// one small ZIP. The hostile kind stands for an answer the client must
// survive: titles of 100 characters in several scripts, titles given twice,
// missing pictures and pictures that are no pictures, two files and five
// versions each (20,000 of them stay under the client's 16 MiB bound on an
// answer, which refuses a larger one with a message).

#include "demo/demo_service.h"

#include <QString>
#include <vector>

namespace hrd::demo {

struct LargeCatalogue {
    int products = 2000;
    bool hostile = false;
    // 0: pictures of 185 x 160 as the vendor serves them; otherwise square
    // pictures of this side.
    int picture_side = 0;
    // Pictures are made in this many looks; every product still has a
    // picture (an address) of its own.
    int distinct_pictures = 24;
};

// The products' title: "Library 00001", "Library 00002", ... (the hostile
// kind makes them long).
QString large_catalogue_title(int index, bool hostile = false);

// Writes the pictures and the archive into folder (made if missing) and
// returns the products; empty if something could not be written.
std::vector<ProductSpec> large_catalogue(const QString& folder, const LargeCatalogue& options);

}  // namespace hrd::demo
