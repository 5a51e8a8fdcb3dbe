#pragma once

#include <cstdint>
#include <memory>
#include <string>

// What a destination file system accepts, as the copy needs to know it before it writes.
namespace haldrin::engine {

// The kinds of disk whose rules and room the copy knows.
enum class DiskFamily {
    Fat,    // the FAT family: vfat, msdos, fusefat
    ExFat,  // the kernel's exfat, exfat-fuse
    Ntfs,   // the kernel's ntfs3 (or old ntfs), ntfs-3g, lowntfs-3g
    // ext2, ext3, ext4, xfs and tmpfs: Unix file systems that keep each file in blocks of its
    // own, uncompressed, so that the room a copy takes there can be counted.
    Posix,
    // A Windows share (SMB) on a file server, through the kernel's CIFS or through FUSE (gvfs,
    // smbnetfs): it takes Windows' names and folds letter case whatever the server's own disk
    // does (samba's default, as Windows' servers do), and holds no symbolic links.
    Smb,
    // Any other (btrfs, which may compress, a network share of another kind, a FUSE driver of
    // another kind):
    // named in messages by its file-system type.
    Other,
};

class UpCaseTable;

struct DiskRules {
    // Names that fold to the same key (letter case) are one entry on this disk. The composed
    // and decomposed forms of a letter stay two names: exFAT and NTFS keep each as written.
    bool foldsNames = false;
    // The disk holds only names that Windows allows: none of : ? * " < > | \ or control
    // characters and no trailing dot or space (the FAT family, exFAT, NTFS as mounted with
    // windows_names, a share); on NTFS and on a share also no name Windows keeps for a device
    // (CON, AUX.H).
    bool windowsNames = false;
    // The kind of disk (DiskKind.h tells it); FamilyName says how messages name it.
    DiskFamily family = DiskFamily::Other;
    // Names are stored in UTF-16 (FAT long names, exFAT, NTFS): they must be valid UTF-8 here
    // and at most 255 UTF-16 units long.
    bool unicodeNames = false;
    // The driver holds only names of ASCII characters (FAT through fusefat: version 0.1 refuses
    // the others, 0.3 takes them but finds "é.txt" also as "e.txt" and "ı.txt" as "I.txt").
    bool asciiNamesOnly = false;
    // False where files have no permission bits of their own (FAT, exFAT): the modes come from
    // how the disk is mounted, and setting one does nothing or is refused (fusefat: ENOSYS).
    // The kernel's vfat and exfat still keep the read-only attribute, shown as a mode without
    // write bits (the FUSE drivers do not); the copy keeps it wherever taking the write bits away
    // holds.
    bool keepsModes = true;
    // Where files have no permission bits of their own: whether a file without write bits stays
    // so (the read-only attribute, which the kernel's vfat and exfat keep and FUSE drivers do not).
    bool holdsReadOnly = false;
    // Every file shows the bits the mount gives, whatever is set (ntfs-3g and lowntfs-3g mounted
    // without "permissions" or "acl", as the desktop mounts NTFS: 0777).
    bool modesOfMount = false;
    // The step in nanoseconds in which the disk keeps modification times: a time set there reads
    // back rounded down to it (FAT 2 s, exFAT 10 ms in the kernel and 1 s through exfat-fuse,
    // NTFS 100 ns); 1 where times are kept to the nanosecond.
    std::int64_t timeStep = 1;
    // The driver gives a file the time of its rename, whatever time it had (fusefat, measured:
    // the time set on a temporary reads back as the moment it was renamed into place). The
    // kernel's vfat, exfat and ntfs3, mount.exfat-fuse, ntfs-3g and lowntfs-3g keep the time.
    bool renameSetsTime = false;
    // Everything written there goes through a FUSE daemon (exfat-fuse, ntfs-3g, fusefat), which
    // serves one request at a time.
    bool throughDaemon = false;
    // The driver gives a file its clusters in the order its writes arrive, and holds no holes
    // (exFAT through mount.exfat-fuse): big files written side by side would interleave their
    // clusters, and reading one back would jump across the device. There a big file gets its
    // length ahead of its bytes, a step at a time, which gives it its clusters in long runs.
    bool laysOutInWriteOrder = false;
    // The driver finds a name by going through the folder's entries one by one (exFAT, in the
    // kernel and through mount.exfat-fuse, which also looks for room for a new entry that way;
    // the kernel's vfat): every name made in a folder of many, a temporary's as well as the
    // file's own, costs a walk of them all.
    bool walksFolders = false;
    // Closing a file written there waits for the disk: the kernel's vfat mounted with `flush`,
    // as the desktop mounts a stick, writes the file out and then sleeps a tenth of a second in
    // every close of a written file. A worker there spends its time waiting, not working.
    bool waitsAtClose = false;
    // Where the disk folds names: each UTF-16 unit of a name is put through this up-case table,
    // the volume's own (exFAT, NTFS); without one, Unicode's simple case folding (FAT, and disks
    // found to fold by asking them).
    std::shared_ptr<const UpCaseTable> upCase = nullptr;
    // A look-up finds an entry also by its 8.3 short name ("IMPORT~1.TXT" finds "Important
    // document.txt"): FAT, whose drivers give every long name one (the kernel's, fusefat 0.3),
    // and NTFS, which holds the short names Windows gave.
    bool findsShortNames = false;
    // False where the driver refuses symbolic links (the FAT family and exFAT, in the kernel and
    // through FUSE: EPERM, ENOSYS; a share: gvfs EOPNOTSUPP, smbnetfs ENOSYS).
    bool holdsLinks = true;
    // A disk people carry away: the FAT family, exFAT, NTFS, or one the kernel marks removable
    // or that is attached by USB. What a run wrote there is read back from the device once it is
    // flushed, and compared with its source: a stick that holds less than it says, or a bad
    // cable, would otherwise pass for done.
    bool carried = false;
    // For a disk written through a FUSE daemon: the block device its daemon was given
    // (/dev/sdb1), which the daemon reads through the kernel's cache of the device. Empty where
    // the mount names none.
    std::string daemonDevice = {};
    // The largest file the disk holds, in bytes (FAT: 4 GiB - 1); 0 where no limit is known.
    std::uint64_t largestFile = 0;
    // The file-system type as the mount table names it ("ext4", "fuse.sshfs"), or its magic
    // number ("0x9123683E") where no mount shows it: how messages name a disk of a family the
    // copy has no name of its own for.
    std::string fileSystem = {};
};

// How messages name the disk's kind: "FAT", "exFAT", "NTFS", "SMB", else its file-system type
// (empty where nothing told it).
std::string FamilyName(const DiskRules& rules);

// How a reason names the disk: "this exFAT disk", "this fuse.sshfs disk", "this SMB share".
std::string ThisDisk(const DiskRules& rules);

}  // namespace haldrin::engine
