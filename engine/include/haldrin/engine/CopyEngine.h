#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace haldrin::engine {

enum class CopyKind {
    // The matching real folders (a link to a folder is none), each with all that lies under it,
    // merged into a destination folder of the same name.
    Folders,
    // Every other matching entry: files and symbolic links. A FIFO, socket or device, here or
    // anywhere under a copied folder, fails the call before anything is written.
    Files,
};

struct CopyOptions {
    // Worker threads for file contents; 0 takes as many as the CPUs the process may run on, at
    // most 8 (fewer under a low open-file limit); where every file goes to a disk written
    // through a FUSE daemon (exFAT, NTFS as a desktop mounts them), at most 4 for each folder
    // that receives files, 2 for one that gets a folder of temporaries (below).
    unsigned threads = 0;
    // A file is written without a name until it is complete where the file system allows it
    // (O_TMPFILE), else under a temporary name ".haldrin-XXXXXX.tmp" beside its destination (or
    // in a folder of the run's own of such a name beside it, below). True takes the second way
    // everywhere, so that tests reach it on any file system.
    bool namedTemporaries = false;
    // Onto a disk whose driver walks a folder's entries to find a name (exFAT through FUSE), a
    // folder that receives at least this many files gets its temporaries made in a folder of the
    // run's own inside it, removed before the run ends. Smaller in tests, so that they reach it
    // with a few files.
    std::size_t filesForTemporaryFolder = 1000;
};

// Which entries of the source folder a copy takes, by name.
using NameFilter = std::function<bool(std::string_view name)>;

// Copies the entries of kind `kind` in `sourceFolder` that `matches` accepts into the existing
// folder `destination`.
//
// What it guarantees:
// - Each file is put in place (linked, or renamed over the old one) only when complete with its
//   mode, times and ACL: any failure, crash or kill leaves the old file whole or the new whole.
// - Contents, modification time, permission bits and POSIX ACLs (a folder's default ACL too)
//   are kept; symbolic links are copied as links; nothing at the destination is deleted but what
//   a killed run of this program made there and noted in its journal: its temporaries, its
//   folders of temporaries (which stay where anything else is in them), and an old file it had
//   moved aside once the whole new one holds the name. An entry merely named like a temporary is
//   someone's own and is never removed. A run keeps its journal in the user's state folder
//   ($XDG_STATE_HOME/haldrin/runs, else ~/.local/state/haldrin/runs) and holds a lock on it while
//   it lives; the next run into the same destination takes up a killed run's journal, except in
//   folders another run has open (a run holds a shared lock on every destination folder it has
//   open). What no journal tells of (the disk taken to another machine) is left where it is.
// - Where the disk will not rename onto a taken name and the old file is moved aside first, the
//   old one is never the only copy anywhere a later run deletes: after a kill the next run puts
//   it back under its name where that is free, before it plans (also when it then refuses, and
//   whether or not the file is still handed out), and removes it only where the new one got the
//   name.
// - Every folder is reached from its parent's descriptor, never through a symbolic link, and
//   must be the folder the run planned or made (device and inode): a folder swapped meanwhile
//   fails the run instead of being written through. Depth is not limited by PATH_MAX.
// - A mode or time the destination's disk cannot hold (ENOSYS, ENOTSUP, EPERM on what the run
//   made) is dropped for that disk; where it holds no ACLs, the copy never grants more than the
//   source's ACL did. A folder that another run makes meanwhile is merged into.
// - Onto a disk whose files have no permission bits of their own (FAT, exFAT), a file that its
//   owner may not write arrives read-only where the disk keeps that (the kernel's vfat and
//   exfat), and no other bits are set there.
// - A read-only merged folder is opened up only where the run could not write into it
//   otherwise, and put back; merged folders of the run's own get the source's mode and times.
// - A source file that changes while it is copied (size or change time) fails the run; so does
//   a file whose size on the disk, once written, is not the source's (a driver that wraps
//   sizes), before it gets its name: the old file of that name stays.
// - It returns only once everything it wrote is flushed to the device, and then only if the
//   destination path still leads to the folder it wrote into: a destination moved away or
//   replaced (by a link to another folder, say) during the copy fails the run.
//
// When it refuses before writing anything: the destination is missing or no folder, it is the
// source folder, it lies inside a folder being copied (also by another path, a bind mount or
// another spelling on a disk that folds names), a file would be copied onto itself, a folder
// meets a non-folder of its name, (without `overwrite`) a file meets an existing one, an entry
// is neither file, folder nor symbolic link, a file cannot be read, a name cannot be held by
// the destination's disk, or two names of one folder are one entry there, a symbolic link goes
// to a disk that holds none (the FAT family, exFAT), a file is larger than the disk holds
// (4 GiB - 1 on FAT), or the copy cannot fit in the disk's free space (counted in its
// allocation units where the disk's kind tells how it stores files, on disks other than FAT
// and exFAT only while the disk has less free than the source's disks hold: what the new files
// take, less what the files they replace give back, and at least the largest replaced file
// beside its old one; a file that may turn out the same as the one it would replace counts
// nothing).
//
// What a failure leaves: it throws Failure, naming the path and the system's reason, at the
// first error; what was already copied stays, no folder is left wider open than before, and no
// temporary file or folder is left behind.
void CopyEntries(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
                 const std::string& destination, bool overwrite, const CopyOptions& options = {});

// A copy run of both kinds into one destination, planned whole before either kind is written:
// the folders that `folders` accepts, with all under them, and the other entries that `files`
// accepts (an empty filter takes none of its kind). Everything either kind would refuse before
// writing (see CopyEntries) is refused here, by the constructor, with what only the two together
// show: names of both kinds that the disk takes for one, and the free space both need.
class PlannedCopy {
  public:
    PlannedCopy(const std::string& sourceFolder, const NameFilter& folders, const NameFilter& files,
                const std::string& destination, bool overwrite, const CopyOptions& options = {});
    ~PlannedCopy();
    PlannedCopy(const PlannedCopy&) = delete;
    PlannedCopy& operator=(const PlannedCopy&) = delete;

    // Writes the entries of `kind` as planned, as CopyEntries writes them: each kind at most
    // once, and the folders first where both are written. Throws Failure.
    void Copy(CopyKind kind);

  private:
    struct Run;
    std::unique_ptr<Run> run_;
};

// Replaces the contents of the file `path` with `contents` as a whole, the same way the copy
// puts its files in place: written beside it, flushed, renamed over it, and its folder flushed,
// so that a crash at any moment leaves the old contents or the new. The file keeps the old
// one's permission bits, always with read and write for its owner (so that the owner can read
// back what was written); a new file gets 0666 less the umask. Throws Failure, and leaves no
// temporary behind.
void ReplaceFileContents(const std::string& path, std::string_view contents);

// Whether `a` and `b` name one and the same folder, however each is spelled: by device and
// inode, and on a disk that folds names also by the names as the disk spells and folds them
// (through FUSE, exFAT and FAT give each spelling of a folder an inode number of its own). False
// when either is no folder; throws Failure when either names nothing.
bool IsSameFolder(const std::string& a, const std::string& b);

}  // namespace haldrin::engine
