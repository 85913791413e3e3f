// The page assets and icons embedded into the program at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace brisklot {

struct EmbeddedAsset {
    const char* name; // path below the page folder ("index.html", "views/orders.js") or "icons/..."
    const char* mime;
    const unsigned char* data;
    std::size_t size;
};

// None when the name is unknown or the asset was not built in.
const EmbeddedAsset* find_asset(std::string_view name);

} // namespace brisklot
