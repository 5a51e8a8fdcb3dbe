#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

// The system's table of mounts (/proc/self/mountinfo), read without asking any mounted disk
// anything, so that a look at it cannot block on a share whose server went away.
namespace haldrin::engine {

struct Mount {
    std::string mountPoint;
    std::string fstype;
    std::string source;
    std::set<std::string> options;  // of the mount and of the file system
};

// Adds the options of the comma-separated `list` to `options`.
void AddOptions(std::set<std::string>& options, std::string_view list);

// The mount that the device `device` is mounted by; bind mounts of it share what is read here.
std::optional<Mount> MountOf(dev_t device);

// The mount in force at the absolute path `path`: the last of the longest mount points above it.
std::optional<Mount> MountAt(const std::string& path);

// Whether the FUSE mount `mount` serves `path` (a path under it) from a Windows share: smbnetfs
// serves nothing else, and gvfsd-fuse serves every gvfs mount of the user under one mount point,
// a share's in its folder "smb-share:server=...,share=...".
bool IsShareThroughFuse(const Mount& mount, const std::string& path);

}  // namespace haldrin::engine
