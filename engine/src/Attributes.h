#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "Plan.h"

// Permission bits, times and ACLs of what the run writes, set through descriptors. What a
// destination disk refuses to hold is dropped for that disk for the rest of the run, and the
// copy goes on.
namespace haldrin::engine {

inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The raw ACL `name` of the open entry `fd`, empty when it has none or its disk keeps none.
// Throws Failure (naming `path`) on any other error.
std::string ReadAcl(int fd, const char* name, const std::string& path);

// Who made an entry whose attributes the run sets: the run may change what it made as its owner.
enum class Origin { MadeByThisRun, WasThere };

// Whether an entry may carry an ACL that it got from its folder when it was made, which the run
// removes where the source has none.
enum class InheritedAcl { CannotBeThere, MayBeThere };

// Whether an error of setting an attribute means that the disk cannot hold it. EPERM counts
// only on an entry the run made itself.
bool CannotHold(int error, Origin origin);

// The permission bits of `mode` that an entry without the ACL `acl` may have without granting
// more than the ACL did: the group bits become the owning group's entry under the mask.
mode_t ModeWithoutAcl(mode_t mode, const std::string& acl);

// The process's umask, read without changing it (a thread that creates a file meanwhile would
// get the wrong one); 0777 where it cannot be read.
mode_t CurrentUmask();

// Sets mode, ACLs and times of a file or folder the run writes, as the source has them (`acl`,
// `defaultAcl` empty: none). Onto a disk without permission bits of its own, a file that the
// source's owner may not write is made read-only where the disk holds that (the read-only
// attribute of FAT and exFAT), and nothing else of the mode is set.
void SetMode(DestinationDisk& disk, int fd, mode_t mode, const std::string& acl,
             const std::string* defaultAcl, InheritedAcl inherited, Origin origin,
             const std::string& path);
void SetTimes(DestinationDisk& disk, int fd, const timespec times[2], Origin origin,
              const std::string& path);

// Sets `times` on the run's closed file `name` of `folder` (inode `inode`) by its name, and
// checks that the disk holds the modification time, as set or at the disk's step. Throws Failure
// naming `path` where it does not, or where another file took the name.
void SetTimesByName(const DestinationDisk& disk, int folder, const std::string& name,
                    const timespec times[2], ino_t inode, const std::string& path);

}  // namespace haldrin::engine
