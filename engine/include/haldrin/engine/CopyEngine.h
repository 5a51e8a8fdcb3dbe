#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The copy engine's own words, as this header and the engine use them:
// - run: one CopyEntries call, or one PlannedCopy from its constructor to its last Copy. Its
//   plan comes first: everything is looked at and checked and nothing is written, so that a
//   refusal (a Failure before writing) leaves the destination as it was.
// - disk: a mounted file system, told apart by its device number. The destination spans one disk
//   for each device its folders lie on; what each disk holds (names, modes, links, sizes) is told
//   from its type, its mount and questions asked without writing there.
// - folds names: the disk takes names that differ in letter case for one entry, compared as its
//   driver compares them: FAT, exFAT, NTFS mounted with ignore_case or nocase, a Windows share
//   (SMB, through the kernel's CIFS, gvfs or smbnetfs, whatever the server's own disk), and any
//   other disk that finds an entry it lists under another letter case.
// - through a daemon: the disk is a FUSE file system (exfat-fuse, ntfs-3g, lowntfs-3g and fusefat
//   among them), whose one daemon process serves every writer's requests.
// - walks folders: the disk's driver finds a name by going through the folder's entries one by
//   one, and room for a new entry by going through all of them: exFAT through mount.exfat-fuse.
// - nameless file: a file made with O_TMPFILE in its destination folder, which has no name until
//   it is complete and is then linked under one (by its descriptor as root, else through
//   /proc/self/fd). Used where the disk makes them and the process can link them, unless
//   CopyOptions::namedTemporaries.
// - temporary: an entry the run makes under a temporary name, ".haldrin-" six letters or digits
//   ".tmp": a file being written where it cannot be nameless, a link being made, an old file
//   moved aside while its name is taken over, or a folder of temporaries. A run notes each in its
//   journal before it makes it; a name of that shape that no journal gives as a run's is
//   someone's own entry.
// - folder of temporaries: a folder of the run's own, mode 0700 and named like a temporary,
//   inside a destination folder that receives many files on a disk that walks folders; the
//   temporaries of those files are made in it, it is renamed after every few dozen of them, and
//   it is removed before the run ends.
// - journal: the file in the user's state folder in which a run notes every temporary it makes,
//   locked while the run lives and removed when it ends with nothing of its own left behind.
// - killed run: a run whose journal is left with no lock on it: its process was killed or died
//   before the run ended, or the run could not remove something it made. The next run into the
//   same destination (the same folder by its real path) puts back and removes what the journal
//   says, in each folder that no run has open.
// - merged folder: a source folder whose counterpart exists at the destination already, or was
//   made there by another run meanwhile; what it receives is added or replaced, and nothing in
//   it is deleted.
// - opened up: a merged folder that the run's user owns but, not being root, could not write into
//   (its owner's write or search bit missing, on a disk that keeps modes), given its owner's read,
//   write and search for the run; after a failure it gets its own mode back.
// - flushed: syncfs on every disk of the destination, so that everything written is on the
//   device.
// - carried disk: one people carry away and hand on: the FAT family, exFAT, NTFS, and any disk
//   the kernel marks removable or that is attached through USB.
// - read back: once flushed, every file the run wrote onto a carried disk is read again, its
//   cached pages dropped first so that the bytes come from the device (as far as the driver
//   lets them: see bench/README.md), and compared with its source. Files found the same before
//   writing were compared with their sources already and are not read again.
//
// On Windows the same guarantees hold, in Windows' terms:
// - descriptor: a handle. Every destination folder is opened from its parent's handle
//   (NtCreateFile relative to it) and held, shared without delete so that it cannot be renamed
//   or removed meanwhile, until the run ends; files and their temporaries are made and renamed
//   from that handle (FileRenameInformation with the folder as root), never by path. Paths are
//   taken in the "\\?\" form, so that no length limit but the system's own applies.
// - inode, device: the file ID and the volume's serial number. The destination inside a folder
//   being copied, a file copied onto itself (a hard link) and a folder swapped meanwhile are
//   told by them.
// - nameless file, O_TMPFILE: none on Windows. Every file is written under a temporary name
//   beside its destination, flushed (FlushFileBuffers), given its modification time (100 ns)
//   and its read-only, hidden, system and not-indexed attributes (archive set, as on any file
//   with new contents), then renamed over its name in one step. A read-only old file is
//   replaced (the copy replaces what it meets, where Explorer would ask): its attribute is
//   cleared for the rename and put back if the rename fails; a kill in between leaves the old
//   file whole, without it.
// - mode, POSIX ACL: the attributes above. Files and folders are made with no security
//   descriptor of their own, so they get what their folder passes on, as Explorer's copy gives;
//   a file that replaces another gets that too, not the old file's own ACL.
// - symbolic link: symbolic links and junctions. Junctions, which any user may make, are copied
//   as junctions; symbolic links where the run can make one (tried once per run, and checked to
//   be there), else the run refuses before writing; onto a disk without reparse points (FAT,
//   exFAT) a link is refused. A FIFO, socket or device does not occur; another reparse point on
//   a folder is refused as neither file, folder nor link.
// - folds names: on Windows every disk does: NTFS, ReFS, FAT (Windows' own up-case table) and
//   exFAT (the table mkfs.exfat writes). Names Windows cannot hold (CON, PRN, AUX, NUL, COM1-9,
//   LPT1-9, also with an extension; a trailing dot or space; < > : " / \ | ? * and control
//   characters) are refused before writing.
// - journal, flock: the journal is in %LOCALAPPDATA%\haldrin\runs; the lock is the journal held
//   open without sharing, and a killed run is one whose journal can be opened. A folder a run
//   has open is one it holds (above).
// - flushed, syncfs: FlushFileBuffers on every file, then on every folder the run wrote into.
// - carried disk, read back: the FAT family, exFAT, and any disk Windows reports removable or
//   attached through USB; each file is read back past the system's cache
//   (FILE_NO_INTERMEDIATE_BUFFERING) and compared with its source.
//
// Threads. A run works on its caller's thread: the clearing up after killed runs, the plan (the
// NameFilter is called there only), making and finishing the folders, the final flush and the
// check that the destination stayed. While files and links are copied the caller's thread is one
// of the engine's workers; the others (CopyOptions::threads) are started for the files of that
// Copy or call and joined before it returns or throws; so are they for the read-back. Where the
// process may use only one or two CPUs, one more thread flushes each disk not written through a
// daemon every 50 ms while files are copied, so that the kernel writes them back meanwhile; and
// each disk whose files are flushed together has a thread that flushes it for the files written
// while the workers write on; they too end before the run goes on. No thread outlives the call, and
// nothing but the NameFilter is called back. A run cannot be cancelled: it ends with success or its
// first failure; a process killed meanwhile leaves a killed run, which the next run clears up. Runs
// may go on at once, in threads or processes of their own, also into one destination: a folder one
// of them makes the other merges into, no run removes what a live run is making (its journal is
// locked, and its folders hold a shared lock), and a file both write ends whole as one of them
// wrote it. A PlannedCopy must be used from one thread at a time.
namespace haldrin::engine {

enum class CopyKind {
    // The matching real folders (a link to a folder is none), each with all that lies under it,
    // merged into a destination folder of the same name.
    Folders,
    // Every other matching entry: files and symbolic links. A FIFO, socket or device, here or
    // anywhere under a copied folder, fails the call before anything is written.
    Files,
};

// Which disks a run reads back what it wrote from, once flushed.
enum class ReadBackOn {
    // Disks people carry: the FAT family, exFAT, NTFS, and any disk the kernel marks removable
    // or that is attached through USB. The program always reads back there.
    CarriedDisks,
    // Every disk, so that tests reach the read-back on any file system.
    EveryDisk,
    // None: only for the benchmark, to time what the read-back costs.
    NoDisk,
};

struct CopyOptions {
    // Worker threads for file contents, never more than the run's files and links; 0 takes as
    // many as the CPUs the process may run on, at most 8 (fewer under a low open-file limit);
    // where every file goes to a disk written through a daemon (NTFS as a desktop mounts it
    // with ntfs-3g, exFAT through mount.exfat-fuse), at most 4 for each folder that receives
    // files, 2 for one that gets a folder of temporaries (below).
    unsigned threads = 0;
    // A file is written without a name until it is complete where the file system allows it
    // (O_TMPFILE) and the process can then link it (as root, or through /proc), else under a
    // temporary name ".haldrin-XXXXXX.tmp" beside its destination (or in a folder of
    // temporaries beside it, below). True takes the second way everywhere, so that tests reach
    // it on any file system.
    bool namedTemporaries = false;
    // Onto a disk whose driver walks a folder's entries to find a name (exFAT through FUSE), a
    // folder that receives at least this many files (links do not count) gets its temporaries made
    // in a folder of the run's own inside it, removed before the run ends. Smaller in tests, so
    // that they reach it with a few files.
    std::size_t filesForTemporaryFolder = 1000;
    // Where the files the run wrote are read back from the device after the final flush and
    // compared with their sources (see "read back" above).
    ReadBackOn readBack = ReadBackOn::CarriedDisks;
};

// Which entries of the source folder a copy takes, by name.
using NameFilter = std::function<bool(std::string_view name)>;

// Copies the entries of kind `kind` in `sourceFolder` that `matches` accepts into the existing
// folder `destination`.
//
// What it guarantees:
// - Each file is put in place (linked, or renamed over the old one) only when complete with its
//   mode, times and ACL: any failure, crash or kill leaves the old file whole or the new whole.
//   And only once its data is on the device: flushed by itself (fdatasync), or by a flush of its
//   whole disk that started once it was complete (syncfs on disks the kernel writes itself,
//   with an fsync of a folder on FAT, exFAT and NTFS; the fsync of a later file through
//   mount.exfat-fuse, which flushes all it holds). A power cut, a pulled stick or a lost connection
//   leaves every name whole old or whole new. A flush that fails fails the run, naming the file (or
//   the disk where no file's own flush fails), and leaves the name as it was.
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
//   otherwise, and after a failure put back; merged folders of the run's user (all of them as
//   root) get the source's mode and times once filled.
// - A source file that changes while it is copied (size or change time) fails the run; so does
//   a file whose size on the disk, once written, is not the source's (a driver that wraps
//   sizes), before it gets its name: the old file of that name stays.
// - It returns only once everything it wrote is flushed to the device and, on a carried disk,
//   read back the same as its source (a file that reads back different fails the run, naming it:
//   the disk does not hold what was written), and then only if the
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
// temporary file or folder is left behind (one that cannot be removed stays in the journal, and
// the next run into the destination removes it as a killed run's).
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
