/*
 * Orders names by bytes with ASCII letter case ignored, then breaks ties so that only identical
 * names compare equal.
 */
#include "haldrin/core/ListingOrder.h"

#include <algorithm>

namespace haldrin::core {
namespace {

unsigned char UpperAscii(unsigned char c) noexcept {
    // Folding up, not down, puts '_' (0x5F) after the letters: "ab" sorts before "a_".
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

bool ListingLess(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = UpperAscii(static_cast<unsigned char>(a[i]));
        const unsigned char y = UpperAscii(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    // Only names differing just in case get here: "A" precedes "a".
    return a < b;  // std::string_view compares as unsigned char
}

}  // namespace haldrin::core
