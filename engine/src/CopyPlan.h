#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DiskRules.h"
#include "FolderHandles.h"
#include "haldrin/base/FolderEntries.h"
#include "haldrin/engine/CopyEngine.h"

// The first half of a copy run: everything is looked at and checked, nothing is written.
namespace haldrin::engine {

// A file system the destination spans, and what the run learned it cannot hold. Shared by the
// workers: what one of them finds refused, the others no longer ask for.
struct DestinationDisk {
    dev_t device = 0;
    DiskRules rules;
    // A folder of the run on this disk, for the final flush.
    std::size_t folder = 0;
    std::atomic<bool> modes{true};     // permission bits
    std::atomic<bool> times{true};     // access and modification times
    std::atomic<bool> acls{true};      // POSIX access and default ACLs
    std::atomic<bool> nameless{true};  // files without a name (O_TMPFILE)
    // Where files have no permission bits of their own: the read-only attribute, which the
    // kernel's vfat and exfat show as a mode without write bits.
    std::atomic<bool> readOnly{true};
    // Whether entries have the owner that made them; on FAT, exFAT, NTFS and FUSE disks all of
    // them often belong to whoever mounted the disk.
    bool owners = true;
    // Written through a FUSE daemon (NTFS as a desktop mounts it, exFAT through exfat-fuse): one
    // process serves every writer's requests, so more writers than a few only queue up there.
    bool throughDaemon = false;
};

// A folder of the source and its counterpart at the destination. Its index in Plan::folders is
// its index in both Plan::source and Plan::destination.
struct FolderWork {
    std::size_t parent = FolderHandles::kNoParent;
    std::string name;    // in its parent
    std::string source;  // paths, for messages
    std::string destination;
    // False only for the destination root, which receives entries but is not itself a copy.
    bool copied = false;
    // Missing at the destination: made by the run.
    bool create = false;
    // What the source folder has, for the copy once its contents are done.
    mode_t sourceMode = 0;
    timespec sourceTimes[2] = {};  // access, modification
    std::string accessAcl;         // raw, empty when the folder has none
    std::string defaultAcl;
    // What the destination folder has when it exists already.
    mode_t destinationMode = 0;
    uid_t destinationOwner = 0;
    // New entries in it are given an ACL by the folder (a default ACL, its own or inherited).
    bool inheritsAcl = false;
    std::size_t disk = 0;  // index into Plan::disks
    // The names in it shaped like a temporary's: someone's own entries, or what a killed run
    // left unnoted. No temporary of the run takes one of them.
    std::vector<std::string> temporaries;
};

enum class AtDestination {
    Nothing,    // no entry of that name
    Replace,    // an entry that is to be replaced
    MaybeSame,  // size, time and mode match the source: compare the bytes before replacing
};

struct FileWork {
    std::size_t folder;  // index into Plan::folders
    std::string name;
    EntryType type;  // File or Symlink
    AtDestination existing;
};

struct Plan {
    // Every folder appears after its parent.
    std::vector<FolderWork> folders;
    std::vector<FileWork> files;
    std::vector<std::unique_ptr<DestinationDisk>> disks;
    std::unique_ptr<FolderHandles> source = std::make_unique<FolderHandles>();
    std::unique_ptr<FolderHandles> destination =
        std::make_unique<FolderHandles>(FolderLock::Shared);
    // The process's umask when the run began (0777 where it cannot be read).
    mode_t umask = 0777;
};

// Which entries of the source folder a plan takes.
struct Selection {
    NameFilter folders;  // the folders it takes; empty: none
    NameFilter files;    // the other entries it takes; empty: none
    // Entries whose names must fit beside those taken, though they are not copied: a run that
    // copies the other kind in a call of its own has them meet on the disk.
    NameFilter alsoNamed;
};

// Walks the source, looks at every destination counterpart and checks that the copy can be made
// without harm. Throws Failure for a missing or non-folder destination, a destination that is or
// lies inside what is copied, a file that would be copied onto itself, a clash of a folder with
// a non-folder, an entry that is neither file, folder nor symbolic link, a file that cannot be
// read, an existing file when `overwrite` is false, a name the destination's disk cannot hold or
// two names it holds as one, a symbolic link or a file too large for the disk, a copy that
// cannot fit in the disk's free space, and a selection that matches nothing.
// The files of the source folder itself come first in Plan::files.
Plan MakePlan(const std::string& sourceFolder, const Selection& selection,
              const std::string& destination, bool overwrite);

// The plan of one kind: the entries of `kind` that `matches` accepts, with the names of the
// other kind it accepts checked beside them.
Plan MakePlan(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
              const std::string& destination, bool overwrite);

// Whether an existing destination entry may already be the source's copy: same type, mode bits,
// size and modification time. Only the bytes can tell for sure.
bool LooksSame(const struct stat& source, const struct stat& destination);

// Everything in the open folder `fd` (named `path` in failures), in byte order, so that a run
// plans, and with one worker copies, in the same order every time. Throws Failure.
std::vector<DirEntry> SortedEntries(int fd, const std::string& path);

// Whether `name` is shaped like this program's temporaries: ".haldrin-XXXXXX.tmp". Only a run's
// journal tells whether one is really a temporary of the program's.
bool IsTemporaryName(std::string_view name);

}  // namespace haldrin::engine
