/*
 * Makes and recognises the 19-character names of temporaries: 9 of start, 6 random, 4 of end. Both
 * functions use the same constants, so they agree on the shape.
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

}  // namespace

std::string RandomTemporaryName() {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, seeded once, needs no lock. Names can still repeat, so the maker
    // must cope with EEXIST.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string name(kStart);
    for (std::size_t i = 0; i < kRandomChars; ++i) name.push_back(kChars[pick(random)]);
    name += kEnd;
    return name;
}

bool IsTemporaryName(std::string_view name) {
    if (name.size() != kStart.size() + kRandomChars + kEnd.size() || !name.starts_with(kStart) ||
        !name.ends_with(kEnd)) {
        return false;
    }
    // The length check above leaves exactly six characters here; the cast matters because isalnum
    // is undefined for negative values.
    return std::all_of(name.begin() + kStart.size(), name.end() - kEnd.size(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace haldrin::engine
