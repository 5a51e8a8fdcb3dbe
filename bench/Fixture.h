#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace haldrin::bench {

// A tree to hand out: `files` files of 1 to 8 KiB (pseudo-random bytes, each file different),
// `rootFiles` of them directly in the root and the rest spread evenly over `folders` nested
// folders (eight at the top, then six below each until the count is reached). Modes vary
// between 0644, 0755 and 0600; every file gets its own modification time in the past, with
// nanoseconds, so that a copy that drops either is caught.
struct TreeShape {
    std::size_t files = 0;
    std::size_t folders = 0;
    std::size_t rootFiles = 0;
};

// About 58 files per folder and a few in the root, as a hand-out tree tends to look:
// 20,000 files give 344 folders.
TreeShape NestedTree(std::size_t files);

// Every file directly in the root, no folders.
TreeShape FlatTree(std::size_t files);

// Writes the tree into the existing, empty folder `root`.
void BuildTree(const std::filesystem::path& root, const TreeShape& shape, std::uint64_t seed);

// Writes `count` files of `bytes` pseudo-random bytes each into the existing folder `root`.
void BuildBigFiles(const std::filesystem::path& root, std::size_t count, std::size_t bytes,
                   std::uint64_t seed);

}  // namespace haldrin::bench
