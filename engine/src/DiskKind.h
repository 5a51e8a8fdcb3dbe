#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DiskRules.h"

// Where the disk's kind is decided: what file system a destination folder lies on (its statfs
// type; for FUSE the mount table, the device's boot sector, udev's record or the driver's command
// line), and from that and its mount options the rules it holds names by. Nothing is written.
namespace haldrin::engine {

// The rules of the file system that holds the folder open as `folderFd` (named `path`).
DiskRules RulesOf(int folderFd, const std::string& path);

// Whether the disk holding the folder finds a name under another letter case, asked without
// writing: a listed name is looked up with one letter's case swapped, where no entry of that
// exact name is listed (the folder's entries first, then its parent's on the same disk). Nothing
// when the folder and its parent give no name to ask with. RulesOf asks it where the kind of
// disk does not tell.
std::optional<bool> FoldsByLookingUp(int folderFd, const std::string& path);

// Whether the block device whose sysfs folder is `sysDevice` (/sys/dev/block/MAJOR:MINOR, or its
// real path under /sys/devices) is one people carry: the kernel marks it, or the disk it is a
// partition of, removable, or it is attached through USB. False where sysfs does not tell.
bool CarriedDevice(const std::string& sysDevice);

// The rules of the disk that holds `path`, or, while it does not exist yet, its nearest existing
// folder.
DiskRules RulesOfFolder(const std::string& path);

// Whether `fsType` (a statfs type) is that of the kernel's ntfs3.
bool IsKernelNtfs(long fsType) noexcept;

// The names the open folder `folderFd` lists, as the disk spells them, in its order; none where
// it cannot be read.
std::vector<std::string> NamesIn(int folderFd);

}  // namespace haldrin::engine
