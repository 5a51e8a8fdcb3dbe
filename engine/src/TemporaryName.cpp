/*
 * Draws the random names of temporaries and recognises their two shapes by length, fixed ends and
 * a middle of letters or digits. Nothing here looks at a disk, so a name may be taken already and
 * the caller has to deal with that.
 */
#include "TemporaryName.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <random>

namespace haldrin::engine {
namespace {

constexpr std::string_view kStart = ".haldrin-";
constexpr std::string_view kEnd = ".tmp";
constexpr std::size_t kRandomChars = 6;
constexpr std::string_view kShortStart = "HL";
constexpr std::string_view kShortEnd = ".TMP";

// Each thread seeds a generator of its own, so workers draw names without a lock. The distribution
// includes both its bounds, hence the size less one.
std::string Random(std::string_view start, std::string_view chars, std::string_view end) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    std::string name(start);
    for (std::size_t i = 0; i < kRandomChars; ++i) name.push_back(chars[pick(random)]);
    name += end;
    return name;
}

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string RandomTemporaryName() {
    return Random(kStart, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", kEnd);
}

std::string RandomShortTemporaryName() {
    return Random(kShortStart, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", kShortEnd);
}

bool IsTemporaryName(std::string_view name) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // The length is tested first, 9 + 6 + 4 = 19, so that start and end cannot overlap and the
    // middle is exactly six characters.
    if (name.size() == kStart.size() + kRandomChars + kEnd.size() && name.starts_with(kStart) &&
        name.ends_with(kEnd)) {
        return std::all_of(name.begin() + kStart.size(), name.end() - kEnd.size(), alnum);
    }
    // Here the length is 2 + 6 + 4 = 12; "hl12ab9z.tmp" passes as "HL12AB9Z.TMP" does.
    if (name.size() == kShortStart.size() + kRandomChars + kShortEnd.size() &&
        SameLetters(name.substr(0, kShortStart.size()), kShortStart) &&
        SameLetters(name.substr(name.size() - kShortEnd.size()), kShortEnd)) {
        return std::all_of(name.begin() + kShortStart.size(), name.end() - kShortEnd.size(), alnum);
    }
    return false;
}

}  // namespace haldrin::engine
