#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace haldrin::bench {

// What the file system of a copy can hold, and so what a comparison can ask of it.
struct DiskHolds {
    const char* name = "local";
    // Permission bits: exFAT and FAT have none, and ntfs-3g mounted as udisks2 does shows the
    // same bits for every entry.
    bool modes = true;
    // The granularity of modification times, in nanoseconds.
    long mtimeStepNs = 1;
};

// The machine's own disk ("local"), exFAT through mount.exfat-fuse (no modes, whole seconds) and
// NTFS through ntfs-3g as udisks2 mounts it (no modes, 100 ns), by the name `bench/run --disk`
// takes; nothing for any other name.
std::optional<DiskHolds> DiskHoldsByName(std::string_view name);

// The first way in which the tree under `copy` differs from the tree under `original`, or
// nothing when they are equal: the same names at every level, the same kind of entry, and for
// files the same bytes, permission bits and modification time (to the nanosecond); folders
// compare by their permission bits (their times change whenever something is written into
// them), symbolic links by their target.
//
// With `holds`, the copy is compared only in what its disk can hold: no permission bits where
// it keeps none, and a modification time right when it lies within one step of the disk's
// granularity of the source's (a disk may round either way). Names, kinds, sizes and bytes
// are always compared.
std::optional<std::string> FirstDifference(const std::filesystem::path& original,
                                           const std::filesystem::path& copy,
                                           const DiskHolds& holds = {});

}  // namespace haldrin::bench
