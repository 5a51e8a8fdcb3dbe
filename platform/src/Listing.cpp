/*
 * Reads one folder and returns its entries sorted by name with core::ListingLess, so the order
 * does not depend on how the system delivers them.
 */
#include "haldrin/platform/Listing.h"

#include <algorithm>

#include "haldrin/core/ListingOrder.h"

namespace haldrin::platform {

std::vector<DirEntry> ListFolder(const std::string& folder) {
    std::vector<DirEntry> entries = ReadFolder(OpenFolder(folder).get(), folder);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
        return core::ListingLess(a.name, b.name);
    });
    return entries;
}

}  // namespace haldrin::platform
