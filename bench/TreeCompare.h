#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace haldrin::bench {

// The first way in which the tree under `copy` differs from the tree under `original`, or
// nothing when they are equal: the same names at every level, the same kind of entry, and for
// files the same bytes, permission bits and modification time (to the nanosecond); folders
// compare by their permission bits (their times change whenever something is written into
// them), symbolic links by their target.
std::optional<std::string> FirstDifference(const std::filesystem::path& original,
                                           const std::filesystem::path& copy);

}  // namespace haldrin::bench
