#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a destination file system accepts in names, told without writing anything there.
namespace haldrin::engine {

class UpCaseTable;

struct DiskRules {
    // Names that fold to the same key (letter case) are one entry on this disk. The composed
    // and decomposed forms of a letter stay two names: exFAT and NTFS keep each as written.
    bool foldsNames = false;
    // The disk holds only names that Windows allows: none of : ? * " < > | \ or control
    // characters and no trailing dot or space (the FAT family, exFAT, NTFS as mounted with
    // windows_names); on NTFS also no name Windows keeps for a device (CON, AUX.H).
    bool windowsNames = false;
    // How messages name the disk's kind: "exFAT", "FAT", "NTFS", or the file-system type.
    std::string family;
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
    // Everything written there goes through a FUSE daemon (exfat-fuse, ntfs-3g, fusefat), which
    // serves one request at a time.
    bool throughDaemon = false;
    // The driver finds a name by going through the folder's entries one by one, and room for a
    // new entry by going through all of them (exFAT through mount.exfat-fuse): every file made
    // in a folder of many costs a walk of them all.
    bool walksFolders = false;
    // Where the disk folds names: each UTF-16 unit of a name is put through this up-case table,
    // the volume's own (exFAT, NTFS); without one, Unicode's simple case folding (FAT, and disks
    // found to fold by asking them).
    std::shared_ptr<const UpCaseTable> upCase = nullptr;
    // A look-up finds an entry also by its 8.3 short name ("IMPORT~1.TXT" finds "Important
    // document.txt"): FAT through the kernel's driver, which gives every long name one, and NTFS,
    // which holds the short names Windows gave.
    bool findsShortNames = false;
    // False where the driver refuses symbolic links (the FAT family and exFAT, in the kernel and
    // through FUSE: EPERM, ENOSYS).
    bool holdsLinks = true;
    // The largest file the disk holds, in bytes (FAT: 4 GiB - 1); 0 where no limit is known.
    std::uint64_t largestFile = 0;
};

// The rules of the file system that holds the folder open as `folderFd` (named `path`).
DiskRules RulesOf(int folderFd, const std::string& path);

// Whether the disk holding the folder finds a name under another letter case, asked without
// writing: a listed name is looked up with one letter's case swapped, where no entry of that
// exact name is listed (the folder's entries first, then its parent's on the same disk). Nothing
// when the folder and its parent give no name to ask with. RulesOf asks it where the kind of
// disk does not tell.
std::optional<bool> FoldsByLookingUp(int folderFd, const std::string& path);

// The rules of the disk that holds `path`, or, while it does not exist yet, its nearest existing
// folder.
DiskRules RulesOfFolder(const std::string& path);

// The key under which `name` is stored on a disk with `rules`; two names with one key are one
// entry there. Where the disk does not fold names, the name itself.
std::string NameKey(std::string_view name, const DiskRules& rules);

// Why `name` cannot be held on a disk with `rules`, or nothing when it can.
std::optional<std::string> ForbiddenName(std::string_view name, const DiskRules& rules);

// `path` (absolute, as realpath gives it) with every component spelled as its folder lists it,
// so that two spellings of one folder on a disk that folds names come out the same.
std::string SpelledOnDisk(const std::string& path);

// The folder `path` as the disk with `rules` tells folders apart: resolved (realpath), every
// component spelled as its folder lists it and, where the disk folds names, put under its key,
// so that two paths of one folder come out the same. Throws Failure for `operation` where the
// path cannot be resolved.
std::string FolderKey(const std::string& path, const DiskRules& rules,
                      const std::string& operation);

// Throws Failure, before anything is written, when one of `names` (the entries of
// `sourceFolder` that are to be copied into `destinationFolder`, a folder on a disk with
// `rules`) cannot be held there, or when two of them are one name there.
void CheckNamesFit(const std::vector<std::string>& names, const std::string& sourceFolder,
                   const std::string& destinationFolder, const DiskRules& rules);

// The look-ups above as a copy's plan asks for them; tests may put others in force while no copy
// is under way.
struct NameRules {
    DiskRules (*rulesOf)(int folderFd, const std::string& path) = &RulesOf;
    std::string (*nameKey)(std::string_view name, const DiskRules& rules) = &NameKey;
    std::optional<std::string> (*forbiddenName)(std::string_view name,
                                                const DiskRules& rules) = &ForbiddenName;
    std::string (*spelledOnDisk)(const std::string& path) = &SpelledOnDisk;
};
NameRules& NameRulesInForce() noexcept;

}  // namespace haldrin::engine
