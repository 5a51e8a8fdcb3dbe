#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Reading and comparing whole trees, for the tests and the benchmark: the one walk over a real
// tree (links are not followed, names in byte order) that every comparison of trees uses.
namespace haldrin::testing {

// One entry as a copy must reproduce it.
struct EntryState {
    char type = '?';  // 'd' folder, 'f' file, 'l' link, 'p' FIFO, 's' socket, '?' other
    mode_t mode = 0;  // permission bits (links: 0)
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    std::string data;  // a file's bytes or a link's target

    bool operator==(const EntryState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const EntryState& entry);

// Every entry under `root` by its relative path: a snapshot whose == says whether anything at
// all changed, times of folders and links included.
using TreeState = std::map<std::string, EntryState>;
TreeState ReadTree(const std::string& root);
EntryState ReadEntry(const std::string& path);

// A tree's names and contents only, one sorted line an entry: "folder/", "file=bytes",
// "link -> target", "fifo (a special file)"; a whole tree in one comparable string, for tests
// that spell out the tree they expect.
std::string DescribeTree(const TreeState& tree);
std::string DescribeTree(const std::filesystem::path& folder);

// Whether `name` has the short shape of a temporary on the kernel's vfat, "HL", six letters or
// digits, ".TMP", in either case.
bool ShortTemporaryName(const std::string& name);

// The relative paths of every entry under `root` whose name starts with ".haldrin-" or has the
// short shape.
std::vector<std::string> LeftoverTemps(const std::string& root);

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
// them), symbolic links by their target. A tree that cannot be read is a difference. Files are
// compared a piece at a time, so it serves for trees of any size.
//
// With `holds`, the copy is compared only in what its disk can hold: no permission bits where
// it keeps none, and a modification time right when it lies within one step of the disk's
// granularity of the source's (a disk may round either way). Names, kinds, sizes and bytes
// are always compared.
std::optional<std::string> FirstDifference(const std::filesystem::path& original,
                                           const std::filesystem::path& copy,
                                           const DiskHolds& holds = {});

}  // namespace haldrin::testing
