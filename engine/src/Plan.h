#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "DiskRules.h"
#include "FolderHandles.h"
#include "haldrin/base/FolderEntries.h"
#include "haldrin/base/UniqueFd.h"

// What a copy run will do, as its plan holds it: the folders and files it copies, what each
// meets at the destination, and the disks it writes to.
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
    // Where the close takes a file's times (DiskRules::closeSetsTime): whether the share has
    // shown a file still with the mark set on it while open long after its close, so that the
    // next files are not waited for (ShareTimes.h).
    std::atomic<bool> closeKeptMark{false};
    // Whether entries have the owner that made them; on FAT, exFAT, NTFS and FUSE disks all of
    // them often belong to whoever mounted the disk.
    bool owners = true;
    // Written through a FUSE daemon (NTFS as a desktop mounts it, exFAT through exfat-fuse): one
    // process serves every writer's requests, so more writers than a few only queue up there.
    bool throughDaemon = false;
    // Whether the run's copies on this disk are opened for reading too and kept open for the
    // read-back after the final flush (KeepsForReadBack), as many as the run may hold.
    bool keepsForReadBack = false;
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
    MaybeSame,  // looks the same as the source (LooksSame): compare the bytes before replacing
};

struct FileWork {
    std::size_t folder;  // index into Plan::folders
    std::string name;
    EntryType type;  // File or Symlink
    AtDestination existing;
    // Set by the worker that put a copy of the file in place (not for a link, nor for a file
    // found the same): the copy's inode number, so that the read-back knows the entry is still
    // the one this run wrote.
    bool written = false;
    ino_t inode = 0;
    // The copy put in place, still open for the read-back where its disk keeps copies for it:
    // reading it back through this costs the daemon neither a look-up nor an open.
    UniqueFd kept{};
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
    // Asked to stop once the run was given up (its share's server stopped answering): no further
    // file is started, and nothing is flushed or read back.
    std::stop_token givenUp;
};

}  // namespace haldrin::engine
