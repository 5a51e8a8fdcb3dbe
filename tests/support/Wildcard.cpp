/*
 * Matches in one forward scan without recursion, going back no further than the latest star when a
 * character fails.
 */
#include "Wildcard.h"

#include <cstddef>

namespace haldrin::testing {

bool MatchesWildcard(std::string_view pattern, std::string_view name) noexcept {
    if (pattern == "*" || pattern == "*.*") return true;
    // Iterative glob with one backtrack point for the last star.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // The latest star takes one more character: "*ab" on "aab" fails at n = 1, restarts
            // there with p = 1, and matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace haldrin::testing
